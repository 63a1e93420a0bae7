import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halcyra

// The login / registration screen. All rules live in AuthViewState; this file binds and forwards.
Rectangle {
    id: screen
    objectName: "authView"
    color: Theme.page

    readonly property alias form: form

    AuthViewState {
        id: form
        store: AppState
    }

    // One of the two login mode buttons.
    component ModeButton: Rectangle {
        id: button
        property string label
        property bool selected
        property color textColor: Theme.text
        signal tapped()
        implicitHeight: 36
        radius: 8
        color: selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15) : "transparent"
        border.width: selected ? 1.5 : 1
        border.color: selected ? Theme.accent : Theme.divider

        Text {
            anchors.centerIn: parent
            text: button.label
            font.pixelSize: 13
            font.bold: button.selected
            color: button.selected ? Theme.accent : button.textColor
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.tapped()
        }
    }

    component FieldLabel: Text {
        color: Theme.muted
        font.pixelSize: 12
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.height + 48)
        boundsBehavior: Flickable.StopAtBounds

        Rectangle {
            id: card
            objectName: "authCard"
            width: 400
            height: column.implicitHeight + 56
            anchors.centerIn: parent
            radius: 16
            color: Theme.card
            border.width: 1
            border.color: Theme.divider

            ColumnLayout {
                id: column
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 28 }
                spacing: 12

                Text {
                    Layout.fillWidth: true
                    text: "Halcyra"
                    font.pixelSize: 28
                    font.bold: true
                    color: Theme.text
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    text: "聊天与反馈，账号密码不同步于Dornwick"
                    font.pixelSize: 13
                    color: Theme.muted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }

                RowLayout {
                    objectName: "modeRow"
                    visible: !form.registerMode
                    Layout.fillWidth: true
                    spacing: 10
                    ModeButton {
                        objectName: "passwordModeButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        label: "密码登录"
                        selected: !form.totpMode
                        onTapped: form._switchMode(false)
                    }
                    ModeButton {
                        objectName: "totpModeButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        label: "验证码登录"
                        selected: form.totpMode
                        onTapped: form._switchMode(true)
                    }
                }

                FieldLabel { text: "用户名" }
                TextField {
                    id: userField
                    objectName: "userField"
                    Layout.fillWidth: true
                    placeholderText: "用户名"
                    text: form.userName
                    onTextEdited: form.userName = text
                    // Enter here does not submit.
                }

                FieldLabel { text: "认证器验证码"; visible: codeField.visible }
                TextField {
                    id: codeField
                    objectName: "codeField"
                    visible: form.totpMode && !form.registerMode
                    Layout.fillWidth: true
                    placeholderText: "6 位数字"
                    inputMethodHints: Qt.ImhDigitsOnly
                    font.pixelSize: 18
                    font.letterSpacing: 4
                    text: form.code
                    onTextEdited: form.code = text
                    onAccepted: form._submit()
                }
                Text {
                    objectName: "codeHint"
                    visible: codeField.visible
                    Layout.fillWidth: true
                    text: "使用已绑定的认证器 App（Google Authenticator / Microsoft Authenticator 等）生成的 6 位验证码登录"
                    font.pixelSize: 11
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }

                FieldLabel { text: "密码"; visible: passwordField.visible }
                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    visible: !(form.totpMode && !form.registerMode)
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    text: form.password
                    onTextEdited: form.password = text
                    onAccepted: form._submit()
                }

                FieldLabel { text: "确认密码"; visible: confirmField.visible }
                TextField {
                    id: confirmField
                    objectName: "confirmField"
                    visible: form.registerMode
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    text: form.confirm
                    onTextEdited: form.confirm = text
                    onAccepted: form._submit()
                }

                Text {
                    objectName: "errorText"
                    visible: form.hasError
                    Layout.fillWidth: true
                    text: form.error
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.red
                    wrapMode: Text.Wrap
                }

                Button {
                    id: submitButton
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 46
                    Layout.topMargin: 6
                    topInset: 0
                    bottomInset: 0
                    enabled: !form.busy
                    onClicked: form._submit()
                    background: Rectangle {
                        radius: 10
                        color: Theme.accent
                        opacity: submitButton.enabled ? (submitButton.down ? 0.85 : 1) : 0.6
                    }
                    contentItem: Item {
                        implicitHeight: 46
                        Text {
                            objectName: "submitLabel"
                            anchors.centerIn: parent
                            visible: !form.busy
                            text: form.submitLabel
                            color: "white"
                            font.pixelSize: 16
                        }
                        Loader {
                            anchors.centerIn: parent
                            active: form.busy
                            sourceComponent: Spinner {
                                objectName: "submitSpinner"
                                width: 20
                                height: 20
                                lineWidth: 2
                                color: "white"
                            }
                        }
                    }
                }

                Text {
                    id: toggleLink
                    objectName: "toggleLink"
                    Layout.alignment: Qt.AlignHCenter
                    text: form.toggleLabel
                    color: Theme.accent
                    font.pixelSize: 13
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        cursorShape: Qt.PointingHandCursor
                        onClicked: form._toggleForm()
                    }
                }
            }
        }
    }
}
