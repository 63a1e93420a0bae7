import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The add-friend card: a user name field and "发送申请" (Enter in the field sends too). The name
// is sent trimmed; the answer comes back as a toast, and the field empties once the server took it.
Rectangle {
    id: card
    objectName: "addFriendCard"
    required property ContactsViewState viewState
    readonly property alias field: nameField

    radius: 12
    color: Theme.card
    implicitHeight: content.implicitHeight + 32

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 12

        Text {
            text: "加好友"
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        TextField {
            id: nameField
            objectName: "friendNameField"
            Layout.fillWidth: true
            implicitHeight: 40
            placeholderText: "输入用户名"
            placeholderTextColor: Theme.muted
            color: Theme.text
            font.pixelSize: 14
            leftPadding: 12
            rightPadding: 12
            topPadding: 0
            bottomPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            background: Rectangle {
                color: Theme.page
                radius: 8
            }
            onTextChanged: card.viewState.friendName = text
            onAccepted: card.viewState.sendFriendRequest(nameField.text)
        }
        Connections {
            target: card.viewState
            function onClearFriendName() { nameField.clear() }
        }

        Button {
            id: sendButton
            objectName: "sendRequestButton"
            Layout.fillWidth: true
            // Pressed, it leaves the keys in the field for the next name.
            focusPolicy: Qt.TabFocus
            implicitHeight: 40
            text: "发送申请"
            padding: 0
            topInset: 0
            bottomInset: 0
            background: Rectangle {
                color: sendButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                radius: 8
            }
            contentItem: Text {
                text: sendButton.text
                color: "white"
                font.pixelSize: 14
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: card.viewState.sendFriendRequest(nameField.text)
        }
    }
}
