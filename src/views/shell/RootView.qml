import QtQuick
import Halcyra

// Shows the login screen while there is no token, else a home screen. While the login kept from
// the last run is read from the keyring the home screen shows what the cache kept; should the
// keyring have lost it, the login screen follows. A new home screen is made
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
        source: AppState.loggedIn || AppState.restoring ? "HomeView.qml" : "../auth/AuthView.qml"
    }
}
