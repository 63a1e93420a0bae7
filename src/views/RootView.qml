import QtQuick
import QtQuick.Templates as T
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

    // The home screen pushes its pages (the moments feed) on the window's stack, which this view
    // is the first page of.
    readonly property HomeView home: loader.item as HomeView
    Binding {
        target: root.home
        property: "pageStack"
        value: root.T.StackView.view
        when: root.home !== null
    }

    Component { id: authComponent; AuthView {} }
    Component { id: homeComponent; HomeView {} }
}
