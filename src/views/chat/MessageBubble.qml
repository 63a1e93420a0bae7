pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// One message: a centred time label above it when the pane asks for one, then avatar, name line,
// body (text and pictures) and, for one's own, its delivery mark beside the body (a clock on its
// way, a tick once the server has it, red when refused) with "等待发送" or the refusal's reason
// under it. Own messages stand on the right in a blue body. A recalled message is one centred grey
// line instead. The pane decides which actions a bubble offers (`menuActions`, `nameTappable`)
// and its texts; the bubble only reports the gesture.
Item {
    id: bubble
    objectName: "bubble_" + messageId

    // The message, as the conversation model's roles.
    required property string messageId
    required property string from
    required property string displayName
    required property string fromAvatar
    required property string content
    required property var images
    required property double time
    required property bool isMine
    required property bool isBot
    // A local copy that waits for the link, or for its turn behind the ones typed before it.
    required property bool unsent
    // "sending", "sent" or "failed", and why it failed.
    required property string delivery
    required property string failure
    // Follows a message of the same sender within minutes: no avatar and no name of its own.
    required property bool continued
    // Recalled: shown as `recallText` alone.
    required property bool recalled
    // A time label (`timeText`) stands above it.
    required property bool timeShown

    // Given by the pane.
    property string timeText: ""
    property string recallText: ""
    // The link is ready: a waiting message waits for its turn, not for the link.
    property bool linkReady: false
    // The pane's rules (where the menu opens).
    property ChatViewState rules: null
    property var imageUrls: []
    // What the menu (right click, long press) offers: "copy", "recall", "retry", "delete".
    property var menuActions: []
    property bool nameTappable: false

    signal copyRequested()
    signal recallRequested()
    signal retryRequested()
    signal deleteRequested()
    signal nameTapped()

    readonly property real sideMargin: 16
    readonly property real maxBodyWidth: Math.max(120, (width - 2 * sideMargin - 36 - 10) * 0.72)
    readonly property color nameColor: isBot ? Theme.green : (isMine ? Theme.accent : Theme.muted)
    readonly property color bodyColor: isMine ? Theme.accent : Theme.card
    readonly property bool hasImages: imageUrls !== undefined && imageUrls !== null && imageUrls.length > 0
    readonly property bool waiting: isMine && unsent && delivery === "sending"
    readonly property bool failed: isMine && delivery === "failed"

    // Exposed for tests and the pane.
    readonly property alias body: body
    readonly property alias nameLine: nameLine
    readonly property alias avatarItem: avatar
    // The open right-click menu, or null.
    property Menu actionMenu: null

    // Right click or long press at (x, y) of the body: the actions the pane offers for this
    // message. The menu opens there, never at wherever the system's cursor was last seen (a
    // long press has none), and is kept inside the window.
    function openActionMenu(x: real, y: real): Menu {
        if (menuActions.length === 0)
            return null
        if (actionMenu === null)
            actionMenu = menuComponent.createObject(body) as Menu
        const menu = actionMenu
        // Its size before it opens: the items are laid out now.
        const items = menu.contentItem as ListView
        if (items)
            items.forceLayout()
        const window = bubble.Window.window
        const pointer = body.mapToItem(null, x, y)
        let at = Qt.point(x, y)
        if (window && bubble.rules) {
            const place = bubble.rules.menuPosition(pointer.x, pointer.y, menu.implicitWidth, menu.implicitHeight,
                                                   window.width, window.height)
            at = body.mapFromItem(null, place.x, place.y)
        }
        menu.popup(body, at.x, at.y)
        return menu
    }

    // Room for the time label above the message.
    readonly property real labelSpace: timeLabel.visible ? timeLabel.height + 12 : 0
    implicitHeight: labelSpace + (recalled ? recallLine.height : row.height)
    height: implicitHeight

    Text {
        id: timeLabel
        objectName: "timeLabel"
        visible: bubble.timeShown
        anchors.horizontalCenter: parent.horizontalCenter
        text: bubble.timeText
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: 11
    }

    Text {
        id: recallLine
        objectName: "recallLine"
        visible: bubble.recalled
        y: bubble.labelSpace
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, bubble.width - 2 * bubble.sideMargin)
        horizontalAlignment: Text.AlignHCenter
        text: bubble.recallText
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        color: Theme.muted
        font.pixelSize: 12
    }

    Row {
        id: row
        visible: !bubble.recalled
        y: bubble.labelSpace
        anchors.left: bubble.isMine ? undefined : parent.left
        anchors.right: bubble.isMine ? parent.right : undefined
        anchors.leftMargin: bubble.sideMargin
        anchors.rightMargin: bubble.sideMargin
        layoutDirection: bubble.isMine ? Qt.RightToLeft : Qt.LeftToRight
        spacing: 10

        AvatarWidget {
            id: avatar
            objectName: "bubbleAvatar"
            radius: 18
            // Keeps its room, so the run's bodies line up.
            opacity: bubble.continued ? 0 : 1
            name: bubble.displayName
            avatarUrl: bubble.fromAvatar

            // The picture, like the name, tells who wrote.
            MouseArea {
                objectName: "avatarTapArea"
                anchors.fill: parent
                enabled: bubble.nameTappable && !bubble.continued
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: bubble.nameTapped()
            }
        }

        ColumnLayout {
            id: column
            spacing: 4

            Item {
                id: nameLine
                objectName: "nameLine"
                visible: !bubble.continued
                Layout.alignment: bubble.isMine ? Qt.AlignRight : Qt.AlignLeft
                implicitWidth: nameRow.implicitWidth
                implicitHeight: nameRow.implicitHeight

                Row {
                    id: nameRow
                    spacing: 4

                    Text {
                        id: nameText
                        objectName: "senderName"
                        text: bubble.displayName
                        textFormat: Text.PlainText
                        color: bubble.nameColor
                        font.pixelSize: 11
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, bubble.maxBodyWidth - (botMark.visible ? botMark.width + 4 : 0))
                    }
                    Text {
                        id: botMark
                        objectName: "botMark"
                        visible: bubble.isBot
                        text: "🤖"
                        font.pixelSize: 11
                    }
                }

                MouseArea {
                    objectName: "nameTapArea"
                    anchors.fill: parent
                    enabled: bubble.nameTappable
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: bubble.nameTapped()
                }
            }

            Row {
                id: bodyRow
                Layout.alignment: bubble.isMine ? Qt.AlignRight : Qt.AlignLeft
                layoutDirection: bubble.isMine ? Qt.RightToLeft : Qt.LeftToRight
                spacing: 6

                Rectangle {
                    id: body
                    objectName: "bubbleBody"
                    // Faded while it waits to go.
                    opacity: bubble.waiting ? 0.7 : 1
                    implicitWidth: Math.max(24, bodyColumn.width + 24)
                    implicitHeight: Math.max(20, bodyColumn.height + 20)
                    radius: 10
                    color: bubble.bodyColor

                    Column {
                        id: bodyColumn
                        x: 12
                        y: 10
                        spacing: 6

                        // Plain text with colour emoji; it sizes itself from maximumWidth alone.
                        MessageText {
                            id: contentText
                            objectName: "bubbleContent"
                            visible: bubble.content !== ""
                            maximumWidth: bubble.maxBodyWidth - 24
                            text: bubble.content
                            color: bubble.isMine ? "white" : Theme.text
                            pixelSize: 14
                            lineHeight: 1.4
                        }

                        Flow {
                            id: imageFlow
                            objectName: "bubbleImages"
                            visible: bubble.hasImages
                            width: Math.min(bubble.maxBodyWidth - 24, Math.max(160, (bubble.hasImages ? bubble.imageUrls.length : 0) * 166 - 6))
                            spacing: 6

                            Repeater {
                                model: bubble.hasImages ? bubble.imageUrls : []
                                delegate: Item {
                                    id: picture
                                    required property string modelData
                                    objectName: "bubbleImage"
                                    width: 160
                                    height: 160

                                    HalcyraNetworkImage {
                                        objectName: "bubbleImageView"
                                        anchors.fill: parent
                                        url: picture.modelData
                                        fit: Image.PreserveAspectCrop
                                        shape: "rect"
                                        radius: 6
                                        clip: true
                                    }
                                    // Rounds the picture's corners by painting them in the body colour.
                                    Canvas {
                                        anchors.fill: parent
                                        property color cornerColor: bubble.bodyColor
                                        onCornerColorChanged: requestPaint()
                                        onPaint: {
                                            var ctx = getContext("2d")
                                            ctx.reset()
                                            ctx.fillStyle = cornerColor
                                            ctx.fillRule = Qt.OddEvenFill
                                            ctx.beginPath()
                                            ctx.rect(0, 0, width, height)
                                            ctx.roundedRect(0, 0, width, height, 6, 6)
                                            ctx.fill()
                                        }
                                    }
                                }
                            }
                        }
                    }

                    MouseArea {
                        id: bodyArea
                        objectName: "bodyArea"
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        onPressAndHold: function(mouse) {
                            if (mouse.button === Qt.LeftButton)
                                bubble.openActionMenu(mouse.x, mouse.y)
                        }
                        onClicked: function(mouse) {
                            if (mouse.button === Qt.RightButton)
                                bubble.openActionMenu(mouse.x, mouse.y)
                        }
                    }

                    // Made on the first right-click only: most bubbles never need one.
                    Component {
                        id: menuComponent
                        Menu {
                            objectName: "bubbleMenu"
                            onClosed: {
                                bubble.actionMenu = null
                                destroy()
                            }
                            MenuItem {
                                objectName: "copyItem"
                                text: "复制"
                                visible: bubble.menuActions.indexOf("copy") >= 0
                                // Not `visible`: that is false until the menu opens, and the
                                // menu's size is needed before.
                                height: bubble.menuActions.indexOf("copy") >= 0 ? implicitHeight : 0
                                onTriggered: bubble.copyRequested()
                            }
                            MenuItem {
                                objectName: "recallItem"
                                text: "撤回"
                                visible: bubble.menuActions.indexOf("recall") >= 0
                                height: bubble.menuActions.indexOf("recall") >= 0 ? implicitHeight : 0
                                onTriggered: bubble.recallRequested()
                            }
                            MenuItem {
                                objectName: "retryItem"
                                text: "重新发送"
                                visible: bubble.menuActions.indexOf("retry") >= 0
                                height: bubble.menuActions.indexOf("retry") >= 0 ? implicitHeight : 0
                                onTriggered: bubble.retryRequested()
                            }
                            MenuItem {
                                objectName: "deleteItem"
                                text: "删除"
                                visible: bubble.menuActions.indexOf("delete") >= 0
                                height: bubble.menuActions.indexOf("delete") >= 0 ? implicitHeight : 0
                                onTriggered: bubble.deleteRequested()
                            }
                        }
                    }
                }

                // One's own: how far it got, at the foot of the body.
                Item {
                    id: markBox
                    visible: bubble.isMine
                    width: 14
                    height: body.height

                    // On its way, or waiting for its turn or the link: a small grey clock.
                    Item {
                        id: sendingMark
                        objectName: "sendingMark"
                        visible: bubble.isMine && bubble.delivery === "sending"
                        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 2 }
                        width: 12
                        height: 12
                        Rectangle {
                            anchors.fill: parent
                            radius: width / 2
                            color: "transparent"
                            border.width: 1
                            border.color: Theme.muted
                        }
                        Rectangle { x: 5.5; y: 2.5; width: 1; height: 4; color: Theme.muted }
                        Rectangle { x: 5.5; y: 5.5; width: 3; height: 1; color: Theme.muted }
                    }
                    // The server has it (its own copy, or the echo of this one).
                    Text {
                        id: confirmedMark
                        objectName: "confirmedMark"
                        visible: bubble.isMine && bubble.delivery === "sent"
                        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom }
                        text: "✓"
                        color: Theme.muted
                        font.pixelSize: 11
                    }
                    // Refused or never confirmed: red; a tap offers 重新发送 and 删除.
                    Rectangle {
                        id: failedMark
                        objectName: "failedMark"
                        visible: bubble.failed
                        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 1 }
                        width: 14
                        height: 14
                        radius: 7
                        color: Theme.red
                        Text {
                            anchors.centerIn: parent
                            text: "!"
                            color: "white"
                            font.pixelSize: 10
                            font.bold: true
                        }
                        TapHandler {
                            onTapped: {
                                const at = failedMark.mapToItem(body, failedMark.width / 2, failedMark.height / 2)
                                bubble.openActionMenu(at.x, at.y)
                            }
                        }
                    }
                }
            }

            // Waiting: said in grey; while the link is down, hovering says it goes once it is back.
            Text {
                id: unsentMark
                objectName: "unsentMark"
                visible: bubble.waiting
                Layout.alignment: Qt.AlignRight
                text: "等待发送"
                color: Theme.muted
                font.pixelSize: 10

                HoverHandler { id: unsentHover }
                ToolTip {
                    objectName: "unsentTip"
                    visible: unsentHover.hovered && !bubble.linkReady
                    delay: 300
                    text: "连接恢复后将自动发送"
                }
            }
            // Refused: the server's reason, in red, under the body.
            Text {
                id: failureText
                objectName: "failureText"
                visible: bubble.failed && bubble.failure !== ""
                Layout.alignment: Qt.AlignRight
                Layout.maximumWidth: bubble.maxBodyWidth
                text: bubble.failure
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignRight
                color: Theme.red
                font.pixelSize: 11
            }
        }
    }
}
