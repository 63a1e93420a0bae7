import QtQuick
import QtQuick.Controls
import Halcyra

// The messages page: the session list (the hall, then pinned rooms, then the others, newest
// message first) on the left, the chat pane of the open room on the right. It owns nothing; every
// row comes from AppModels.sessions and a tap opens that row's room. From the keyboard the list
// takes the focus with Tab: Up/Down choose a row, Enter opens it, the menu key opens its menu.
Rectangle {
    id: page
    objectName: "messagesView"
    color: Theme.page

    readonly property alias sessionList: sessionList
    readonly property alias chatLoader: chatLoader
    readonly property alias sessionMenu: sessionMenu

    // Opens a row's room from the keyboard (`row`: a SessionItem); its input takes the focus.
    function _openRow(row) {
        AppState.openRoom(row.kind, row.roomId, row.title)
        focusChatInput()
    }

    // Gives the open room's input the focus (after opening a room from the keyboard).
    function focusChatInput() {
        const chat = chatLoader.item as ChatView
        if (chat)
            chat.input.forceActiveFocus()
    }

    // One tappable entry of the session list.
    component SessionItem: Rectangle {
        id: entry
        required property int index
        required property string kind
        required property string roomId
        required property string title
        required property string preview
        required property string avatar
        required property bool online
        required property bool selected
        // Not a friend: marked, so the user knows who wrote.
        required property bool stranger
        required property int unread
        // 免打扰: the count shows grey.
        required property bool muted
        // When the last message came ("14:05", "昨天", "12/03"; "" without messages).
        required property string timeText
        // 置顶: the row leads the list and is shaded.
        required property bool pinned
        // Join applications waiting for this owner: a pill of their own, never muted.
        required property int applications
        readonly property bool keyboardCurrent: ListView.isCurrentItem && ListView.view !== null && ListView.view.activeFocus
        readonly property string iconKind: kind === "global" ? "globe" : (kind === "dm" ? "person" : "people")

        objectName: "session_" + kind + "_" + roomId
        width: ListView.view ? ListView.view.width : 260
        height: 64
        color: selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)
                        : pinned ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.05) : "transparent"

        // The row the keyboard is on while the list has the focus.
        Rectangle {
            objectName: "keyboardFrame"
            visible: entry.keyboardCurrent
            anchors { fill: parent; margins: 2 }
            color: "transparent"
            radius: 4
            border.width: 2
            border.color: Theme.accent
        }

        Item {
            id: picture
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            width: 36
            height: 36

            AvatarWidget {
                objectName: "sessionAvatar"
                visible: entry.avatar !== ""
                radius: 18
                name: entry.title
                avatarUrl: entry.avatar
            }
            Rectangle {
                objectName: "sessionKindCircle"
                visible: entry.avatar === ""
                anchors.fill: parent
                radius: 18
                color: entry.selected ? Theme.accent : Theme.divider
                ChatIcon {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    kind: entry.iconKind
                    color: Theme.text
                }
            }
            Rectangle {
                objectName: "onlineDot"
                visible: entry.online
                anchors { right: parent.right; bottom: parent.bottom }
                width: 10
                height: 10
                radius: 5
                color: Theme.green
                border.width: 1
                border.color: Theme.text
            }
        }

        Item {
            id: body
            anchors {
                left: picture.right; leftMargin: 12
                right: parent.right; rightMargin: 14
                verticalCenter: parent.verticalCenter
            }
            height: 38
            readonly property bool twoLines: entry.preview !== ""

            Text {
                id: time
                objectName: "sessionTime"
                visible: entry.timeText !== ""
                anchors { right: parent.right; top: parent.top; topMargin: 1 }
                text: entry.timeText
                color: Theme.muted
                font.pixelSize: 11
            }

            Row {
                anchors {
                    left: parent.left
                    right: time.visible ? time.left : parent.right
                    rightMargin: time.visible ? 8 : 0
                    top: body.twoLines ? parent.top : undefined
                    verticalCenter: body.twoLines ? undefined : parent.verticalCenter
                }
                spacing: 6
                Text {
                    objectName: "sessionTitle"
                    width: Math.min(implicitWidth, parent.width - (strangerTag.visible ? strangerTag.width + 6 : 0))
                    text: entry.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                    font.pixelSize: 14
                    font.weight: Font.Medium
                }
                Rectangle {
                    id: strangerTag
                    objectName: "strangerTag"
                    visible: entry.stranger
                    width: strangerText.implicitWidth + 8
                    height: strangerText.implicitHeight + 2
                    radius: 3
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.amber
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        id: strangerText
                        anchors.centerIn: parent
                        text: "陌生人"
                        color: Theme.amber
                        font.pixelSize: 10
                    }
                }
            }

            Rectangle {
                id: badge
                objectName: "unreadBadge"
                visible: entry.unread > 0
                anchors { right: parent.right; bottom: parent.bottom }
                width: Math.max(height, badgeText.implicitWidth + 10)
                height: 18
                radius: 9
                color: entry.muted ? Theme.divider : Theme.red
                Text {
                    id: badgeText
                    objectName: "unreadText"
                    anchors.centerIn: parent
                    text: entry.unread > 99 ? "99+" : String(entry.unread)
                    color: entry.muted ? Theme.muted : "white"
                    font.pixelSize: 11
                    font.bold: true
                }
            }

            Rectangle {
                id: applicationsPill
                objectName: "applicationsPill"
                visible: entry.applications > 0
                // Beside the unread count; level with the title in a row without a preview.
                anchors {
                    right: badge.visible ? badge.left : parent.right
                    rightMargin: badge.visible ? 6 : 0
                    bottom: body.twoLines || badge.visible ? parent.bottom : undefined
                    verticalCenter: body.twoLines || badge.visible ? undefined : parent.verticalCenter
                }
                width: applicationsText.implicitWidth + 12
                height: 18
                radius: 9
                color: Theme.amber
                Text {
                    id: applicationsText
                    objectName: "applicationsText"
                    anchors.centerIn: parent
                    text: "申请 " + (entry.applications > 99 ? "99+" : String(entry.applications))
                    color: "white"
                    font.pixelSize: 11
                    font.bold: true
                }
            }

            Text {
                objectName: "sessionPreview"
                visible: body.twoLines
                anchors {
                    left: parent.left
                    right: applicationsPill.visible ? applicationsPill.left : badge.visible ? badge.left : parent.right
                    rightMargin: applicationsPill.visible || badge.visible ? 8 : 0
                    bottom: parent.bottom
                }
                // One line already: the model gives a message's or a draft's first line.
                text: entry.preview
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.muted
                font.pixelSize: 12
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: mouse => {
                if (mouse.button === Qt.RightButton)
                    sessionMenu.openFor(entry, mouse.x, mouse.y, false)
                else
                    AppState.openRoom(entry.kind, entry.roomId, entry.title)
            }
        }
    }

    // A row's menu (right click, or the menu key on the keyboard's row): pin, mark read, mute.
    Menu {
        id: sessionMenu
        objectName: "sessionMenu"
        property string kind
        property string roomId
        property bool muted
        property bool pinned
        property int unread
        // Opened from the keyboard: the list takes the focus back when it closes.
        property bool _fromKeyboard: false
        // `row`: a SessionItem.
        function openFor(row, x: real, y: real, fromKeyboard: bool) {
            sessionMenu.kind = row.kind
            sessionMenu.roomId = row.roomId
            sessionMenu.muted = row.muted
            sessionMenu.pinned = row.pinned
            sessionMenu.unread = row.unread
            sessionMenu._fromKeyboard = fromKeyboard
            popup(row, x, y)
        }
        onClosed: {
            if (_fromKeyboard)
                sessionList.forceActiveFocus()
        }
        MenuItem {
            objectName: "pinItem"
            // The hall always leads the list.
            visible: sessionMenu.kind !== "global"
            height: visible ? implicitHeight : 0
            text: sessionMenu.pinned ? "取消置顶" : "置顶"
            onTriggered: AppState.setPinned(sessionMenu.kind, sessionMenu.roomId, !sessionMenu.pinned)
        }
        MenuItem {
            objectName: "readItem"
            text: "标为已读"
            enabled: sessionMenu.unread > 0
            onTriggered: AppState.markRead(sessionMenu.kind, sessionMenu.roomId)
        }
        MenuItem {
            objectName: "muteItem"
            text: sessionMenu.muted ? "取消免打扰" : "免打扰"
            onTriggered: AppState.setMuted(sessionMenu.kind, sessionMenu.roomId, !sessionMenu.muted)
        }
    }

    Rectangle {
        id: sessionPane
        objectName: "sessionPane"
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        // Narrows first as the window does, so the chat keeps its width longest.
        width: Math.round(Math.max(200, Math.min(260, page.width * 0.3)))
        color: Theme.card

        Text {
            id: heading
            anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 18 }
            text: "消息"
            color: Theme.text
            font.pixelSize: 18
            font.bold: true
        }

        ListView {
            id: sessionList
            objectName: "sessionList"
            anchors { left: parent.left; right: parent.right; top: heading.bottom; topMargin: 12; bottom: parent.bottom }
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: AppModels.sessions
            delegate: SessionItem {}
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: true
            keyNavigationEnabled: true
            // The keyboard starts on the open room's row.
            onActiveFocusChanged: {
                const row = AppState.hasCurrentRoom ? AppModels.sessions.rowOf(AppState.currentRoomType, AppState.currentRoomId) : -1
                if (activeFocus && row >= 0)
                    currentIndex = row
            }
            Keys.onPressed: event => {
                const row = sessionList.currentItem
                if (!row)
                    return
                if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                    page._openRow(row)
                    event.accepted = true
                } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && event.modifiers & Qt.ShiftModifier)) {
                    sessionMenu.openFor(row, 16, row.height / 2, true)
                    event.accepted = true
                }
            }

            // Only the hall: no friends and no groups yet.
            footer: Item {
                id: footer
                readonly property bool onlyHall: !ListView.view || ListView.view.count <= 1
                width: ListView.view ? ListView.view.width : 260
                height: onlyHall ? 48 : 0
                Text {
                    objectName: "noSessions"
                    visible: footer.onlyHall
                    anchors.centerIn: parent
                    text: "暂无会话"
                    color: Theme.muted
                    font.pixelSize: 13
                }
            }
        }
    }

    Rectangle {
        anchors { left: sessionPane.right; top: parent.top; bottom: parent.bottom }
        width: 1
        color: Theme.divider
    }

    Item {
        id: rightPane
        objectName: "chatArea"
        anchors { left: sessionPane.right; leftMargin: 1; right: parent.right; top: parent.top; bottom: parent.bottom }

        Text {
            objectName: "chooseSession"
            visible: !AppState.hasCurrentRoom
            anchors.centerIn: parent
            text: "选择一个会话开始聊天"
            color: Theme.muted
            font.pixelSize: 14
        }

        // The pane is made when a room is first opened and then kept (with its typed text and
        // scroll position) for every room opened after; it goes when the room is cleared.
        Loader {
            id: chatLoader
            objectName: "chatLoader"
            anchors.fill: parent
            active: AppState.hasCurrentRoom
            sourceComponent: ChatView {
                roomType: AppState.currentRoomType
                roomId: AppState.currentRoomId
                roomTitle: AppState.currentRoomTitle
            }
        }
    }
}
