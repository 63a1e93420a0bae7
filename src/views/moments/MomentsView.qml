pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// The moments feed, a full page over the home screen: title bar with the back arrow, the
// composer, and the feed newest first (AppModels.moments). Every moments event changes only the
// cards that differ, so the reader's place stays. Rules live in MomentsViewState.
Rectangle {
    id: page
    objectName: "momentsView"
    color: Theme.page
    focus: true

    readonly property MomentsViewState viewState: momentsState
    readonly property alias composer: composer
    readonly property alias feed: feed
    readonly property alias commentDialog: commentDialog
    readonly property alias deleteDialog: deleteDialog

    function close() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    function _post() {
        // The field empties at once; the toast tells how the post went.
        if (momentsState.post(composer.text))
            composer.clear()
    }

    function _showCommentDialog(momentId: string) {
        commentDialog.momentId = momentId
        commentDialog.open()
    }

    function _confirmDelete(momentId: string) {
        deleteDialog.momentId = momentId
        deleteDialog.open()
    }

    Keys.onEscapePressed: page.close()
    Keys.onBackPressed: page.close()

    MomentsViewState {
        id: momentsState
        store: AppState
        // A failed post, back into an empty composer.
        onTextRestored: (text) => { composer.text = text }
    }

    Rectangle {
        id: titleBar
        objectName: "momentsTitleBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 56
        color: Theme.card

        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
            implicitWidth: 40
            implicitHeight: 40
            contentItem: Item {
                SocialIcon {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    kind: "back"
                    color: Theme.text
                }
            }
            ToolTip.visible: hovered
            ToolTip.delay: 400
            ToolTip.text: "返回"
            onClicked: page.close()
        }
        Text {
            anchors { left: backButton.right; leftMargin: 8; verticalCenter: parent.verticalCenter }
            text: "朋友圈"
            color: Theme.text
            font.pixelSize: 17
            font.bold: true
        }
    }

    Rectangle {
        id: composerRow
        objectName: "composerRow"
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; topMargin: 1 }
        height: 68
        color: Theme.card

        RowLayout {
            anchors { fill: parent; leftMargin: 16; rightMargin: 16; topMargin: 14; bottomMargin: 14 }
            spacing: 10

            TextField {
                id: composer
                objectName: "composer"
                Layout.fillWidth: true
                Layout.fillHeight: true
                placeholderText: "分享新鲜事..."
                placeholderTextColor: Theme.muted
                color: Theme.text
                font.pixelSize: 14
                leftPadding: 18
                rightPadding: 18
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                background: Rectangle {
                    color: Theme.page
                    radius: height / 2
                }
                // Enter does nothing here: only 发布 posts.
                onTextChanged: momentsState.composerText = text
            }
            Button {
                id: postButton
                objectName: "postButton"
                Layout.fillHeight: true
                implicitWidth: 76
                text: "发布"
                padding: 0
                topInset: 0
                bottomInset: 0
                background: Rectangle {
                    color: postButton.down ? Qt.darker(Theme.green, 1.15) : Theme.green
                    radius: height / 2
                }
                contentItem: Text {
                    text: postButton.text
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: page._post()
            }
        }
    }

    Item {
        id: feedArea
        anchors { left: parent.left; right: parent.right; top: composerRow.bottom; bottom: parent.bottom }

        Text {
            objectName: "noMoments"
            visible: momentsState.momentCount === 0
            anchors.centerIn: parent
            text: "还没有朋友圈，快来发布第一条吧"
            color: Theme.muted
            font.pixelSize: 14
        }

        ListView {
            id: feed
            objectName: "momentFeed"
            anchors.fill: parent
            visible: momentsState.momentCount > 0
            clip: true
            spacing: 12
            topMargin: 16
            bottomMargin: 16
            boundsBehavior: Flickable.StopAtBounds
            model: AppModels.moments
            ScrollBar.vertical: ScrollBar {}

            delegate: MomentCard {
                // A readable column, centred on wide windows.
                x: Math.max(16, (ListView.view.width - width) / 2)
                width: Math.min(ListView.view.width - 32, 680)
                viewState: momentsState
                onCommentRequested: (momentId) => page._showCommentDialog(momentId)
                onDeleteRequested: (momentId) => page._confirmDelete(momentId)
                onAuthorTapped: (userId, name, avatar, item) => userCard.show(userId, name, avatar, item)
            }
        }
    }

    // An author's name or picture: who they are, and the ways to them.
    UserCard { id: userCard }

    FormDialog {
        id: commentDialog
        objectName: "commentDialog"
        property string momentId: ""
        readonly property alias field: commentField

        title: "评论"
        confirmLabel: "发送"
        cancelObjectName: "commentCancel"
        confirmObjectName: "commentSend"

        // Sent only when something is left after trimming; the dialog closes either way, unless
        // the link is down (then the text stays for another try).
        function _send() {
            if (momentsState.comment(commentDialog.momentId, commentField.text))
                commentDialog.close()
        }
        // A fresh field every time, with the keyboard focus.
        onAboutToShow: commentField.clear()
        onOpened: commentField.forceActiveFocus()
        onConfirmed: commentDialog._send()

        TextField {
            id: commentField
            objectName: "commentField"
            width: parent ? parent.width : 300
            placeholderText: "输入评论"
            placeholderTextColor: Theme.muted
            color: Theme.text
            font.pixelSize: 14
            onAccepted: commentDialog._send()
        }
    }

    // Deleting a moment asks first: it cannot be undone.
    FormDialog {
        id: deleteDialog
        objectName: "deleteMomentDialog"
        property string momentId: ""
        title: "删除动态"
        confirmLabel: "删除"
        confirmColor: Theme.red
        onConfirmed: {
            momentsState.remove(deleteDialog.momentId)
            deleteDialog.close()
        }
        Text {
            objectName: "deleteMomentMessage"
            width: parent ? parent.width : 300
            text: "确定删除这条动态吗？删除后无法恢复。"
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: 14
        }
    }
}
