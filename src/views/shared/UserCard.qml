import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halcyra

// The small card a name or a picture opens: the person's picture, name and presence, "发消息" and
// "加好友" ("已是好友" for a friend). It opens next to what was pressed, inside the window; a press
// elsewhere or Esc closes it, and so does either way on. Rules live in UserCardState.
Popup {
    id: card
    objectName: "userCard"

    readonly property alias cardState: cardState

    // Shows the card for a person, beside `item` (what was pressed); never for the user themselves.
    function show(userId: string, userName: string, avatar: string, item: Item) {
        cardState.userId = userId
        cardState.userName = userName
        cardState.avatar = avatar
        if (cardState.isSelf)
            return
        const overlay = Overlay.overlay
        if (item && overlay) {
            const at = item.mapToItem(overlay, 0, item.height)
            card.x = Math.max(8, Math.min(at.x, overlay.width - card.width - 8))
            card.y = Math.max(8, Math.min(at.y + 4, overlay.height - card.implicitHeight - 8))
        }
        card.open()
    }

    UserCardState {
        id: cardState
        store: AppState
    }

    parent: Overlay.overlay
    width: 240
    padding: 16
    modal: false
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.divider
    }

    contentItem: ColumnLayout {
        spacing: 12

        RowLayout {
            spacing: 12
            AvatarWidget {
                objectName: "userCardAvatar"
                radius: 24
                name: cardState.userName
                avatarUrl: cardState.avatar
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "userCardName"
                    Layout.fillWidth: true
                    text: cardState.userName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    objectName: "userCardPresence"
                    text: cardState.presenceText
                    color: cardState.online ? Theme.green : Theme.muted
                    font.pixelSize: 12
                }
            }
        }

        // Two halves of the card's width.
        RowLayout {
            visible: !cardState.isSelf
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "userCardMessage"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "发消息"
                highlighted: true
                onClicked: {
                    card.close()
                    cardState.sendMessage()
                }
            }
            Button {
                objectName: "userCardFriend"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: cardState.friendLabel
                enabled: cardState.canAddFriend
                flat: true
                onClicked: {
                    if (cardState.addFriend())
                        card.close()
                }
            }
        }
    }
}
