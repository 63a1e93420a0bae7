import QtQuick
import Halcyra

// A picture from the network: a grey box with a spinner while it loads, a grey box with a broken
// picture while it cannot be shown. Loading and caching (memory and disk) are the engine's.
Item {
    id: root
    property string url: ""
    property int fit: Image.PreserveAspectCrop
    // "rect" or "circle": the shape of the placeholder and of the picture.
    property string shape: "rect"
    property real radius: shape === "circle" ? Math.min(width, height) / 2 : 0
    readonly property int status: image.status
    implicitWidth: 40
    implicitHeight: 40

    Image {
        id: image
        objectName: "picture"
        anchors.fill: parent
        source: root.url
        fillMode: root.fit
        sourceSize.width: Math.round(root.width)
        sourceSize.height: Math.round(root.height)
        asynchronous: true
        cache: true
        smooth: true
        mipmap: false
        // A circle is drawn by the canvas below, from this same loaded picture.
        visible: status === Image.Ready && root.shape !== "circle"
    }

    // A circle: the same picture (from the engine's cache) painted through a round clip, so the
    // edge is anti-aliased.
    Loader {
        id: roundLoader
        anchors.fill: parent
        active: root.shape === "circle"
        sourceComponent: RoundPicture {
            objectName: "roundPicture"
        }
    }
    // The loaded item reaches nothing outside itself; its picture is handed over from here.
    Binding {
        target: roundLoader.item
        property: "picture"
        value: image
        when: roundLoader.status === Loader.Ready
    }

    Rectangle {
        id: placeholder
        objectName: "imagePlaceholder"
        anchors.fill: parent
        radius: root.radius
        color: Theme.divider
        visible: image.status !== Image.Ready

        // Made only while needed: avatars fill long lists.
        Loader {
            anchors.centerIn: parent
            active: image.status === Image.Loading
            sourceComponent: Spinner {
                objectName: "imageSpinner"
                width: 16
                height: 16
                lineWidth: 2
                color: Theme.muted
            }
        }
        Loader {
            anchors.centerIn: parent
            // The loader's size is the icon's.
            width: Math.max(12, Math.min(24, Math.min(root.width, root.height) * 0.5))
            height: width
            active: image.status === Image.Error || image.status === Image.Null
            sourceComponent: BrokenImageIcon {
                objectName: "brokenImage"
                color: Theme.muted
            }
        }
    }
}
