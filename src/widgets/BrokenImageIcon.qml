import QtQuick

// A picture frame torn in two: shown where a picture could not be loaded.
Canvas {
    id: icon
    property color color: "#8B93A7"
    implicitWidth: 20
    implicitHeight: 20
    onColorChanged: requestPaint()
    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = icon.color
        ctx.lineWidth = 1.8
        ctx.lineJoin = "round"
        ctx.lineCap = "round"
        ctx.beginPath()
        // Upper part of the frame, with the tear as its lower edge.
        ctx.path = "M3 12 V5 A1 1 0 0 1 4 4 H20 A1 1 0 0 1 21 5 V11 L17 9 L13 12 L9 9 L3 12 Z"
        ctx.stroke()
        ctx.beginPath()
        ctx.path = "M3 16 L9 13 L13 16 L17 13 L21 15 V19 A1 1 0 0 1 20 20 H4 A1 1 0 0 1 3 19 Z"
        ctx.stroke()
    }
}
