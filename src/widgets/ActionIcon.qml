import QtQuick

// Icons of the settings pages and sheets, drawn as vector paths on a 24x24 grid. Outline icons are
// stroked in `color`; the round badges are filled in `color` with a white mark.
Canvas {
    id: icon
    // Outline: "edit", "lock", "shield", "clean", "megaphone", "logout", "chevron", "copy", "qr",
    // "personAdd", "delete", "exit", "back", "circle". Filled: "checkCircle", "minusCircle",
    // "verified".
    property string kind: "chevron"
    property color color: "#8B93A7"
    implicitWidth: 24
    implicitHeight: 24
    antialiasing: true
    onColorChanged: requestPaint()
    onKindChanged: requestPaint()

    readonly property var strokes: ({
        "edit": ["M4 20 H8 L19 9 A2.1 2.1 0 0 0 15 5 L4 16 Z", "M13.5 6.5 L17.5 10.5"],
        "lock": ["M5 11 H19 V20 H5 Z", "M8 11 V8 A4 4 0 0 1 16 8 V11", "M12 14.5 V16.5"],
        "shield": ["M12 3 L19.5 6 V11.5 C19.5 16 16.3 19.4 12 21 C7.7 19.4 4.5 16 4.5 11.5 V6 Z",
                   "M8.8 12 L11.2 14.3 L15.5 9.8"],
        "clean": ["M14 3 L11 11", "M6.5 11 H15.5 L17 14 H5 Z", "M5.5 14 L4.5 21 H17.5 L16.5 14",
                  "M9 17 V21", "M13 17 V21"],
        "megaphone": ["M3 10 V14 H6.5 L15 18.5 V5.5 L6.5 10 Z", "M18 9 C19.6 10.6 19.6 13.4 18 15",
                      "M7 14.2 L8.4 19.5 H10.6 L9.6 15.4"],
        "logout": ["M10 4 H5 V20 H10", "M9 12 H20", "M16 8 L20 12 L16 16"],
        "chevron": ["M9.5 6 L15.5 12 L9.5 18"],
        "copy": ["M9 9 H19 V20 H9 Z", "M15 9 V5 H5 V16 H9"],
        "qr": ["M4 4 H10 V10 H4 Z", "M14 4 H20 V10 H14 Z", "M4 14 H10 V20 H4 Z",
               "M14 14 H16 V16", "M20 14 V16", "M18 18 H20 V20", "M14 20 H16 V18"],
        "personAdd": ["M5.5 8 A4 4 0 1 0 13.5 8 A4 4 0 1 0 5.5 8 Z",
                      "M2.5 20 C2.5 16.5 5.5 14.5 9.5 14.5 C11.8 14.5 13.7 15.2 14.9 16.3",
                      "M19 13 V19", "M16 16 H22"],
        "delete": ["M4 6.5 H20", "M9 6.5 V4 H15 V6.5", "M6 6.5 L7 20 H17 L18 6.5", "M10 10 V16.5",
                   "M14 10 V16.5"],
        "exit": ["M14 4 H19 V20 H14", "M4 12 H15", "M8 8 L4 12 L8 16"],
        "back": ["M20 12 H4.5", "M10.5 6 L4.5 12 L10.5 18"],
        "circle": ["M3.5 12 A8.5 8.5 0 1 0 20.5 12 A8.5 8.5 0 1 0 3.5 12 Z"]
    })
    // Filled badges: the disc, then the white mark.
    readonly property var marks: ({
        "checkCircle": ["M7.5 12.3 L10.6 15.3 L16.5 9.2"],
        "minusCircle": ["M7.5 12 H16.5"],
        "verified": ["M7.8 12.2 L10.7 15 L16.2 9.4"]
    })

    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.lineJoin = "round"
        ctx.lineCap = "round"
        var mark = marks[kind]
        if (mark) {
            ctx.fillStyle = icon.color
            ctx.beginPath()
            if (kind === "verified") {
                // A rosette: a disc with twelve bumps.
                for (var k = 0; k <= 48; ++k) {
                    var a = k * Math.PI / 24
                    var r = 9.6 + 1.1 * Math.cos(12 * a)
                    var x = 12 + r * Math.cos(a), y = 12 + r * Math.sin(a)
                    if (k === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y)
                }
            } else {
                ctx.arc(12, 12, 10, 0, 2 * Math.PI, false)
            }
            ctx.fill()
            ctx.strokeStyle = "white"
            ctx.lineWidth = 2.2
            for (var m = 0; m < mark.length; ++m) {
                ctx.beginPath()
                ctx.path = mark[m]
                ctx.stroke()
            }
            return
        }
        ctx.strokeStyle = icon.color
        ctx.lineWidth = 1.8
        var list = strokes[kind] || []
        for (var i = 0; i < list.length; ++i) {
            ctx.beginPath()
            ctx.path = list[i]
            ctx.stroke()
        }
    }
}
