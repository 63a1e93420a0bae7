pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Halcyra

// The friend-request card: the count header, then one row per pending request with 接受 and 拒绝,
// then the requests this user sent, each marked 待验证 until answered. An answered request leaves
// once the server confirms the answer.
Rectangle {
    id: card
    objectName: "requestsCard"
    required property ContactsViewState viewState

    radius: 12
    color: Theme.card
    clip: true
    // From the count, not the list: the list's height comes from this one.
    readonly property int rowHeight: 40
    readonly property real sentHeight: card.viewState.sentCount > 0 ? card.viewState.sentCount * card.rowHeight + 5 : 0
    implicitHeight: header.height + 28 + (card.viewState.requestCount === 0 ? noRequests.implicitHeight + 12
                                                                            : card.viewState.requestCount * card.rowHeight + 4)
                    + card.sentHeight

    // A text button in one colour.
    component TextAction: Button {
        id: action
        property color tint: Theme.text
        flat: true
        implicitHeight: 32
        leftPadding: 10
        rightPadding: 10
        topInset: 0
        bottomInset: 0
        contentItem: Text {
            text: action.text
            color: action.tint
            font.pixelSize: 13
            font.weight: Font.Medium
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    component RequestRow: Item {
        id: row
        required property int index
        required property string requestId
        required property string fromName

        objectName: "request_" + requestId
        width: ListView.view ? ListView.view.width : 268
        height: card.rowHeight

        Text {
            objectName: "requestName"
            anchors { left: parent.left; right: accept.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            text: row.fromName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.text
            font.pixelSize: 13
        }
        TextAction {
            id: accept
            objectName: "acceptButton"
            anchors { right: reject.left; verticalCenter: parent.verticalCenter }
            text: "接受"
            tint: Theme.green
            onClicked: card.viewState.accept(row.requestId)
        }
        TextAction {
            id: reject
            objectName: "rejectButton"
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            text: "拒绝"
            tint: Theme.red
            onClicked: card.viewState.reject(row.requestId)
        }
    }

    // A request this user sent: the name and 待验证.
    component SentRow: Item {
        id: sent
        required property string name
        objectName: "sent_" + name
        width: parent ? parent.width : 268
        height: card.rowHeight

        Text {
            objectName: "sentName"
            anchors { left: parent.left; right: pending.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            text: sent.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.text
            font.pixelSize: 13
        }
        Text {
            id: pending
            objectName: "sentState"
            anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
            text: "待验证"
            color: Theme.amber
            font.pixelSize: 13
        }
    }

    Text {
        id: header
        objectName: "requestsHeader"
        anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 16 }
        text: card.viewState.requestsHeader
        color: Theme.text
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }

    Text {
        id: noRequests
        objectName: "noRequests"
        visible: card.viewState.requestCount === 0
        anchors { left: parent.left; leftMargin: 16; top: header.bottom; topMargin: 12 }
        text: "暂无申请"
        color: Theme.muted
        font.pixelSize: 13
    }

    ListView {
        id: requestList
        objectName: "requestList"
        visible: card.viewState.requestCount > 0
        anchors { left: parent.left; leftMargin: 16; right: parent.right; rightMargin: 8; top: header.bottom; topMargin: 8 }
        // Scrolls when the card has less room than its rows; the sent ones below keep theirs.
        height: visible ? Math.max(0, Math.min(contentHeight, card.height - y - sentList.height - 8)) : 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        model: AppModels.friendRequests
        delegate: RequestRow {}
        ScrollBar.vertical: ScrollBar {}
    }

    // Below the requests to this user, the ones this user sent.
    Column {
        id: sentList
        objectName: "sentList"
        visible: card.viewState.sentCount > 0
        anchors {
            left: parent.left; leftMargin: 16; right: parent.right; rightMargin: 8
            top: requestList.visible ? requestList.bottom : noRequests.bottom
            topMargin: 4
        }
        height: visible ? implicitHeight : 0
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.divider
        }
        Repeater {
            model: card.viewState.sentRequests
            delegate: SentRow {}
        }
    }
}
