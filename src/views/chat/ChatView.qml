pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The chat pane of one room: title bar, the messages (newest at the bottom) and the input, which
// grows to about six lines and then scrolls. Its rules live in ChatViewState; this file binds and
// forwards input. One pane serves every room opened after it was made; each room keeps its own
// draft (text and caret) as the room or the page changes; a room opens at its newest message.
Rectangle {
    id: pane
    objectName: "chatView"
    color: Theme.page

    property string roomType: ""
    property string roomId: ""
    property string roomTitle: ""

    // Sent when the group settings button opens the page (tests outside the window see this).
    signal groupSettingsRequested(var group)

    readonly property alias chatState: chatState
    readonly property alias messageList: messageList
    readonly property alias input: input
    readonly property alias sendButton: sendButton

    // The animated scroll to the end is under way.
    readonly property bool scrolling: scrollAnimation.running
    // Set once the first frame is on screen.
    property bool _shown: false

    ChatViewState {
        id: chatState
        store: AppState
        roomType: pane.roomType
        roomId: pane.roomId
        roomTitle: pane.roomTitle
        onEndRequested: function(animated) {
            if (animated)
                pane._scrollAfterNextFrame()
            else
                pane._placeLater(-1, 0)
        }
        onPlaceAboutToChange: {
            const row = messageList.indexAt(1, messageList.contentY + 1)
            const item = row >= 0 ? messageList.itemAtIndex(row) : null
            chatState.rememberPlace(row, item ? messageList.contentY - item.y : 0)
        }
        onPlaceRequested: function(row, offset) { pane._placeLater(row, offset) }
        onDraftRestored: function(text, caret) { pane._showDraft(text, caret) }
    }

    function _showDraft(text: string, caret: int) {
        input.text = text
        input.cursorPosition = Math.max(0, Math.min(caret, input.length))
    }
    Component.onCompleted: {
        _showDraft(chatState.draftText(), chatState.draftCaret())
        _focusInput()
    }

    // A jump asked by the state, made at the next turn of the event loop once the list has taken
    // its change; until then the list's own moves say nothing about where the user is.
    property bool _placing: false
    property int _placeRow: -1
    property real _placeOffset: 0
    function _placeLater(row, offset) {
        scrollAnimation.stop()
        _placing = true
        _placeRow = row
        _placeOffset = offset
        placeLater.start()
    }
    function _place() {
        messageList.forceLayout()
        if (_placeRow < 0 || _placeRow >= messageList.count) {
            messageList.positionViewAtEnd()
        } else {
            messageList.positionViewAtIndex(_placeRow, ListView.Beginning)
            messageList.contentY = Math.min(messageList.contentY + _placeOffset, _endY())
        }
        _placing = false
        chatState.atEnd = messageList.contentY >= _endY() - 4
        _loadOlderAtTop()
    }

    // At the top of the list (or with a list shorter than the pane) the page before it is fetched.
    function _loadOlderAtTop() {
        if (_placing || scrollAnimation.running || !chatState.hasOlder || chatState.loadingOlder)
            return
        if (messageList.count > 0 && messageList.contentY - messageList.originY <= 48)
            chatState.loadOlder()
    }

    // A recall is asked once more in a modal, as the group's destructive actions are.
    property string _recallId: ""
    property bool _recallMine: false
    function _confirmRecall(messageId: string, isMine: bool) {
        _recallId = messageId
        _recallMine = isMine
        recallDialog.open()
    }

    function _send() {
        if (!chatState.send(input.text))
            return  // only white space, or too long: the field keeps the text
        input.clear()
        _scrollAfterNextFrame()
    }

    // Enter sends; Shift+Enter and Ctrl+Enter break the line.
    function _inputKey(event: var) {
        const action = chatState.keyAction(event.key, event.modifiers, input.preeditText !== "")
        if (action === "send") {
            event.accepted = true
            _send()
        } else if (action === "newline") {
            event.accepted = true
            input.insert(input.cursorPosition, "\n")
        }
    }

    function _endY() {
        return Math.max(messageList.originY, messageList.originY + messageList.contentHeight - messageList.height)
    }

    function _scrollToBottom() {
        // Rows added in this turn of the event loop are laid out first, so the end is known.
        messageList.forceLayout()
        if (messageList.count === 0)
            return
        scrollAnimation.stop()
        scrollAnimation.from = messageList.contentY
        scrollAnimation.to = _endY()
        scrollAnimation.start()
    }

    function _scrollAfterNextFrame() {
        _scrollPending = true
        if (!pane.Window.window)
            pane._runPendingScrollLater()
    }
    property bool _scrollPending: false
    function _runPendingScrollLater() {
        if (!pendingScrollLater.running)
            pendingScrollLater.start()
    }
    function _runPendingScroll() {
        if (!_scrollPending)
            return
        _scrollPending = false
        _scrollToBottom()
    }

    // The page of the room's group, pushed over the home screen; the stored group, or a
    // placeholder made from the room.
    function _openGroupSettings() {
        const group = chatState.groupForSettings()
        const window = pane.ApplicationWindow.window as AppWindow
        if (window)
            window.stack.push(Qt.resolvedUrl("../groups/GroupSettingsView.qml"), { group: group })
        pane.groupSettingsRequested(group)
    }

    // Opening a room, from wherever, puts the keys in its input.
    function _focusInput() {
        if (AppState.hasCurrentRoom && AppState.tabIndex === HomeTab.Messages)
            input.forceActiveFocus()
    }
    Connections {
        target: AppState
        function onHomeShown() { pane._focusInput() }
    }

    Connections {
        target: pane.Window.window
        function onFrameSwapped() {
            if (!pane._shown) {
                pane._shown = true
                pane._scrollPending = true
            }
            if (pane._scrollPending)
                pane._runPendingScrollLater()
        }
    }

    // Both run once at the next turn of the event loop, after the rows of this turn are laid out.
    Timer {
        id: placeLater
        interval: 0
        onTriggered: pane._place()
    }
    Timer {
        id: pendingScrollLater
        interval: 0
        onTriggered: pane._runPendingScroll()
    }

    NumberAnimation {
        id: scrollAnimation
        target: messageList
        property: "contentY"
        duration: 200
        easing.type: Easing.OutCubic
        // Heights of rows not yet built are estimates; land exactly on the end.
        onFinished: {
            messageList.positionViewAtEnd()
            chatState.atEnd = true
        }
    }

    // Title bar.
    Rectangle {
        id: titleBar
        objectName: "chatTitleBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 56
        color: Theme.card

        RowLayout {
            anchors { fill: parent; leftMargin: 20; rightMargin: 12 }
            spacing: 10

            Text {
                objectName: "chatTitle"
                Layout.maximumWidth: titleBar.width * 0.6
                text: pane.roomTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: 16
                font.bold: true
            }
            // The peer of a direct conversation: a dot and 在线 / 离线.
            Row {
                objectName: "peerPresence"
                visible: chatState.peerPresence !== ""
                spacing: 5
                Rectangle {
                    objectName: "peerPresenceDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8
                    height: 8
                    radius: 4
                    color: chatState.peerOnline ? Theme.green : Theme.muted
                }
                Text {
                    objectName: "peerPresenceText"
                    text: chatState.peerPresence
                    color: Theme.muted
                    font.pixelSize: 12
                }
            }
            Text {
                objectName: "onlineCount"
                visible: pane.roomType === "global"
                text: "在线 " + AppState.onlineCount
                color: Theme.muted
                font.pixelSize: 12
            }
            Item { Layout.fillWidth: true }

            Item {
                id: announcementIcon
                objectName: "announcementIcon"
                visible: AppState.announcement !== ""
                implicitWidth: 32
                implicitHeight: 32

                ChatIcon {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    kind: "megaphone"
                    color: Theme.amber
                }
                // Shown while hovered, or pinned by a tap or long press. Input changes only the
                // pin, so the hover binding of `visible` stays in force.
                property bool pinned: false
                HoverHandler { id: announcementHover }
                TapHandler {
                    onLongPressed: announcementIcon.pinned = true
                    onTapped: announcementIcon.pinned = !announcementIcon.pinned
                }
                ToolTip {
                    id: announcementTip
                    objectName: "announcementTip"
                    visible: announcementHover.hovered || announcementIcon.pinned
                    // Closed by a press elsewhere: the pin goes with it.
                    onClosed: announcementIcon.pinned = false
                    delay: 300
                    // The announcement is server text: plain, never rich.
                    contentItem: Text {
                        objectName: "announcementText"
                        text: AppState.announcement
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.text
                        font.pixelSize: 13
                    }
                    width: Math.min(implicitWidth, 360)
                }
            }

            // The header's buttons leave the keys in the input when pressed (Tab still reaches them).
            Button {
                objectName: "addFriendButton"
                visible: chatState.stranger
                text: "加好友"
                flat: true
                focusPolicy: Qt.TabFocus
                onClicked: chatState.addFriend()
            }

            ToolButton {
                id: settingsButton
                objectName: "groupSettingsButton"
                visible: pane.roomType === "group"
                focusPolicy: Qt.TabFocus
                implicitWidth: 40
                implicitHeight: 40
                contentItem: Item {
                    ChatIcon {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        kind: "settings"
                        color: Theme.muted
                    }
                }
                ToolTip.visible: hovered
                ToolTip.delay: 300
                ToolTip.text: "群设置"
                onClicked: pane._openGroupSettings()

                // Join applications waiting for this owner.
                Rectangle {
                    objectName: "applicationBadge"
                    visible: chatState.applicationCount > 0
                    anchors { right: parent.right; top: parent.top; rightMargin: 2; topMargin: 2 }
                    width: Math.max(16, badgeText.implicitWidth + 8)
                    height: 16
                    radius: 8
                    color: Theme.red

                    Text {
                        id: badgeText
                        objectName: "applicationBadgeText"
                        anchors.centerIn: parent
                        text: chatState.applicationCount > 99 ? "99+" : String(chatState.applicationCount)
                        color: "white"
                        font.pixelSize: 10
                        font.bold: true
                    }
                }
            }
        }
    }

    // The hall's current announcement, one line under the title; a click shows all of it.
    Rectangle {
        id: announcementBar
        objectName: "announcementBar"
        property bool expanded: false
        visible: chatState.announcementBarShown
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom }
        height: visible ? barText.height + 16 : 0
        color: Qt.rgba(Theme.amber.r, Theme.amber.g, Theme.amber.b, 0.14)

        ChatIcon {
            id: barIcon
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            width: 16
            height: 16
            kind: "megaphone"
            color: Theme.amber
        }
        Text {
            id: barText
            objectName: "announcementBarText"
            anchors { left: barIcon.right; leftMargin: 8; right: dismissButton.left; rightMargin: 8; top: parent.top; topMargin: 8 }
            text: AppState.announcement
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 13
            maximumLineCount: announcementBar.expanded ? 12 : 1
            wrapMode: announcementBar.expanded ? Text.Wrap : Text.NoWrap
            elide: Text.ElideRight
        }
        MouseArea {
            objectName: "announcementBarArea"
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: dismissButton.left }
            cursorShape: Qt.PointingHandCursor
            onClicked: announcementBar.expanded = !announcementBar.expanded
        }
        ToolButton {
            id: dismissButton
            objectName: "announcementDismiss"
            anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
            implicitWidth: 32
            implicitHeight: 32
            text: "✕"
            font.pixelSize: 12
            onClicked: {
                announcementBar.expanded = false
                chatState.dismissAnnouncement()
            }
        }
    }

    // Messages.
    Item {
        id: messageArea
        anchors { left: parent.left; right: parent.right; top: announcementBar.bottom; bottom: inputRow.top }

        Text {
            objectName: "noMessages"
            visible: chatState.messages.count === 0
            anchors.centerIn: parent
            text: "暂无消息"
            color: Theme.muted
            font.pixelSize: 14
        }

        ChatMessageList {
            id: messageList
            objectName: "messageList"
            anchors.fill: parent
            model: chatState.messages

            delegate: MessageBubble {
                id: delegateBubble
                required property int index
                width: ListView.view.width
                timeText: timeShown ? chatState.timeLabel(time) : ""
                recallText: recalled ? chatState.recallLine(isMine, displayName) : ""
                linkReady: AppState.linkReady
                rules: chatState
                imageUrls: chatState.imageUrls(images)
                menuActions: chatState.menuActions(isMine, delivery, recalled)
                nameTappable: !isMine
                onCopyRequested: chatState.copy(content)
                onRecallRequested: pane._confirmRecall(messageId, isMine)
                onRetryRequested: chatState.retry(messageId)
                onDeleteRequested: chatState.discard(messageId)
                onNameTapped: if (!isMine) userCard.show(from, displayName, fromAvatar, delegateBubble.nameLine)
            }

            // The user takes over from an animated scroll.
            onMovementStarted: scrollAnimation.stop()
            // Only the user moves the list away from its end.
            onContentYChanged: {
                if (!scrollAnimation.running && !pane._placing) {
                    chatState.atEnd = contentY >= pane._endY() - 4
                    pane._loadOlderAtTop()
                }
            }
            onHeightChanged: if (chatState.atEnd && !pane._placing) positionViewAtEnd()
        }

        // Older messages on their way.
        Rectangle {
            objectName: "olderSpinner"
            visible: chatState.loadingOlder
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 8 }
            width: 28
            height: 28
            radius: 14
            color: Theme.card

            Spinner {
                anchors.centerIn: parent
                width: 16
                height: 16
                color: Theme.muted
            }
        }

        // Jumps to the newest message when some arrived below the view.
        Rectangle {
            id: unseenPill
            objectName: "unseenPill"
            visible: chatState.unseenCount > 0
            anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 12 }
            width: unseenText.implicitWidth + 32
            height: 32
            radius: 16
            color: Theme.accent

            Text {
                id: unseenText
                objectName: "unseenText"
                anchors.centerIn: parent
                text: chatState.unseenText + "  ↓"
                color: "white"
                font.pixelSize: 13
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: pane._scrollToBottom()
            }
        }

    }

    // Input row: the field grows with its lines up to six, then scrolls inside.
    FontMetrics {
        id: inputMetrics
        font: input.font
    }
    Rectangle {
        id: inputRow
        objectName: "inputRow"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: inputScroll.Layout.preferredHeight + 24
        color: Theme.card

        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 16; topMargin: 12; bottomMargin: 12 }
            spacing: 10

            Text {
                objectName: "lengthCounter"
                visible: text !== ""
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 12
                text: chatState.counterText(input.text)
                color: chatState.overLimit(input.text) ? Theme.red : Theme.muted
                font.pixelSize: 12
            }

            ScrollView {
                id: inputScroll
                objectName: "inputScroll"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                // One line at least (as tall as the button), six lines at most.
                readonly property real maxHeight: Math.ceil(inputMetrics.lineSpacing * 6) + input.topPadding + input.bottomPadding
                Layout.preferredHeight: Math.max(40, Math.min(input.implicitHeight, maxHeight))
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                background: Rectangle {
                    color: Theme.page
                    radius: 10
                }

                TextArea {
                    id: input
                    objectName: "messageInput"
                    placeholderText: "输入消息..."
                    placeholderTextColor: Theme.muted
                    color: Theme.text
                    font.pixelSize: 14
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 10
                    bottomPadding: 10
                    background: null
                    // Tab leaves the field (to the send button) rather than typing a tab.
                    KeyNavigation.tab: sendButton
                    KeyNavigation.priority: KeyNavigation.BeforeItem
                    Keys.onPressed: event => pane._inputKey(event)
                    onTextChanged: chatState.keepDraft(text, cursorPosition)
                    onCursorPositionChanged: chatState.keepDraft(text, cursorPosition)
                }
            }

            Button {
                id: sendButton
                objectName: "sendButton"
                Layout.alignment: Qt.AlignBottom
                Layout.preferredHeight: 40
                // Pressed, it leaves the keys in the input for the next message.
                focusPolicy: Qt.TabFocus
                implicitWidth: 76
                text: "发送"
                padding: 0
                topInset: 0
                bottomInset: 0
                background: Rectangle {
                    color: sendButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                    radius: 10
                }
                contentItem: Text {
                    text: sendButton.text
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: pane._send()
            }
        }
    }

    // A sender's name or picture: who they are, and the ways to them.
    UserCard { id: userCard }

    FormDialog {
        id: recallDialog
        objectName: "recallDialog"
        title: "撤回消息"
        confirmLabel: "撤回"
        confirmColor: Theme.red
        onConfirmed: {
            chatState.recall(pane._recallId, pane._recallMine)
            recallDialog.close()
        }
        Text {
            width: parent.width
            text: "确定撤回这条消息吗？"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: 14
        }
    }
}
