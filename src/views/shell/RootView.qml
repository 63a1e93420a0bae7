import QtQuick
import Halcyra

// Shows the login screen while there is no token, else a home screen; nothing while the login
// kept from the last run is looked up (a moment), so neither screen flashes by. A new home screen is made
// every time one comes back, so its start-up step runs again. Each screen is loaded by its
// address, so the one not shown is not even compiled: start-up pays for the login screen only.
// A focus scope: what had the keyboard in the screen has it again when a pushed page goes.
FocusScope {
    id: root
    objectName: "rootView"

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        source: AppState.restoring ? "" : AppState.loggedIn ? "HomeView.qml" : "../auth/AuthView.qml"
    }
}
