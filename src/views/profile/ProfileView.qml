pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The profile page: who is logged in and in which role, the account settings, the administrator
// tools and logout. Its rules live in ProfileViewState; this file binds and forwards taps.
Rectangle {
    id: page
    objectName: "profileView"
    color: Theme.page

    readonly property alias profile: profile

    // Asked when the two-step item is tapped outside the application window (tests).
    signal twoFARequested()

    ProfileViewState {
        id: profile
        store: AppState
    }

    function _openTwoFA() {
        const window = page.ApplicationWindow.window as AppWindow
        // By address: the stack makes (and later destroys) the page in a context of its own.
        if (window)
            window.stack.push(Qt.resolvedUrl("TwoFAView.qml"))
        page.twoFARequested()
    }

    // One settings row: icon, title, and at its end the trailing icon, a small grey arrow unless
    // another one is given.
    component SettingItem: Rectangle {
        id: item
        required property string icon
        required property string title
        property color iconColor: Theme.accent
        property color textColor: Theme.text
        property string trailingKind: "chevron"
        property color trailingColor: Theme.muted
        property string trailingName: "arrowIcon"
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: 52
        color: hover.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"

        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 14 }
            spacing: 14
            ActionIcon {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                kind: item.icon
                color: item.iconColor
            }
            Text {
                Layout.fillWidth: true
                text: item.title
                color: item.textColor
                font.pixelSize: 14
            }
            ActionIcon {
                objectName: item.trailingName
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                kind: item.trailingKind
                color: item.trailingColor
            }
        }
        HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
        TapHandler { onTapped: item.tapped() }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 50
        implicitHeight: 1
        color: Theme.divider
    }

    component Panel: Rectangle {
        default property alias rows: panelColumn.data
        Layout.fillWidth: true
        implicitHeight: panelColumn.implicitHeight
        radius: 12
        color: Theme.card
        clip: true
        ColumnLayout {
            id: panelColumn
            anchors { left: parent.left; right: parent.right; top: parent.top }
            spacing: 0
        }
    }

    Text {
        id: title
        objectName: "profileTitle"
        anchors { left: parent.left; top: parent.top; leftMargin: 24; topMargin: 20 }
        text: "我的"
        color: Theme.text
        font.pixelSize: 18
        font.bold: true
    }

    Flickable {
        id: scroller
        anchors { left: parent.left; right: parent.right; top: title.bottom; bottom: parent.bottom; topMargin: 16 }
        contentWidth: width
        contentHeight: panels.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: panels
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 24; rightMargin: 24 }
            spacing: 12

            Panel {
                objectName: "userPanel"
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 20
                    spacing: 16
                    AvatarWidget {
                        objectName: "profileAvatar"
                        radius: 28
                        name: profile.avatarName
                        avatarUrl: profile.avatar
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            objectName: "profileName"
                            Layout.fillWidth: true
                            text: profile.userName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.pixelSize: 18
                            font.bold: true
                        }
                        Text {
                            objectName: "roleLabel"
                            text: profile.roleLabel
                            color: profile.roleColor
                            font.pixelSize: 13
                        }
                    }
                }
            }

            Panel {
                objectName: "settingsPanel"
                SettingItem {
                    objectName: "changeUsernameItem"
                    icon: "edit"
                    title: "修改用户名"
                    onTapped: usernameDialog.open()
                }
                Divider {}
                SettingItem {
                    objectName: "changePasswordItem"
                    icon: "lock"
                    title: "修改密码"
                    onTapped: passwordDialog.open()
                }
                Divider {}
                SettingItem {
                    objectName: "twoFAItem"
                    icon: "shield"
                    title: "两步验证"
                    trailingKind: profile.totpEnabled ? "checkCircle" : "chevron"
                    trailingColor: profile.totpEnabled ? Theme.green : Theme.muted
                    trailingName: profile.totpEnabled ? "totpCheckIcon" : "arrowIcon"
                    onTapped: page._openTwoFA()
                }
                Divider { visible: profile.isAdmin }
                SettingItem {
                    objectName: "clearHallItem"
                    visible: profile.isAdmin
                    icon: "clean"
                    title: "清空公共大厅"
                    onTapped: clearHallDialog.open()
                }
                Divider { visible: profile.isAdmin }
                SettingItem {
                    objectName: "announceItem"
                    visible: profile.isAdmin
                    icon: "megaphone"
                    title: "发布公告"
                    onTapped: announceDialog.open()
                }
            }

            Panel {
                objectName: "logoutPanel"
                SettingItem {
                    objectName: "logoutItem"
                    icon: "logout"
                    title: "退出登录"
                    iconColor: Theme.red
                    textColor: Theme.red
                    onTapped: profile.asksAboutLocalCopy ? logoutDialog.open() : profile.logout()
                }
            }
        }
    }

    component DialogField: TextField {
        Layout.fillWidth: true
        color: Theme.text
        placeholderTextColor: Theme.muted
        selectByMouse: true
    }

    FormDialog {
        id: logoutDialog
        objectName: "logoutDialog"
        title: "退出登录"
        confirmLabel: "退出登录"
        confirmColor: Theme.red
        confirmObjectName: "logoutConfirmButton"
        onAboutToShow: deleteCopy.checked = false
        ColumnLayout {
            anchors { left: parent.left; right: parent.right }
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: "本机保存了这个账号的聊天记录，下次登录时会先显示它们。"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.text
                font.pixelSize: 14
            }
            CheckBox {
                id: deleteCopy
                objectName: "deleteLocalCopy"
                text: "同时删除本机的聊天记录"
            }
        }
        onConfirmed: {
            profile.logout(!deleteCopy.checked)
            close()
        }
    }

    FormDialog {
        id: usernameDialog
        objectName: "usernameDialog"
        title: "修改用户名"
        busy: profile.renaming
        onAboutToShow: { newName.clear(); newName.forceActiveFocus() }
        ColumnLayout {
            anchors { left: parent.left; right: parent.right }
            DialogField {
                id: newName
                objectName: "newNameField"
                placeholderText: "新用户名"
                onAccepted: usernameDialog.confirm()
            }
        }
        onConfirmed: {
            if (!profile._changeUsername(newName.text))
                close()
        }
        Connections {
            target: profile
            function onUsernameChangeEnded() { usernameDialog.close() }
        }
    }

    FormDialog {
        id: passwordDialog
        objectName: "passwordDialog"
        title: "修改密码"
        busy: profile.changingPassword
        onAboutToShow: {
            oldPassword.clear()
            newPassword.clear()
            repeatPassword.clear()
            profile.clearPasswordError()
            oldPassword.forceActiveFocus()
        }
        // Enter goes on to the next field; in the last one it confirms.
        ColumnLayout {
            anchors { left: parent.left; right: parent.right }
            spacing: 8
            DialogField {
                id: oldPassword
                objectName: "oldPasswordField"
                placeholderText: "旧密码"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                onAccepted: newPassword.forceActiveFocus()
            }
            DialogField {
                id: newPassword
                objectName: "newPasswordField"
                placeholderText: "新密码"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                onAccepted: repeatPassword.forceActiveFocus()
            }
            DialogField {
                id: repeatPassword
                objectName: "repeatPasswordField"
                placeholderText: "确认新密码"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                onAccepted: passwordDialog.confirm()
            }
            Text {
                objectName: "passwordError"
                visible: profile.passwordError !== ""
                Layout.fillWidth: true
                text: profile.passwordError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.red
                font.pixelSize: 13
            }
        }
        onConfirmed: {
            if (!profile._changePassword(oldPassword.text, newPassword.text, repeatPassword.text))
                close()
        }
        Connections {
            target: profile
            function onPasswordChangeEnded() { passwordDialog.close() }
        }
    }

    FormDialog {
        id: announceDialog
        objectName: "announceDialog"
        title: "发布公告"
        confirmLabel: "发布"
        onAboutToShow: { announcement.clear(); announcement.forceActiveFocus() }
        // Several lines (Enter starts a new one), up to the server's limit, with a counter.
        ColumnLayout {
            anchors { left: parent.left; right: parent.right }
            spacing: 4
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 132
                TextArea {
                    id: announcement
                    objectName: "announcementField"
                    placeholderText: "公告内容"
                    placeholderTextColor: Theme.muted
                    color: Theme.text
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    onTextChanged: {
                        const kept = profile.announcementCut(text)
                        if (kept !== text) {
                            const at = Math.min(cursorPosition, kept.length)
                            text = kept
                            cursorPosition = at
                        }
                    }
                }
            }
            Text {
                objectName: "announcementCounter"
                Layout.alignment: Qt.AlignRight
                text: profile.announcementCounter(announcement.text)
                color: profile.announcementFull(announcement.text) ? Theme.amber : Theme.muted
                font.pixelSize: 12
            }
        }
        onConfirmed: {
            profile._announce(announcement.text)
            close()
        }
    }

    // Clearing the hall removes every message for everyone: it asks first. The toast that it is
    // done comes with the server's event.
    FormDialog {
        id: clearHallDialog
        objectName: "clearHallDialog"
        title: "清空公共大厅"
        confirmLabel: "清空"
        confirmColor: Theme.red
        onConfirmed: {
            profile.clearHall()
            close()
        }
        Text {
            objectName: "clearHallMessage"
            width: parent ? parent.width : 300
            text: "确定清空公共大厅吗？所有人的大厅消息都将被删除，且无法恢复。"
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: 14
        }
    }
}
