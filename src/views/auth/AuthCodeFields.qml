import QtQuick
import QtQuick.Controls
import Halcyra

// The code login's part of the login screen: its label, the authenticator code field and the
// hint. Made the first time the code form is shown, so the screen starts without it.
Column {
    id: fields
    required property AuthViewState form
    spacing: 12

    Text {
        text: "认证器验证码"
        color: Theme.muted
        font.pixelSize: 12
    }
    TextField {
        objectName: "codeField"
        width: parent.width
        placeholderText: "6 位数字"
        inputMethodHints: Qt.ImhDigitsOnly
        font.pixelSize: 18
        font.letterSpacing: 4
        text: fields.form.code
        onTextEdited: fields.form.code = text
        onAccepted: fields.form._submit()
    }
    Text {
        objectName: "codeHint"
        width: parent.width
        text: "使用已绑定的认证器 App（Google Authenticator / Microsoft Authenticator 等）生成的 6 位验证码登录"
        font.pixelSize: 11
        color: Theme.muted
        wrapMode: Text.Wrap
    }
}
