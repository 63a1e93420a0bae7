pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The modal bottom sheet of the group settings page that adds friends to the group: 60 % of the
// window's height, a list of the friends that are not members yet, each toggled by a tap, and
// "确定添加 (N)". Its rules live in AddMembersSheetState; closing it in any way drops the selection.
Drawer {
    id: sheet
    objectName: "addMembersSheet"

    // The settings page's state: its store and its group as it is when the sheet opens.
    property GroupSettingsViewState settings
    readonly property alias sheetState: sheetState

    edge: Qt.BottomEdge
    parent: Overlay.overlay
    width: parent ? parent.width : 0
    height: parent ? Math.round(parent.height * 0.6) : 0
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    // Made for one opening: closing it in any way drops it, and its selection with it.
    onClosed: sheet.destroy()

    AddMembersSheetState {
        id: sheetState
        settings: sheet.settings
    }

    // Top corners rounded 16; the bottom ones are covered.
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -16
            radius: 16
            color: Theme.card
        }
    }

    ColumnLayout {
        anchors { fill: parent; leftMargin: 20; rightMargin: 20; topMargin: 12; bottomMargin: 20 }
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: "添加成员"
                color: Theme.text
                font.pixelSize: 18
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "sheetCancelButton"
                text: "取消"
                flat: true
                onClicked: sheet.close()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Text {
                objectName: "noFriends"
                visible: sheetState.empty
                anchors.centerIn: parent
                text: "没有可添加的好友"
                color: Theme.muted
                font.pixelSize: 14
            }

            ListView {
                id: friendList
                objectName: "friendList"
                anchors.fill: parent
                visible: !sheetState.empty
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: sheetState.friends
                ScrollBar.vertical: ScrollBar {}

                delegate: Rectangle {
                    id: friendRow
                    required property string userId
                    required property string username
                    required property string avatar
                    required property bool selected
                    objectName: "friend_" + userId
                    width: ListView.view.width
                    height: 56
                    radius: 8
                    color: rowHover.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"

                    RowLayout {
                        anchors { fill: parent; leftMargin: 8; rightMargin: 8 }
                        spacing: 12
                        AvatarWidget {
                            radius: 18
                            name: friendRow.username
                            avatarUrl: friendRow.avatar
                        }
                        Text {
                            Layout.fillWidth: true
                            text: friendRow.username
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.pixelSize: 14
                        }
                        ActionIcon {
                            objectName: friendRow.selected ? "selectedMark" : "unselectedMark"
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            kind: friendRow.selected ? "checkCircle" : "circle"
                            color: friendRow.selected ? Theme.green : Theme.muted
                        }
                    }
                    MouseArea {
                        id: rowHover
                        readonly property bool hovered: containsMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: sheetState.toggle(friendRow.userId)
                    }
                }
            }
        }

        Button {
            id: confirmButton
            objectName: "addConfirmButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            topInset: 0
            bottomInset: 0
            enabled: sheetState.canConfirm
            text: sheetState.confirmLabel
            background: Rectangle {
                radius: 10
                color: Theme.green
                opacity: confirmButton.enabled ? (confirmButton.down ? 0.85 : 1) : 0.45
            }
            contentItem: Text {
                text: confirmButton.text
                color: "white"
                font.pixelSize: 15
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: {
                if (sheetState.confirm())
                    sheet.close()
            }
        }
    }
}
