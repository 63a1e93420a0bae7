pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Halcyra

// The discover page: the moments entry, the user's groups (a tap opens the conversation) and the
// live group search (申请加入 on a group not joined yet, 已申请 while an application waits for the
// owner, 已加入 on one joined). Built once; the search text and the results stay across page
// switches. Rules live in DiscoverViewState; lists come from AppModels.
Rectangle {
    id: page
    objectName: "discoverView"
    color: Theme.page

    readonly property DiscoverViewState viewState: discoverState
    readonly property alias searchField: searchField

    // Asked when 进入 is pressed outside the application window (tests).
    signal momentsRequested()

    function _openMoments() {
        const window = page.ApplicationWindow.window as AppWindow
        // By address: the stack makes (and later destroys) the page in a context of its own.
        if (window)
            window.stack.push(Qt.resolvedUrl("../moments/MomentsView.qml"))
        page.momentsRequested()
    }

    DiscoverViewState {
        id: discoverState
        store: AppState
    }

    component GroupRow: Rectangle {
        id: row
        required property int index
        required property string groupId
        required property string name
        required property string avatar
        required property string subtitle

        objectName: "group_" + groupId
        width: ListView.view ? ListView.view.width : 300
        height: 60
        color: hover.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"

        HoverHandler { id: hover }

        AvatarWidget {
            id: picture
            objectName: "groupAvatar"
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            radius: 20
            name: row.name
            avatarUrl: row.avatar
        }
        Column {
            anchors {
                left: picture.right; leftMargin: 12
                right: parent.right; rightMargin: 16
                verticalCenter: parent.verticalCenter
            }
            spacing: 3
            Text {
                objectName: "groupName"
                width: parent.width
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
                font.pixelSize: 14
            }
            Text {
                objectName: "groupSubtitle"
                text: row.subtitle
                color: Theme.muted
                font.pixelSize: 12
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: page.viewState.openGroup(row.groupId, row.name)
        }
    }

    component ResultRow: Item {
        id: result
        required property int index
        required property string groupId
        required property string name
        required property string subtitle
        required property bool joined
        // An application the server confirmed and the owner has not answered yet.
        required property bool applied

        objectName: "result_" + groupId
        width: ListView.view ? ListView.view.width : 320
        height: 56

        SocialIcon {
            id: groupIcon
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            width: 22
            height: 22
            kind: "group"
            color: Theme.amber
        }
        Column {
            anchors {
                left: groupIcon.right; leftMargin: 12
                right: applyButton.left; rightMargin: 8
                verticalCenter: parent.verticalCenter
            }
            spacing: 3
            Text {
                objectName: "resultName"
                width: parent.width
                text: result.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
                font.pixelSize: 14
            }
            Text {
                objectName: "resultSubtitle"
                width: parent.width
                text: result.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.muted
                font.pixelSize: 12
            }
        }
        Button {
            id: applyButton
            objectName: "applyButton"
            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
            flat: true
            implicitHeight: 32
            leftPadding: 10
            rightPadding: 10
            topInset: 0
            bottomInset: 0
            // A group the user is in, or is waiting to hear from, has nothing to apply for.
            enabled: !result.joined && !result.applied
            text: result.joined ? "已加入" : result.applied ? "已申请" : "申请加入"
            contentItem: Text {
                text: applyButton.text
                color: applyButton.enabled ? Theme.green : Theme.muted
                font.pixelSize: 13
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: page.viewState.apply(result.groupId)
        }
    }

    Text {
        id: title
        anchors { left: parent.left; leftMargin: 24; top: parent.top; topMargin: 20 }
        text: "发现"
        color: Theme.text
        font.pixelSize: 18
        font.bold: true
    }

    // Left column: the moments entry and the groups.
    Rectangle {
        id: momentsEntry
        objectName: "momentsEntry"
        anchors { left: parent.left; leftMargin: 24; right: searchPanel.left; rightMargin: 16; top: title.bottom; topMargin: 16 }
        height: 60
        radius: 12
        color: Theme.card

        SocialIcon {
            id: cameraIcon
            anchors { left: parent.left; leftMargin: 18; verticalCenter: parent.verticalCenter }
            width: 24
            height: 24
            kind: "camera"
            color: Theme.green
        }
        Text {
            anchors { left: cameraIcon.right; leftMargin: 12; verticalCenter: parent.verticalCenter }
            text: "朋友圈"
            color: Theme.text
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Button {
            id: enterButton
            objectName: "enterMoments"
            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
            flat: true
            implicitHeight: 36
            topInset: 0
            bottomInset: 0
            text: "进入"
            contentItem: Text {
                text: enterButton.text
                color: Theme.accent
                font.pixelSize: 14
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: page._openMoments()
        }
    }

    Rectangle {
        id: groupsPanel
        objectName: "groupsPanel"
        anchors {
            left: momentsEntry.left; right: momentsEntry.right
            top: momentsEntry.bottom; topMargin: 16
            bottom: parent.bottom; bottomMargin: 24
        }
        radius: 12
        color: Theme.card
        clip: true

        Text {
            id: groupsHeader
            objectName: "groupsHeader"
            anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 14 }
            text: discoverState.groupsHeader
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Rectangle {
            id: groupsDivider
            anchors { left: parent.left; right: parent.right; top: groupsHeader.bottom; topMargin: 12 }
            height: 1
            color: Theme.divider
        }
        Item {
            anchors { left: parent.left; right: parent.right; top: groupsDivider.bottom; bottom: parent.bottom }

            Text {
                objectName: "noGroups"
                visible: discoverState.groupCount === 0
                anchors.centerIn: parent
                text: "暂无群聊"
                color: Theme.muted
                font.pixelSize: 13
            }
            ListView {
                id: groupList
                objectName: "groupList"
                anchors.fill: parent
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                visible: discoverState.groupCount > 0
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: AppModels.groups
                delegate: GroupRow {}
                ScrollBar.vertical: ScrollBar {}
            }
        }
    }

    // Right: the group search.
    Rectangle {
        id: searchPanel
        objectName: "searchPanel"
        anchors { right: parent.right; rightMargin: 24; top: momentsEntry.top; bottom: parent.bottom; bottomMargin: 24 }
        width: 360
        radius: 12
        color: Theme.card
        clip: true

        Text {
            id: searchHeader
            anchors { left: parent.left; leftMargin: 16; top: parent.top; topMargin: 14 }
            text: "搜索群聊"
            color: Theme.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        TextField {
            id: searchField
            objectName: "searchField"
            anchors { left: parent.left; right: parent.right; top: searchHeader.bottom; margins: 16; topMargin: 12 }
            implicitHeight: 40
            placeholderText: "输入群名关键词"
            placeholderTextColor: Theme.muted
            color: Theme.text
            font.pixelSize: 14
            leftPadding: 40
            rightPadding: 12
            topPadding: 0
            bottomPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            background: Rectangle {
                color: Theme.page
                radius: 8
                SocialIcon {
                    anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
                    width: 18
                    height: 18
                    kind: "search"
                    color: Theme.muted
                }
            }
            // Every change, as typed: each character, a deletion, a paste or a cut.
            onTextChanged: discoverState.search(text)
        }

        Item {
            id: resultsArea
            objectName: "resultsArea"
            anchors { left: parent.left; right: parent.right; top: searchField.bottom; topMargin: 8; bottom: parent.bottom; bottomMargin: 8 }

            Spinner {
                objectName: "searchSpinner"
                anchors.centerIn: parent
                visible: AppState.searching
                width: 24
                height: 24
                lineWidth: 2.5
                color: Theme.muted
            }
            ListView {
                id: resultList
                objectName: "resultList"
                anchors.fill: parent
                visible: !AppState.searching
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: AppModels.searchResults
                delegate: ResultRow {}
                ScrollBar.vertical: ScrollBar {}
            }
            Text {
                objectName: "noResults"
                anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 24 }
                visible: discoverState.noResults
                text: "没有找到相关群聊"
                color: Theme.muted
                font.pixelSize: 13
            }
        }
    }
}
