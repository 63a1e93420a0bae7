pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The two-step verification page, pushed over the home screen from the profile page: switched on,
// waiting for the confirming code (QR code and secret), or switched off. Its rules live in
// TwoFAViewState; this file binds and forwards presses.
Page {
    id: page
    objectName: "twoFAView"

    readonly property alias twoFA: twoFA

    // The page is leaving (back control or a finished switch); tests outside a stack see this.
    signal closed()

    background: Rectangle { color: Theme.page }

    TwoFAViewState {
        id: twoFA
        store: AppState
        onFinished: page._close()
    }

    function _close() {
        twoFA.close()
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
        page.closed()
    }

    header: ToolBar {
        objectName: "twoFATopBar"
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
                text: "两步验证"
                color: Theme.text
                font.pixelSize: 18
                font.bold: true
            }
        }
    }

    component SectionTitle: Text {
        Layout.leftMargin: 4
        Layout.topMargin: 4
        color: Theme.text
        font.pixelSize: 14
        font.bold: true
    }

    component ErrorLine: Text {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.red
        font.pixelSize: 13
    }

    // A full-width button, 44 high, that shows a spinner instead of its label while busy.
    component ActionButton: Button {
        id: button
        property color fill: Theme.accent
        property bool busy: false
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        topInset: 0
        bottomInset: 0
        enabled: !busy
        background: Rectangle {
            radius: 10
            color: button.fill
            opacity: button.enabled ? (button.down ? 0.85 : 1) : 0.6
        }
        contentItem: Item {
            implicitHeight: 44
            Text {
                anchors.centerIn: parent
                visible: !button.busy
                text: button.text
                color: "white"
                font.pixelSize: 15
            }
            Spinner {
                objectName: button.objectName + "Spinner"
                anchors.centerIn: parent
                visible: button.busy
                width: 20
                height: 20
                lineWidth: 2
                color: "white"
            }
        }
    }

    // The one code field: not obscured, no limit, Enter does not submit.
    component CodeField: ColumnLayout {
        id: codeBox
        required property string label
        property string fieldName: "codeField"
        property string code
        signal edited(string text)
        Layout.fillWidth: true
        spacing: 6
        Text {
            text: codeBox.label
            color: Theme.muted
            font.pixelSize: 12
        }
        TextField {
            objectName: codeBox.fieldName
            Layout.fillWidth: true
            inputMethodHints: Qt.ImhDigitsOnly
            color: Theme.text
            font.pixelSize: 16
            leftPadding: 12
            rightPadding: 12
            text: codeBox.code
            onTextEdited: codeBox.edited(text)
            background: Rectangle {
                implicitHeight: 44
                radius: 8
                color: Theme.page
                border.width: 1
                border.color: Theme.divider
            }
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

            // Switched on.
            BuildCard {
                objectName: "onCard"
                visible: twoFA.mode === "on"
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ActionIcon {
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        kind: "verified"
                        color: Theme.green
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            text: "已绑定认证器"
                            color: Theme.text
                            font.pixelSize: 16
                            font.bold: true
                        }
                        Text {
                            text: "可使用认证器验证码直接登录"
                            color: Theme.muted
                            font.pixelSize: 13
                        }
                    }
                }
            }
            SectionTitle { visible: twoFA.mode === "on"; text: "关闭两步验证" }
            BuildCard {
                objectName: "disableCard"
                visible: twoFA.mode === "on"
                Layout.fillWidth: true
                CodeField {
                    label: "输入验证码以关闭"
                    fieldName: "disableCodeField"
                    code: twoFA.code
                    onEdited: text => twoFA.code = text
                }
                ErrorLine { objectName: "disableError"; text: twoFA.error }
                ActionButton {
                    objectName: "disableButton"
                    busy: twoFA.busy
                    text: "关闭两步验证"
                    fill: Theme.red
                    onClicked: twoFA._disable()
                }
            }

            // Waiting for the confirming code.
            SectionTitle { visible: twoFA.mode === "confirm"; text: "扫码绑定" }
            BuildCard {
                objectName: "confirmCard"
                visible: twoFA.mode === "confirm"
                Layout.fillWidth: true
                Item {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 200
                    implicitHeight: 200
                    QrCodeItem {
                        id: qrCode
                        objectName: "qrCode"
                        anchors.fill: parent
                        visible: twoFA.uri !== ""
                        text: twoFA.uri
                        margin: 10
                    }
                    Rectangle {
                        objectName: "qrPlaceholder"
                        anchors.fill: parent
                        visible: twoFA.uri === ""
                        radius: 8
                        color: Theme.page
                        ActionIcon {
                            anchors.centerIn: parent
                            width: 96
                            height: 96
                            kind: "qr"
                            color: Theme.muted
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        objectName: "secretText"
                        Layout.fillWidth: true
                        text: "密钥：" + twoFA.secret
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                    ToolButton {
                        objectName: "copyButton"
                        implicitWidth: 36
                        implicitHeight: 36
                        contentItem: Item {
                            ActionIcon {
                                anchors.centerIn: parent
                                width: 18
                                height: 18
                                kind: "copy"
                                color: Theme.muted
                            }
                        }
                        onClicked: twoFA.copySecret()
                    }
                }
                CodeField {
                    label: "输入认证器显示的 6 位验证码"
                    fieldName: "confirmCodeField"
                    code: twoFA.code
                    onEdited: text => twoFA.code = text
                }
                ErrorLine { objectName: "confirmError"; text: twoFA.error }
                ActionButton {
                    objectName: "confirmButton"
                    busy: twoFA.busy
                    text: "确认绑定"
                    fill: Theme.green
                    onClicked: twoFA._confirm()
                }
            }

            // Switched off.
            BuildCard {
                objectName: "enableCard"
                visible: twoFA.mode === "off"
                Layout.fillWidth: true
                ErrorLine { objectName: "enableError"; text: twoFA.error }
                ActionButton {
                    objectName: "enableButton"
                    busy: twoFA.busy
                    text: "开启两步验证"
                    fill: Theme.accent
                    onClicked: twoFA._enable()
                }
            }
            BuildCard {
                objectName: "explainCard"
                visible: twoFA.mode === "off"
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "开启后可用 Microsoft Authenticator / Google Authenticator / Authy 扫码，之后即可用动态验证码直接登录。"
                    wrapMode: Text.Wrap
                    lineHeight: 1.5
                    color: Theme.muted
                    font.pixelSize: 13
                }
            }
        }
    }

    // The page's own short notice.
    Rectangle {
        objectName: "copyNotice"
        visible: twoFA.copyNoticeVisible
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 24 }
        width: noticeText.implicitWidth + 32
        height: noticeText.implicitHeight + 16
        radius: 8
        color: "#323644"
        Text {
            id: noticeText
            objectName: "copyNoticeText"
            anchors.centerIn: parent
            text: "密钥已复制"
            color: "white"
            font.pixelSize: 13
        }
    }
}
