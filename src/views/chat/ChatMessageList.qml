import QtQuick
import QtQuick.Controls

// The chat pane's list of bubbles, with a 16 px spacer at each end. Spacers rather than margins:
// positionViewAtEnd() leaves a bottom margin out. (Kept apart from ChatView: the pane binds its
// delegate to its own state, and a list's header and footer cannot be bound components in Qt 6.4.)
ListView {
    clip: true
    spacing: 14
    header: Item { width: 1; height: 16 }
    footer: Item { width: 1; height: 16 }
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
}
