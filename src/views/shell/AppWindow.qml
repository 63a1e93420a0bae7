import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halcyra

// The one window. Pages reached later (group settings, moments, two-step set-up) are pushed on
// `stack` over the root view, which is its first page; a screen reaches it as
// `ApplicationWindow.window.stack`. The toast is the window's, above every page and dialog.
ApplicationWindow {
    id: window
    readonly property alias stack: stack
    readonly property alias toast: toast
    // "(3) Halcyra" while messages wait unread.
    title: AppState.windowTitle
    width: 1040
    height: 700
    // Every page is laid out for this size and up.
    minimumWidth: 800
    minimumHeight: 600
    visible: true
    color: Theme.page

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.card
    Material.background: Theme.page
    Material.foreground: Theme.text

    // Quitting with messages not sent yet asks first; they go at the next start.
    property bool _quitConfirmed: false
    onClosing: close => {
        const question = AppState.quitQuestion()
        if (question === "" || _quitConfirmed) {
            AppState.rememberGeometry(Qt.rect(x, y, width, height))
            return
        }
        close.accepted = false
        quitDialog.question = question
        quitDialog.open()
    }
    FormDialog {
        id: quitDialog
        objectName: "quitDialog"
        property string question
        title: "退出 Halcyra"
        confirmLabel: "退出"
        confirmObjectName: "quitConfirmButton"
        Text {
            objectName: "quitQuestion"
            width: parent.width
            text: quitDialog.question
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: 14
        }
        onConfirmed: {
            window._quitConfirmed = true
            window.close()
        }
    }

    // The next start opens where this account's last run ended.
    Connections {
        target: AppState
        function onSavedGeometryChanged() {
            const g = AppState.savedGeometry
            window.x = g.x
            window.y = g.y
            window.width = Math.max(g.width, window.minimumWidth)
            window.height = Math.max(g.height, window.minimumHeight)
        }
    }

    // The open room counts as read only while the window has the focus.
    Binding {
        target: AppState
        property: "windowActive"
        value: window.active
    }

    StackView {
        id: stack
        objectName: "appStack"
        anchors.fill: parent
        initialItem: RootView {}
    }

    // Pages pushed during a session belong to it: when the session ends (logout, ban, kick) they go
    // at once and the login screen below shows.
    readonly property bool _loggedIn: AppState.loggedIn
    on_LoggedInChanged: {
        if (!_loggedIn && stack.depth > 1)
            stack.pop(null, StackView.Immediate)
    }

    // Above the pushed pages and, in the popups' layer with the highest z, above any dialog. An
    // item rather than a popup, so it takes no input: what lies below stays usable while it shows.
    Rectangle {
        id: toast
        objectName: "toast"
        parent: Overlay.overlay
        z: 1000
        visible: AppState.toastVisible
        x: (window.width - width) / 2
        y: 24
        width: Math.min(toastText.implicitWidth, window.width - 48)
        height: toastText.height
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.8)

        Text {
            id: toastText
            objectName: "toastText"
            width: parent.width
            text: AppState.toast
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: "white"
            font.pixelSize: 14
            topPadding: 10
            bottomPadding: 10
            leftPadding: 16
            rightPadding: 16
        }
    }
}
