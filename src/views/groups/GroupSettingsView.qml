pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The group settings page, pushed over the home screen from a group's chat pane: the group, its
// members, and what the user may do (the owner renames, adds, removes and dissolves; a member
// leaves). Its rules live in GroupSettingsViewState; this file binds and forwards input.
Page {
    id: page
    objectName: "groupSettingsView"

    // The record the page is opened for (the chat pane's groupForSettings()).
    property var group: ({})
    readonly property alias settings: settings

    // The page is leaving (back control, left or dissolved); tests outside a stack see this.
    signal closed()

    background: Rectangle { color: Theme.page }

    GroupSettingsViewState {
        id: settings
        store: AppState
        group: page.group
    }

    function _close() {
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
        page.closed()
    }

    // The pending confirmation: what its red button does.
    property string _pendingAction: ""
    property string _pendingMember: ""

    function _showConfirmDialog(confirmLabel: string, message: string, action: string, title: string) {
        page._pendingAction = action
        confirmDialog.title = title
        confirmDialog.confirmLabel = confirmLabel
        confirmDialog.message = message
        confirmDialog.open()
    }

    function _confirmRemove(memberId: string, memberName: string) {
        page._pendingMember = memberId
        page._showConfirmDialog("移除", settings.removeMessage(memberName), "remove", "移除成员")
    }

    function _runPendingAction() {
        const action = page._pendingAction
        page._pendingAction = ""
        confirmDialog.close()
        if (action === "remove") {
            settings.removeMember(page._pendingMember)
        } else if (action === "leave") {
            settings.leave()
            page._close()
        } else if (action === "dissolve") {
            settings.dissolve()
            page._close()
        }
    }

    function _showRenameDialog() {
        renameField.text = settings.name
        renameDialog.open()
    }

    function _showAddMembersSheet() {
        const sheet = sheetComponent.createObject(page, { settings: settings }) as AddGroupMembersSheet
        sheet?.open()
    }

    Component {
        id: sheetComponent
        AddGroupMembersSheet {}
    }

    header: ToolBar {
        objectName: "groupSettingsTopBar"
        height: 56
        background: Rectangle { color: Theme.card }
        RowLayout {
            anchors { fill: parent; leftMargin: 4; rightMargin: 16 }
            spacing: 4
            ToolButton {
                objectName: "backButton"
                implicitWidth: 48
                implicitHeight: 48
                contentItem: Item {
                    ActionIcon {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        kind: "back"
                        color: Theme.text
                    }
                }
                onClicked: page._close()
            }
            Text {
                Layout.fillWidth: true
                text: "群设置"
                color: Theme.text
                font.pixelSize: 18
                font.bold: true
            }
        }
    }

    component BuildSectionTitle: Text {
        Layout.leftMargin: 4
        Layout.topMargin: 4
        color: Theme.text
        font.pixelSize: 14
        font.bold: true
    }

    // An action row: icon, title, a grey chevron; a tap runs the action.
    component BuildListTile: Rectangle {
        id: tile
        required property string icon
        required property string title
        property color textColor: Theme.text
        property color iconColor: Theme.accent
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: 52
        color: tileHover.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"
        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 14 }
            spacing: 14
            ActionIcon {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                kind: tile.icon
                color: tile.iconColor
            }
            Text {
                Layout.fillWidth: true
                text: tile.title
                color: tile.textColor
                font.pixelSize: 14
            }
            ActionIcon {
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                kind: "chevron"
                color: Theme.muted
            }
        }
        HoverHandler { id: tileHover; cursorShape: Qt.PointingHandCursor }
        TapHandler { onTapped: tile.tapped() }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 50
        implicitHeight: 1
        color: Theme.divider
    }

    // One member: avatar, name, the owner's badge, and for the owner a remove button on the others.
    component BuildMemberRow: Item {
        id: row
        required property int index
        required property string userId
        required property string name
        required property string avatar
        required property bool isOwner
        required property bool removable
        objectName: "member_" + userId
        Layout.fillWidth: true
        implicitHeight: 56

        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 12 }
            spacing: 12
            AvatarWidget {
                id: memberAvatar
                radius: 18
                name: row.name
                avatarUrl: row.avatar
                MouseArea {
                    objectName: "memberAvatarTap"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: userCard.show(row.userId, row.name, row.avatar, memberAvatar)
                }
            }
            Text {
                id: memberName
                objectName: "memberName"
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: 14
                // The name, not the empty rest of the row.
                MouseArea {
                    objectName: "memberNameTap"
                    width: Math.min(parent.width, parent.contentWidth)
                    height: parent.height
                    cursorShape: Qt.PointingHandCursor
                    onClicked: userCard.show(row.userId, row.name, row.avatar, memberName)
                }
            }
            Rectangle {
                objectName: "ownerBadge"
                visible: row.isOwner
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: badgeText.implicitHeight + 4
                radius: 4
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.green }
                    GradientStop { position: 1; color: Theme.accent }
                }
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: "群主"
                    color: "white"
                    font.pixelSize: 10
                    font.bold: true
                }
            }
            ToolButton {
                objectName: "removeButton"
                visible: row.removable
                implicitWidth: 36
                implicitHeight: 36
                contentItem: Item {
                    ActionIcon {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        kind: "minusCircle"
                        color: Theme.red
                    }
                }
                onClicked: page._confirmRemove(row.userId, row.name)
            }
        }
        Rectangle {
            visible: row.index > 0
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 64 }
            height: 1
            color: Theme.divider
        }
    }

    // One join application: who, when, and for the owner 同意 / 拒绝 (disabled while the answer is
    // on its way; the row goes once the server has handled it, or shows its refusal).
    component BuildApplicationRow: Item {
        id: apply
        required property int index
        required property string rid
        required property string fromName
        required property string fromAvatar
        required property string timeText
        required property bool answering
        required property string failure
        objectName: "application_" + rid
        Layout.fillWidth: true
        implicitHeight: Math.max(56, texts.implicitHeight + 16)

        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 12 }
            spacing: 12
            AvatarWidget {
                radius: 18
                name: apply.fromName
                avatarUrl: apply.fromAvatar
            }
            ColumnLayout {
                id: texts
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "applicantName"
                    Layout.fillWidth: true
                    text: apply.fromName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pixelSize: 14
                }
                Text {
                    objectName: "applicationTime"
                    text: "申请加入 · " + apply.timeText
                    color: Theme.muted
                    font.pixelSize: 12
                }
                Text {
                    objectName: "applicationFailure"
                    visible: apply.failure !== ""
                    Layout.fillWidth: true
                    text: apply.failure
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.red
                    font.pixelSize: 12
                }
            }
            Button {
                objectName: "acceptButton"
                visible: settings.canAnswer
                enabled: !apply.answering
                text: "同意"
                highlighted: true
                onClicked: settings.accept(apply.rid)
            }
            Button {
                objectName: "rejectButton"
                visible: settings.canAnswer
                enabled: !apply.answering
                text: "拒绝"
                flat: true
                onClicked: settings.reject(apply.rid)
            }
        }
        Rectangle {
            visible: apply.index > 0
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 64 }
            height: 1
            color: Theme.divider
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
            spacing: 12

            BuildCard {
                objectName: "headerCard"
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    AvatarWidget {
                        objectName: "groupAvatar"
                        radius: 28
                        name: settings.name
                        avatarUrl: settings.avatar
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "groupName"
                            Layout.fillWidth: true
                            text: settings.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.pixelSize: 17
                            font.bold: true
                        }
                        Text {
                            objectName: "memberCount"
                            text: settings.memberCountText
                            color: Theme.muted
                            font.pixelSize: 13
                        }
                    }
                }
            }

            BuildSectionTitle {
                objectName: "applicationsTitle"
                visible: settings.applicationCount > 0
                text: "入群申请 (" + settings.applicationCount + ")"
            }
            BuildCard {
                objectName: "applicationsCard"
                visible: settings.applicationCount > 0
                Layout.fillWidth: true
                inset: 0
                spacing: 0
                Repeater {
                    objectName: "applicationRepeater"
                    model: settings.applications
                    delegate: BuildApplicationRow {}
                }
            }

            BuildSectionTitle { text: "群成员" }
            BuildCard {
                objectName: "memberCard"
                Layout.fillWidth: true
                inset: 0
                spacing: 0
                Repeater {
                    objectName: "memberRepeater"
                    model: settings.members
                    delegate: BuildMemberRow {}
                }
            }

            BuildSectionTitle { visible: settings.isOwner; text: "群管理" }
            BuildCard {
                objectName: "manageCard"
                visible: settings.isOwner
                Layout.fillWidth: true
                inset: 0
                spacing: 0
                BuildListTile {
                    objectName: "renameTile"
                    icon: "edit"
                    title: "修改群名称"
                    onTapped: page._showRenameDialog()
                }
                Divider {}
                BuildListTile {
                    objectName: "addMembersTile"
                    icon: "personAdd"
                    title: "添加成员"
                    onTapped: page._showAddMembersSheet()
                }
                Divider {}
                BuildListTile {
                    objectName: "dissolveTile"
                    icon: "delete"
                    title: "解散群聊"
                    textColor: Theme.red
                    iconColor: Theme.red
                    onTapped: page._showConfirmDialog("解散", settings.dissolveMessage(), "dissolve", "解散群聊")
                }
            }

            BuildCard {
                objectName: "leaveCard"
                visible: !settings.isOwner
                Layout.fillWidth: true
                inset: 0
                BuildListTile {
                    objectName: "leaveTile"
                    icon: "exit"
                    title: "退出群聊"
                    textColor: Theme.red
                    iconColor: Theme.red
                    onTapped: page._showConfirmDialog("退出", settings.leaveMessage(), "leave", "退出群聊")
                }
            }
        }
    }

    // A member's name or picture: who they are, and the ways to them.
    UserCard { id: userCard }

    FormDialog {
        id: confirmDialog
        objectName: "confirmDialog"
        property string message
        confirmColor: Theme.red
        onClosed: page._pendingAction = ""
        onConfirmed: page._runPendingAction()
        Text {
            objectName: "confirmMessage"
            width: parent.width
            text: confirmDialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: 14
        }
    }

    FormDialog {
        id: renameDialog
        objectName: "renameDialog"
        title: "修改群名称"
        onAboutToShow: renameField.forceActiveFocus()
        onConfirmed: {
            settings.rename(renameField.text)
            renameDialog.close()
        }
        TextField {
            id: renameField
            objectName: "renameField"
            width: parent.width
            placeholderText: "新群名称"
            placeholderTextColor: Theme.muted
            color: Theme.text
            validator: CodePointLimit { maximum: Limits.nameChars }
            selectByMouse: true
            onAccepted: renameDialog.confirm()
        }
    }
}
