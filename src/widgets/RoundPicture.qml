import QtQuick

// The loaded picture of `picture` painted through a round clip, covering the box, so the edge is
// anti-aliased. The picture comes from the engine's cache; nothing is loaded twice.
Canvas {
    id: round
    // The Image whose picture is shown; set by the owner.
    property Image picture: null
    readonly property bool ready: picture !== null && picture.status === Image.Ready
    property string loadedUrl: ""
    visible: ready
    antialiasing: true

    onImageLoaded: requestPaint()
    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        if (!ready || !isImageLoaded(picture.source))
            return
        ctx.save()
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI, false)
        ctx.closePath()
        ctx.clip()
        // Cover the box, keeping the picture's proportions.
        var iw = Math.max(1, picture.implicitWidth), ih = Math.max(1, picture.implicitHeight)
        var scale = Math.max(width / iw, height / ih)
        var dw = iw * scale, dh = ih * scale
        ctx.drawImage(picture.source, (width - dw) / 2, (height - dh) / 2, dw, dh)
        ctx.restore()
    }
    function refresh() {
        if (!ready)
            return
        var source = String(picture.source)
        if (loadedUrl !== source) {
            if (loadedUrl !== "")
                unloadImage(loadedUrl)
            loadedUrl = source
            loadImage(source)
        }
        requestPaint()
    }
    onReadyChanged: refresh()
    Component.onCompleted: refresh()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
}
