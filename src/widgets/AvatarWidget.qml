import QtQuick
import Halcyra

// A round avatar: the picture when there is a reference, else a blue circle with the first
// character of the name. A reference that cannot be loaded shows the broken-picture circle.
Item {
    id: root
    property string name: ""
    property string avatarUrl: ""
    property real radius: 20
    readonly property string pictureUrl: AvatarRules.pictureUrl(AppState.baseUrl, avatarUrl)
    readonly property string letter: AvatarRules.fallbackLetter(name)
    width: radius * 2
    height: radius * 2
    implicitWidth: radius * 2
    implicitHeight: radius * 2

    Rectangle {
        id: fallback
        objectName: "avatarFallback"
        anchors.fill: parent
        radius: root.radius
        color: Theme.accent
        visible: root.pictureUrl === ""

        Text {
            objectName: "avatarLetter"
            anchors.centerIn: parent
            text: root.letter
            textFormat: Text.PlainText
            color: "white"
            font.weight: 700
            font.pixelSize: Math.max(1, 0.8 * root.radius)
        }
    }

    Loader {
        id: pictureLoader
        anchors.fill: parent
        active: root.pictureUrl !== ""
        sourceComponent: HalcyraNetworkImage {
            objectName: "avatarImage"
            shape: "circle"
            fit: Image.PreserveAspectCrop
        }
    }
    // The loaded item reaches nothing outside itself; its address is handed over from here.
    Binding {
        target: pictureLoader.item
        property: "url"
        value: root.pictureUrl
        when: pictureLoader.status === Loader.Ready
    }
}
