import QtQuick
import QtQuick.Controls
import Halcyra

// The registration's part of the login screen: the repeated password with its label. Made the
// first time the registration form is shown, so the screen starts without it.
Column {
    id: fields
    required property AuthViewState form
    spacing: 12

    Text {
        text: "确认密码"
        color: Theme.muted
        font.pixelSize: 12
    }
    TextField {
        objectName: "confirmField"
        width: parent.width
        echoMode: TextInput.Password
        passwordCharacter: "•"
        text: fields.form.confirm
        onTextEdited: fields.form.confirm = text
        onAccepted: fields.form._submit()
    }
}
