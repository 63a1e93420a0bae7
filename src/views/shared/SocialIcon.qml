import QtQuick

// Icons of the contacts, discover and moments pages, drawn as vector paths on a 24x24 grid.
Canvas {
    id: icon
    // "camera", "group", "search", "heart", "heartFilled", "comment", "delete" or "back"
    property string kind: "heart"
    property color color: "#8B93A7"
    implicitWidth: 24
    implicitHeight: 24
    antialiasing: true
    onColorChanged: requestPaint()
    onKindChanged: requestPaint()

    readonly property string heartPath: "M12 20.5 C6 16.2 3 12.9 3 9.2 C3 6.6 5 4.6 7.5 4.6 C9.3 4.6 10.9 5.6 12 7.2 C13.1 5.6 14.7 4.6 16.5 4.6 C19 4.6 21 6.6 21 9.2 C21 12.9 18 16.2 12 20.5 Z"
    readonly property var paths: ({
        "camera": ["M4 8 A2 2 0 0 1 6 6 H8.5 L10 4 H14 L15.5 6 H18 A2 2 0 0 1 20 8 V18 A2 2 0 0 1 18 20 H6 A2 2 0 0 1 4 18 Z",
                   "M8.5 13 A3.5 3.5 0 1 0 15.5 13 A3.5 3.5 0 1 0 8.5 13 Z"],
        "group": ["M6 8 A3 3 0 1 0 12 8 A3 3 0 1 0 6 8 Z",
                  "M2.5 19 C2.5 16 5.5 14 9 14 C12.5 14 15.5 16 15.5 19 Z",
                  "M14.5 5.3 A2.8 2.8 0 1 1 15.6 10.7",
                  "M17 14.2 C19.6 14.6 21.5 16.3 21.5 19"],
        "search": ["M4 10.5 A6.5 6.5 0 1 0 17 10.5 A6.5 6.5 0 1 0 4 10.5 Z", "M15.3 15.3 L20.5 20.5"],
        "heart": [icon.heartPath],
        "heartFilled": [icon.heartPath],
        "comment": ["M5 5 H19 A2 2 0 0 1 21 7 V15 A2 2 0 0 1 19 17 H10 L5.5 20.5 V17 H5 A2 2 0 0 1 3 15 V7 A2 2 0 0 1 5 5 Z"],
        "delete": ["M4 7 H20", "M9.5 7 V4.8 H14.5 V7", "M6.5 7 L7.5 20 H16.5 L17.5 7", "M10.3 11 V16.5", "M13.7 11 V16.5"],
        "back": ["M19 12 H5.5", "M11 5.5 L4.5 12 L11 18.5"]
    })

    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 1.8
        ctx.lineJoin = "round"
        ctx.lineCap = "round"
        var list = paths[kind] || []
        for (var i = 0; i < list.length; ++i) {
            ctx.beginPath()
            ctx.path = list[i]
            if (kind === "heartFilled")
                ctx.fill()
            ctx.stroke()
        }
    }
}
