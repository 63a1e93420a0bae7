pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Halcyra

// The quick switcher (Ctrl+K): a field and the rooms whose names hold what is typed. Up/Down
// choose, Enter (or a click) opens the chosen room, Esc closes. Its rules live in
// QuickSwitcherState, which the shell also uses for the Alt+arrow keys.
Popup {
    id: switcher
    objectName: "quickSwitcher"

    // After the popup closed on a room opened from it: the chat input may take the focus now.
    signal roomOpened()

    readonly property alias switcherState: switcherState
    readonly property alias field: field
    readonly property alias resultList: resultList

    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round(parent.height * 0.12)
    width: Math.min(440, parent.width - 48)
    padding: 12
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.divider
    }

    QuickSwitcherState {
        id: switcherState
        store: AppState
        sessions: AppModels.sessions
        active: switcher.visible
    }

    property bool _roomOpened: false
    function _open(row: int) {
        if (!switcherState.openResult(row))
            return
        _roomOpened = true
        close()
    }

    onAboutToShow: {
        field.text = ""
        switcherState.start()
    }
    onOpened: field.forceActiveFocus()
    onClosed: {
        if (!_roomOpened)
            return
        _roomOpened = false
        roomOpened()
    }

    Column {
        width: switcher.availableWidth
        spacing: 8

        TextField {
            id: field
            objectName: "switcherField"
            width: parent.width
            placeholderText: "搜索会话"
            placeholderTextColor: Theme.muted
            color: Theme.text
            font.pixelSize: 14
            onTextChanged: switcherState.query = text
            Keys.onUpPressed: switcherState.move(-1)
            Keys.onDownPressed: switcherState.move(1)
            onAccepted: switcher._open(switcherState.currentIndex)
        }

        Text {
            objectName: "switcherEmpty"
            visible: switcherState.resultCount === 0
            width: parent.width
            height: 40
            text: "没有匹配的会话"
            color: Theme.muted
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }

        ListView {
            id: resultList
            objectName: "switcherResults"
            visible: count > 0
            width: parent.width
            height: Math.min(contentHeight, 8 * 44)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: switcherState.results
            ScrollBar.vertical: ScrollBar {}
            // The chosen row is the state's: the view's own current row would drift as rows move.
            Connections {
                target: switcherState
                function onCurrentIndexChanged() {
                    if (switcherState.currentIndex >= 0)
                        resultList.positionViewAtIndex(switcherState.currentIndex, ListView.Contain)
                }
            }

            delegate: Rectangle {
                id: result
                required property int index
                required property string kind
                required property string roomId
                required property string title
                required property string avatar
                required property int unread
                required property bool muted
                // The row Enter opens.
                readonly property bool chosen: index === switcherState.currentIndex
                objectName: "switcher_" + kind + "_" + roomId
                width: ListView.view ? ListView.view.width : 400
                height: 44
                radius: 6
                color: chosen ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.2) : "transparent"

                AvatarWidget {
                    visible: result.avatar !== ""
                    anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
                    radius: 14
                    name: result.title
                    avatarUrl: result.avatar
                }
                Rectangle {
                    visible: result.avatar === ""
                    anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
                    width: 28
                    height: 28
                    radius: 14
                    color: Theme.divider
                    ChatIcon {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        kind: result.kind === "global" ? "globe" : (result.kind === "dm" ? "person" : "people")
                        color: Theme.text
                    }
                }
                Text {
                    objectName: "switcherTitle"
                    anchors {
                        left: parent.left; leftMargin: 48
                        right: unreadCount.visible ? unreadCount.left : parent.right; rightMargin: 10
                        verticalCenter: parent.verticalCenter
                    }
                    text: result.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                    font.pixelSize: 14
                }
                Rectangle {
                    id: unreadCount
                    visible: result.unread > 0
                    anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
                    width: Math.max(height, countText.implicitWidth + 10)
                    height: 18
                    radius: 9
                    color: result.muted ? Theme.divider : Theme.red
                    Text {
                        id: countText
                        anchors.centerIn: parent
                        text: result.unread > 99 ? "99+" : String(result.unread)
                        color: result.muted ? Theme.muted : "white"
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: switcher._open(result.index)
                }
            }
        }
    }
}
