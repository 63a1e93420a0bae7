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
        sourceSize: Qt.size(root.width, root.height)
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
        anchors.fill: parent
        active: root.shape === "circle"
        sourceComponent: Canvas {
            id: round
            objectName: "roundPicture"
            visible: image.status === Image.Ready && root.shape === "circle"
            antialiasing: true
            property string loadedUrl: ""
            onImageLoaded: requestPaint()
            onPaint: {
                var ctx = getContext("2d")
                ctx.reset()
                if (image.status !== Image.Ready || !isImageLoaded(root.url))
                    return
                ctx.save()
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI, false)
                ctx.closePath()
                ctx.clip()
                // Cover the box, keeping the picture's proportions.
                var iw = Math.max(1, image.implicitWidth), ih = Math.max(1, image.implicitHeight)
                var scale = Math.max(width / iw, height / ih)
                var dw = iw * scale, dh = ih * scale
                ctx.drawImage(root.url, (width - dw) / 2, (height - dh) / 2, dw, dh)
                ctx.restore()
            }
            function refresh() {
                if (root.shape !== "circle" || image.status !== Image.Ready)
                    return
                if (loadedUrl !== root.url) {
                    if (loadedUrl !== "")
                        unloadImage(loadedUrl)
                    loadedUrl = root.url
                    loadImage(root.url)
                }
                requestPaint()
            }
            Connections {
                target: image
                function onStatusChanged() { round.refresh() }
            }
            Component.onCompleted: refresh()
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
        }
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
            active: image.status === Image.Error || image.status === Image.Null
            sourceComponent: BrokenImageIcon {
                objectName: "brokenImage"
                width: Math.max(12, Math.min(24, Math.min(root.width, root.height) * 0.5))
                height: width
                color: Theme.muted
            }
        }
    }
}
