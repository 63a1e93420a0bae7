import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halcyra

// The login / registration screen. All rules live in AuthViewState; this file binds and forwards.
Rectangle {
    id: screen
    objectName: "authView"
    color: Theme.page

    readonly property alias form: form
    readonly property alias serverDialog: serverDialog

    AuthViewState {
        id: form
        store: AppState
    }

    // Parts of the screen that only the code form or the registration shows are made when first
    // shown: the login screen is the first frame of every start.
    function _makeWhenShown(loader: Loader, url: string) {
        if (loader.visible && loader.status === Loader.Null)
            loader.setSource(url, { form: form })
    }
    Component.onCompleted: {
        _makeWhenShown(codeFields, "AuthCodeFields.qml")
        _makeWhenShown(confirmFields, "AuthConfirmFields.qml")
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
        contentHeight: Math.max(height, card.height + 96)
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

            // Column and Row rather than layouts: the login screen is the first frame, and the layouts
            // module is not needed for it.
            Column {
                id: column
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 28 }
                spacing: 12

                Text {
                    width: parent.width
                    text: "Halcyra"
                    font.pixelSize: 28
                    font.bold: true
                    color: Theme.text
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    width: parent.width
                    bottomPadding: 8
                    text: "聊天与反馈，账号密码不同步于Dornwick"
                    font.pixelSize: 13
                    color: Theme.muted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }

                Row {
                    id: modeRow
                    objectName: "modeRow"
                    visible: !form.registerMode
                    width: parent.width
                    spacing: 10
                    ModeButton {
                        objectName: "passwordModeButton"
                        width: (modeRow.width - modeRow.spacing) / 2
                        label: "密码登录"
                        selected: !form.totpMode
                        onTapped: form._switchMode(false)
                    }
                    ModeButton {
                        objectName: "totpModeButton"
                        width: (modeRow.width - modeRow.spacing) / 2
                        label: "验证码登录"
                        selected: form.totpMode
                        onTapped: form._switchMode(true)
                    }
                }

                FieldLabel { text: "用户名" }
                TextField {
                    id: userField
                    objectName: "userField"
                    width: parent.width
                    placeholderText: "用户名"
                    text: form.userName
                    onTextEdited: form.userName = text
                    // Enter here does not submit.
                }

                // The code form's fields, made when that form is first shown and then kept.
                Loader {
                    id: codeFields
                    width: parent.width
                    visible: form.totpMode && !form.registerMode
                    onVisibleChanged: screen._makeWhenShown(codeFields, "AuthCodeFields.qml")
                }

                FieldLabel { text: "密码"; visible: passwordField.visible }
                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    visible: !(form.totpMode && !form.registerMode)
                    width: parent.width
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    text: form.password
                    onTextEdited: form.password = text
                    onAccepted: form._submit()
                }

                // The password login's second step, in place under the password.
                Loader {
                    id: stepCodeField
                    width: parent.width
                    visible: form.codeStep && !form.totpMode && !form.registerMode
                    onVisibleChanged: screen._makeWhenShown(stepCodeField, "AuthStepCodeField.qml")
                }

                // The registration's fields, made when that form is first shown and then kept.
                Loader {
                    id: confirmFields
                    width: parent.width
                    visible: form.registerMode
                    onVisibleChanged: screen._makeWhenShown(confirmFields, "AuthConfirmFields.qml")
                }

                Text {
                    objectName: "keyringNotice"
                    visible: AppState.keyringNotice !== ""
                    width: parent.width
                    text: AppState.keyringNotice
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }

                Text {
                    objectName: "errorText"
                    visible: form.hasError
                    width: parent.width
                    text: form.error
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.red
                    wrapMode: Text.Wrap
                }

                // 6 more above the button than between the other rows.
                Item {
                    width: parent.width
                    height: submitButton.height + 6

                    Button {
                        id: submitButton
                        objectName: "submitButton"
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 46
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
                }

                Text {
                    id: toggleLink
                    objectName: "toggleLink"
                    anchors.horizontalCenter: parent.horizontalCenter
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

                Text {
                    objectName: "serverLink"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "服务器"
                    color: form.busy ? Theme.muted : Theme.accent
                    font.pixelSize: 12
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        cursorShape: Qt.PointingHandCursor
                        // A login out keeps the server it went to.
                        enabled: !form.busy
                        onClicked: serverDialog.open()
                    }
                }
            }
        }

        Text {
            objectName: "serverAddress"
            anchors { top: card.bottom; topMargin: 12; horizontalCenter: card.horizontalCenter }
            width: card.width
            text: AppState.baseUrl
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Theme.muted
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
        }
    }

    ServerAddressDialog { id: serverDialog }
}
