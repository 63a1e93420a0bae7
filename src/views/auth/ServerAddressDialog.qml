import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halcyra

// The server address dialog of the login screen. All rules live in ServerAddressState.
FormDialog {
    id: dialog
    objectName: "serverDialog"
    title: "服务器"
    confirmLabel: "保存"

    readonly property alias server: server

    ServerAddressState {
        id: server
        store: AppState
    }

    onAboutToShow: { server._open(); addressField.forceActiveFocus() }
    onConfirmed: if (server._save()) close()

    Column {
        anchors { left: parent.left; right: parent.right }
        spacing: 10

        TextField {
            id: addressField
            objectName: "serverAddressField"
            width: parent.width
            placeholderText: "https://chat.example.com"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            text: server.address
            onTextChanged: server.address = text
            onAccepted: if (server._save()) dialog.close()
        }

        Text {
            objectName: "serverAddressError"
            visible: server.error.length > 0
            width: parent.width
            text: server.error
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Theme.red
            wrapMode: Text.Wrap
        }

        Row {
            spacing: 12
            Button {
                id: testButton
                objectName: "serverTestButton"
                text: "测试连接"
                flat: true
                enabled: !server.testing
                Material.foreground: Theme.accent
                onClicked: server._test()
            }
            Text {
                objectName: "serverTestResult"
                anchors.verticalCenter: testButton.verticalCenter
                width: dialog.availableWidth - testButton.width - 12
                text: server.testing ? "正在连接…" : server.testResult
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: server.testing ? Theme.muted : (server.testPassed ? Theme.green : Theme.red)
                wrapMode: Text.Wrap
            }
        }
    }
}
