import QtQuick
import QtQuick.Layouts
import Halcyra

// The home screen: the navigation rail, the four pages (all alive, one shown) and the reconnecting
// notice (the toast is the window's). Its start-up step connects the real-time link once, after
// its first frame. Only the shown page holds the keyboard focus: each page is a focus scope of its
// own, so a hidden page keeps what had the focus in it for its return but gets no key meanwhile.
// Its keys move between rooms from any page: Ctrl+K the quick switcher, Alt+Up / Alt+Down the
// previous / next room of the session list, Alt+Shift+Down the next unread one; a room opened so
// has its input focused.
FocusScope {
    id: home
    objectName: "homeView"
    focus: true

    readonly property alias quickSwitcher: quickSwitcher

    function _focusChat() {
        const page = messagesFrame.page as MessagesView
        if (page)
            page.focusChatInput()
    }

    QuickSwitcher {
        id: quickSwitcher
        onRoomOpened: home._focusChat()
    }

    // Not under a page pushed over the home screen, nor while the switcher has the keys.
    readonly property bool _roomKeys: home.visible && !quickSwitcher.visible
    Shortcut {
        sequence: "Ctrl+K"
        enabled: home._roomKeys
        onActivated: quickSwitcher.open()
    }
    Shortcut {
        sequence: "Alt+Up"
        enabled: home._roomKeys
        onActivated: if (quickSwitcher.switcherState.openAdjacent(-1)) home._focusChat()
    }
    Shortcut {
        sequence: "Alt+Down"
        enabled: home._roomKeys
        onActivated: if (quickSwitcher.switcherState.openAdjacent(1)) home._focusChat()
    }
    Shortcut {
        sequence: "Alt+Shift+Down"
        enabled: home._roomKeys
        onActivated: if (quickSwitcher.switcherState.openNextUnread()) home._focusChat()
    }

    // Whether the start-up step has run for this home screen.
    property bool _started: false

    function _startUp() {
        if (_started)
            return
        _started = true
        AppState.connectIfNeeded()
    }

    Connections {
        target: home.Window.window
        enabled: !home._started
        function onFrameSwapped() { home._startUp() }
    }

    // One item of the rail; a click selects its page.
    component NavItem: Item {
        id: item
        property string icon
        property string label
        property int index
        // A count shown on the icon (none at 0).
        property int badge: 0
        readonly property bool selected: AppState.tabIndex === index
        readonly property color tint: selected ? Theme.accent : Theme.muted
        objectName: "navItem" + index
        width: 72
        height: 64

        Column {
            anchors.centerIn: parent
            spacing: 4
            NavIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 24
                height: 24
                kind: item.icon
                color: item.tint

                Rectangle {
                    objectName: "navBadge"
                    visible: item.badge > 0
                    anchors { left: parent.right; leftMargin: -8; bottom: parent.top; bottomMargin: -8 }
                    width: Math.max(height, navBadgeText.implicitWidth + 8)
                    height: 16
                    radius: 8
                    color: Theme.red
                    Text {
                        id: navBadgeText
                        objectName: "navBadgeText"
                        anchors.centerIn: parent
                        text: item.badge > 99 ? "99+" : String(item.badge)
                        color: "white"
                        font.pixelSize: 10
                        font.bold: true
                    }
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: item.label
                color: item.tint
                font.pixelSize: 12
                font.bold: item.selected
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                if (AppState.tabIndex !== item.index)
                    AppState.tabIndex = item.index
            }
        }
    }

    // A page's frame: the page is made the first time its tab is shown and then kept, so what it
    // holds survives tab switches, and pages never opened cost nothing. Shown, it takes the focus
    // from the page before (which StackLayout only hides).
    component PageFrame: FocusScope {
        id: frame
        property int pageIndex
        property url source
        // The page, once made.
        readonly property QtObject page: loader.item
        readonly property bool shown: AppState.tabIndex === pageIndex
        function _show() {
            loader.active = true
            frame.forceActiveFocus()
        }
        onShownChanged: if (shown) _show()
        Component.onCompleted: if (shown) _show()

        Loader {
            id: loader
            anchors.fill: parent
            focus: true
            active: false  // set once, never cleared
            source: frame.source
        }
    }

    Rectangle {
        id: rail
        objectName: "navRail"
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: 72
        color: Theme.card

        Column {
            anchors { top: parent.top; topMargin: 20; horizontalCenter: parent.horizontalCenter }
            spacing: 12

            AvatarWidget {
                objectName: "railAvatar"
                anchors.horizontalCenter: parent.horizontalCenter
                radius: 22
                name: AppState.hasUser ? AppState.userName : "?"
                avatarUrl: AppState.userAvatar
            }
            Item { width: 1; height: 8 }
            // Unread messages and, for an owner, join applications waiting; friend requests waiting.
            NavItem {
                icon: "chat"; label: "消息"; index: HomeTab.Messages
                badge: AppState.totalUnread + AppState.pendingApplications
            }
            NavItem { icon: "people"; label: "联系人"; index: HomeTab.Contacts; badge: AppState.friendRequestCount }
            NavItem { icon: "explore"; label: "发现"; index: HomeTab.Discover }
            NavItem { icon: "person"; label: "我的"; index: HomeTab.Profile }
        }
    }

    // A strip above the pages while the link is down: it moves them down rather than covering
    // any of their controls. Before the run's first hello (a start shows what the cache kept) the
    // link is connecting, not lost.
    Rectangle {
        id: reconnecting
        objectName: "reconnectNotice"
        visible: !AppState.wsConnected && AppState.loggedIn
        anchors { left: rail.right; right: parent.right; top: parent.top }
        height: visible ? 28 : 0
        readonly property bool connecting: !AppState.everConnected
        color: connecting ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.85)
                          : Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.9)

        Text {
            objectName: "reconnectText"
            anchors.centerIn: parent
            text: reconnecting.connecting ? "正在连接…" : "正在重连…"
            color: "white"
            font.pixelSize: 12
        }
    }

    StackLayout {
        id: pages
        objectName: "pageArea"
        anchors { left: rail.right; right: parent.right; top: reconnecting.bottom; bottom: parent.bottom }
        currentIndex: AppState.tabIndex

        // Each page in a frame of its own, so the pages keep their own names.
        PageFrame { id: messagesFrame; objectName: "messagesPage"; pageIndex: HomeTab.Messages; source: "../messages/MessagesView.qml" }
        PageFrame { objectName: "contactsPage"; pageIndex: HomeTab.Contacts; source: "../contacts/ContactsView.qml" }
        PageFrame { objectName: "discoverPage"; pageIndex: HomeTab.Discover; source: "../discover/DiscoverView.qml" }
        PageFrame { objectName: "profilePage"; pageIndex: HomeTab.Profile; source: "../profile/ProfileView.qml" }
    }
}
