pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halcyra

// One moment of the feed: author and time, the text, the pictures, the heart and the comment
// control, and the comments. Its roles come from AppModels.moments; actions go to the view state.
Rectangle {
    id: card
    required property MomentsViewState viewState
    required property int index
    required property string momentId
    required property string author
    required property string displayName
    required property string avatarName
    required property string authorAvatar
    required property string text
    required property var images
    required property real time
    required property int likeCount
    required property bool likedByMe
    required property var comments
    required property int commentCount
    required property bool isMine

    // The comment control was pressed.
    signal commentRequested(string momentId)
    // The page asks before the moment goes.
    signal deleteRequested(string momentId)
    // The author's name or picture was pressed (`item`: what was pressed).
    signal authorTapped(string userId, string name, string avatar, Item item)

    objectName: "moment_" + momentId
    // (The page's view state goes first when the page closes; bindings then read nothing.)
    radius: 12
    color: Theme.card
    implicitHeight: content.implicitHeight + 32

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            AvatarWidget {
                id: authorAvatar
                objectName: "momentAvatar"
                radius: 20
                name: card.avatarName
                avatarUrl: card.authorAvatar
                MouseArea {
                    anchors.fill: parent
                    enabled: !card.isMine
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: card.authorTapped(card.author, card.displayName, card.authorAvatar, authorAvatar)
                }
            }
            Column {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    id: authorName
                    objectName: "momentAuthor"
                    width: parent.width
                    text: card.displayName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    MouseArea {
                        objectName: "momentAuthorTap"
                        width: Math.min(parent.width, parent.contentWidth)
                        height: parent.height
                        enabled: !card.isMine
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: card.authorTapped(card.author, card.displayName, card.authorAvatar, authorName)
                    }
                }
                Text {
                    objectName: "momentTime"
                    text: card.viewState ? card.viewState._fmtTime(card.time) : ""
                    color: Theme.muted
                    font.pixelSize: 11
                }
            }
            ToolButton {
                id: deleteButton
                objectName: "deleteMoment"
                visible: card.isMine
                implicitWidth: 36
                implicitHeight: 36
                contentItem: Item {
                    SocialIcon {
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        kind: "delete"
                        color: Theme.muted
                    }
                }
                ToolTip.visible: hovered
                ToolTip.delay: 400
                ToolTip.text: "删除"
                onClicked: card.deleteRequested(card.momentId)
            }
        }

        Text {
            objectName: "momentText"
            visible: card.text !== ""
            Layout.fillWidth: true
            text: card.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.5
            color: Theme.text
            font.pixelSize: 14
        }

        Flow {
            id: pictures
            objectName: "momentPictures"
            visible: pictureRepeater.count > 0
            Layout.fillWidth: true
            spacing: 6

            Repeater {
                id: pictureRepeater
                model: card.viewState ? card.viewState.pictureUrls(card.images) : []
                delegate: Item {
                    id: pictureBox
                    required property string modelData
                    width: 120
                    height: 120

                    HalcyraNetworkImage {
                        objectName: "momentPicture"
                        anchors.fill: parent
                        url: pictureBox.modelData
                        fit: Image.PreserveAspectCrop
                        radius: 6
                    }
                    // Rounds the picture's corners on the card's own colour.
                    Canvas {
                        anchors.fill: parent
                        onPaint: {
                            var ctx = getContext("2d")
                            var r = 6
                            ctx.reset()
                            ctx.fillStyle = card.color
                            ctx.beginPath()
                            ctx.rect(0, 0, width, height)
                            ctx.moveTo(r, 0)
                            ctx.arcTo(0, 0, 0, r, r)
                            ctx.lineTo(0, height - r)
                            ctx.arcTo(0, height, r, height, r)
                            ctx.lineTo(width - r, height)
                            ctx.arcTo(width, height, width, height - r, r)
                            ctx.lineTo(width, r)
                            ctx.arcTo(width, 0, width - r, 0, r)
                            ctx.closePath()
                            ctx.fillRule = Qt.OddEvenFill
                            ctx.fill()
                        }
                    }
                }
            }
        }

        Row {
            spacing: 20

            AbstractButton {
                id: likeControl
                objectName: "likeControl"
                implicitWidth: likeRow.implicitWidth
                implicitHeight: 28
                // The server decides between liking and taking the like back.
                onClicked: card.viewState.like(card.momentId)
                HoverHandler { cursorShape: Qt.PointingHandCursor }

                Row {
                    id: likeRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 5
                    SocialIcon {
                        objectName: "heart"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        kind: card.likedByMe ? "heartFilled" : "heart"
                        color: card.likedByMe ? Theme.red : Theme.muted
                    }
                    Text {
                        objectName: "likeCount"
                        visible: card.likeCount > 0
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.likeCount.toString()
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
            }

            AbstractButton {
                id: commentControl
                objectName: "commentControl"
                implicitWidth: commentRow.implicitWidth
                implicitHeight: 28
                onClicked: card.commentRequested(card.momentId)
                HoverHandler { cursorShape: Qt.PointingHandCursor }

                Row {
                    id: commentRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 5
                    SocialIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        kind: "comment"
                        color: Theme.muted
                    }
                    Text {
                        objectName: "commentCount"
                        visible: card.commentCount > 0
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.commentCount.toString()
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                }
            }
        }

        Column {
            objectName: "momentComments"
            visible: card.commentCount > 0
            Layout.fillWidth: true
            spacing: 4

            Repeater {
                model: card.viewState ? card.viewState.commentLines(card.comments) : []
                delegate: Text {
                    required property string modelData
                    objectName: "commentLine"
                    width: parent ? parent.width : 200
                    // Built and escaped by the view state: only its own colour markup is styled.
                    text: modelData
                    textFormat: Text.StyledText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: 12
                }
            }
        }
    }
}
