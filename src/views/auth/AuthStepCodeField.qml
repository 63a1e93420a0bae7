import QtQuick
import QtQuick.Controls
import Halcyra

// The password login's second step, under the password: the two-step code field with the
// server's text on it. Made the first time the server asks for a code.
Column {
    id: fields
    required property AuthViewState form
    spacing: 6

    // Made while the first request is being shown: it hears that request too.
    Connections {
        target: fields.form
        function onCodeFocusRequested() {
            stepCodeField.forceActiveFocus()
        }
    }

    Text {
        text: "两步验证码"
        color: Theme.muted
        font.pixelSize: 12
    }
    TextField {
        id: stepCodeField
        objectName: "stepCodeField"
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
        objectName: "stepCodeMessage"
        visible: text.length > 0
        width: parent.width
        text: fields.form.codeMessage
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: fields.form.codeMessageIsError ? Theme.red : Theme.muted
        wrapMode: Text.Wrap
    }
}
