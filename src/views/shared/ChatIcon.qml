import QtQuick

// Outline icons of the messages page (session kinds, announcement, group settings), drawn as
// vector paths on a 24x24 grid.
Canvas {
    id: icon
    // "globe", "person", "people", "megaphone" or "settings"
    property string kind: "globe"
    property color color: "#E6E9F0"
    implicitWidth: 24
    implicitHeight: 24
    antialiasing: true
    onColorChanged: requestPaint()
    onKindChanged: requestPaint()

    readonly property var paths: ({
        "globe": ["M3 12 A9 9 0 1 0 21 12 A9 9 0 1 0 3 12 Z",
                  "M12 3 C8.2 6.5 8.2 17.5 12 21 C15.8 17.5 15.8 6.5 12 3 Z",
                  "M3.5 9 H20.5", "M3.5 15 H20.5"],
        "person": ["M8 8 A4 4 0 1 0 16 8 A4 4 0 1 0 8 8 Z",
                   "M4 20 C4 16.5 7.5 14.5 12 14.5 C16.5 14.5 20 16.5 20 20 Z"],
        "people": ["M6 8 A3 3 0 1 0 12 8 A3 3 0 1 0 6 8 Z",
                   "M2.5 19 C2.5 16 5.5 14 9 14 C12.5 14 15.5 16 15.5 19 Z",
                   "M14.5 5.3 A2.8 2.8 0 1 1 15.6 10.7",
                   "M17 14.2 C19.6 14.6 21.5 16.3 21.5 19"],
        "megaphone": ["M3 10 V14 H6.5 L15 18.5 V5.5 L6.5 10 Z",
                      "M18 9 C19.6 10.6 19.6 13.4 18 15",
                      "M7 14.2 L8.4 19.5 H10.6 L9.6 15.4"],
        "settings": ["M9 12 A3 3 0 1 0 15 12 A3 3 0 1 0 9 12 Z",
                     "M5.5 12 A6.5 6.5 0 1 0 18.5 12 A6.5 6.5 0 1 0 5.5 12 Z"]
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
        if (kind === "settings") {
            // The gear's teeth.
            ctx.lineWidth = 2.6
            for (var k = 0; k < 8; ++k) {
                var a = k * Math.PI / 4
                ctx.beginPath()
                ctx.moveTo(12 + 6.6 * Math.cos(a), 12 + 6.6 * Math.sin(a))
                ctx.lineTo(12 + 9.2 * Math.cos(a), 12 + 9.2 * Math.sin(a))
                ctx.stroke()
            }
        }
    }
}
