pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The contacts page: the friends with their online state (a tap opens the conversation), and on
// the right the add-friend card and the friend requests. Built once; the typed name stays across
// page switches. Rules live in ContactsViewState; lists come from AppModels.
Rectangle {
    id: page
    objectName: "contactsView"
    color: Theme.page

    readonly property ContactsViewState viewState: contactsState

    ContactsViewState {
        id: contactsState
        store: AppState
    }

    // One friend: avatar with the online dot, the name, the presence line.
    component FriendRow: Rectangle {
        id: row
        required property int index
        required property string userId
        required property string username
        required property string avatar
        required property bool online

        objectName: "friend_" + userId
        width: ListView.view ? ListView.view.width : 300
        height: 60
        color: hover.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"

        HoverHandler { id: hover }

        Item {
            id: picture
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            width: 40
            height: 40

            AvatarWidget {
                objectName: "friendAvatar"
                radius: 20
                name: row.username
                avatarUrl: row.avatar
            }
            Rectangle {
                objectName: "onlineDot"
                visible: row.online
                anchors { right: parent.right; bottom: parent.bottom }
                width: 10
                height: 10
                radius: 5
                color: Theme.green
                border.width: 1.5
                border.color: Theme.card
            }
        }

        Column {
            anchors {
                left: picture.right; leftMargin: 12
                right: parent.right; rightMargin: 16
                verticalCenter: parent.verticalCenter
            }
            spacing: 3

            Text {
                objectName: "friendName"
                width: parent.width
                text: row.username
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
                font.pixelSize: 14
            }
            Text {
                objectName: "friendStatus"
                text: page.viewState.presenceText(row.online)
                color: Theme.muted
                font.pixelSize: 12
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: page.viewState.openFriend(row.userId, row.username)
        }
    }

    Text {
        id: title
        anchors { left: parent.left; leftMargin: 24; top: parent.top; topMargin: 20 }
        text: "联系人"
        color: Theme.text
        font.pixelSize: 18
        font.bold: true
    }

    Rectangle {
        id: friendsPanel
        objectName: "friendsPanel"
        anchors {
            left: parent.left; leftMargin: 24
            right: rightColumn.left; rightMargin: 16
            top: title.bottom; topMargin: 16
            bottom: parent.bottom; bottomMargin: 24
        }
        radius: 12
        color: Theme.card
        clip: true

        Text {
            id: friendsHeader
            objectName: "friendsHeader"
            anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 14 }
            text: contactsState.friendsHeader
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Rectangle {
            id: divider
            anchors { left: parent.left; right: parent.right; top: friendsHeader.bottom; topMargin: 12 }
            height: 1
            color: Theme.divider
        }

        Item {
            anchors { left: parent.left; right: parent.right; top: divider.bottom; bottom: parent.bottom }

            Text {
                objectName: "noFriends"
                visible: contactsState.friendCount === 0
                anchors.centerIn: parent
                text: "暂无好友"
                color: Theme.muted
                font.pixelSize: 13
            }

            ListView {
                id: friendList
                objectName: "friendList"
                anchors.fill: parent
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                visible: contactsState.friendCount > 0
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: AppModels.friends
                delegate: FriendRow {}
                ScrollBar.vertical: ScrollBar {}
            }
        }
    }

    ColumnLayout {
        id: rightColumn
        objectName: "contactsRightColumn"
        anchors { right: parent.right; rightMargin: 24; top: friendsPanel.top; bottom: parent.bottom; bottomMargin: 24 }
        width: 300
        spacing: 16

        AddFriendCard {
            id: addFriendCard
            Layout.fillWidth: true
            viewState: contactsState
        }
        RequestsCard {
            Layout.fillWidth: true
            // As tall as its rows, at most the rest of the column (it scrolls then).
            Layout.preferredHeight: Math.min(implicitHeight, rightColumn.height - addFriendCard.height - rightColumn.spacing)
            viewState: contactsState
        }
        Item { Layout.fillHeight: true }
    }
}
