import QtQuick
import QtQuick.Controls
import Halcyra

// The messages page: the session list (hall, friends, groups, in that fixed order) on the left,
// the chat pane of the open room on the right. It owns nothing; every row comes from
// AppModels.sessions and a tap opens that row's room.
Rectangle {
    id: page
    objectName: "messagesView"
    color: Theme.page

    readonly property alias sessionList: sessionList
    readonly property alias chatLoader: chatLoader
    readonly property alias sessionMenu: sessionMenu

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
        readonly property string iconKind: kind === "global" ? "globe" : (kind === "dm" ? "person" : "people")

        objectName: "session_" + kind + "_" + roomId
        width: ListView.view ? ListView.view.width : 260
        height: 64
        color: selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15) : "transparent"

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

        Rectangle {
            id: badge
            objectName: "unreadBadge"
            visible: entry.unread > 0
            anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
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

        Column {
            anchors {
                left: picture.right; leftMargin: 12
                right: badge.visible ? badge.left : parent.right
                rightMargin: badge.visible ? 8 : 16
                verticalCenter: parent.verticalCenter
            }
            spacing: 3

            Row {
                width: parent.width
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
            Text {
                objectName: "sessionPreview"
                visible: entry.preview !== ""
                width: parent.width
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
                    sessionMenu.openFor(entry.kind, entry.roomId, entry.muted)
                else
                    AppState.openRoom(entry.kind, entry.roomId, entry.title)
            }
        }
    }

    // A row's right-click menu: mute or unmute its room.
    Menu {
        id: sessionMenu
        objectName: "sessionMenu"
        property string kind
        property string roomId
        property bool muted
        function openFor(kind: string, roomId: string, muted: bool) {
            sessionMenu.kind = kind
            sessionMenu.roomId = roomId
            sessionMenu.muted = muted
            popup()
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
