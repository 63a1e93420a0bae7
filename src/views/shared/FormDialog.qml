import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halcyra

// The modal dialogs of the settings pages: a title, its content, and two text buttons at the
// bottom, "取消" then the confirming one. While `busy` (a request it started is outstanding) it
// stays open and ignores presses; a press outside closes it like "取消" otherwise. A dialog's one
// text field confirms it with Enter (its onAccepted calls confirm()); Esc closes it.
Dialog {
    id: dialog
    property string confirmLabel: "确定"
    property color confirmColor: Theme.accent
    property bool busy: false
    // Names of the two buttons, for tests and screenshots that press them.
    property string cancelObjectName: "cancelButton"
    property string confirmObjectName: "confirmButton"
    signal confirmed()

    // The confirming button's press, also for Enter in the dialog's field.
    function confirm() {
        if (!dialog.busy)
            dialog.confirmed()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 360
    modal: true
    focus: true
    closePolicy: busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    background: Rectangle {
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.divider
    }
    header: Text {
        objectName: "dialogTitle"
        text: dialog.title
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 16
        font.bold: true
        leftPadding: 24
        rightPadding: 24
        topPadding: 22
        elide: Text.ElideRight
    }
    footer: Item {
        implicitHeight: 56
        RowLayout {
            anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: 12 }
            spacing: 4
            Button {
                objectName: dialog.cancelObjectName
                text: "取消"
                flat: true
                Material.foreground: Theme.muted
                onClicked: if (!dialog.busy) dialog.close()
            }
            Button {
                objectName: dialog.confirmObjectName
                text: dialog.confirmLabel
                flat: true
                Material.foreground: dialog.confirmColor
                onClicked: dialog.confirm()
            }
        }
    }
}
