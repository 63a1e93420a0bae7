import QtQuick
import Halcyra

// Shows the login screen while there is no token, else a home screen. A new home screen is made
// every time one comes back, so its start-up step runs again.
Item {
    id: root
    objectName: "rootView"

    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: AppState.loggedIn ? homeComponent : authComponent
    }

    Component { id: authComponent; AuthView {} }
    Component { id: homeComponent; HomeView {} }
}
