import QtQuick
import QtQuick.Layouts
import Halcyra

// A card of the settings pages: corners rounded 12, a thin divider-coloured border, a fill, and
// its items in a column with an inner inset.
Rectangle {
    id: card
    default property alias content: column.data
    property color fill: Theme.card
    property int inset: 16
    property alias spacing: column.spacing
    radius: 12
    color: fill
    border.width: 1
    border.color: Theme.divider
    implicitHeight: column.implicitHeight + 2 * inset
    implicitWidth: column.implicitWidth + 2 * inset

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: card.inset }
        spacing: 12
    }
}
