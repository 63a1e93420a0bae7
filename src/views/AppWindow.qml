import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halcyra

// The one window. Pages reached later (group settings, moments, two-step set-up) are pushed on
// `stack` over the root view, which is its first page; a screen reaches it as
// `ApplicationWindow.window.stack`.
ApplicationWindow {
    id: window
    readonly property alias stack: stack
    title: "Halcyra"
    width: 1040
    height: 700
    minimumWidth: 720
    minimumHeight: 520
    visible: true
    color: Theme.page

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.card
    Material.background: Theme.page
    Material.foreground: Theme.text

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
}
