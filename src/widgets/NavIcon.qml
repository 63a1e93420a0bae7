import QtQuick

// Outline icons of the navigation rail, drawn as vector paths on a 24x24 grid.
Canvas {
    id: icon
    // "chat", "people", "explore" or "person"
    property string kind: "chat"
    property color color: "#8B93A7"
    implicitWidth: 24
    implicitHeight: 24
    antialiasing: true
    onColorChanged: requestPaint()
    onKindChanged: requestPaint()

    readonly property var paths: ({
        "chat": ["M6 4 H18 A2 2 0 0 1 20 6 V15 A2 2 0 0 1 18 17 H9 L4 21 V6 A2 2 0 0 1 6 4 Z"],
        "people": ["M6 8 A3 3 0 1 0 12 8 A3 3 0 1 0 6 8 Z",
                   "M2.5 19 C2.5 16 5.5 14 9 14 C12.5 14 15.5 16 15.5 19 Z",
                   "M14.5 5.3 A2.8 2.8 0 1 1 15.6 10.7",
                   "M17 14.2 C19.6 14.6 21.5 16.3 21.5 19"],
        "explore": ["M3 12 A9 9 0 1 0 21 12 A9 9 0 1 0 3 12 Z",
                    "M15.5 8.5 L13.4 13.4 L8.5 15.5 L10.6 10.6 Z"],
        "person": ["M8 8 A4 4 0 1 0 16 8 A4 4 0 1 0 8 8 Z",
                   "M4 20 C4 16.5 7.5 14.5 12 14.5 C16.5 14.5 20 16.5 20 20 Z"]
    })

    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = icon.color
        ctx.lineWidth = 1.8
        ctx.lineJoin = "round"
        ctx.lineCap = "round"
        var list = paths[kind] || []
        for (var i = 0; i < list.length; ++i) {
            ctx.beginPath()
            ctx.path = list[i]
            ctx.stroke()
        }
    }
}
