import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// Unread counts on the real window: the session rows' badges, the rail's total, the window title,
// and muting a room from its row's menu. Server events go through the store's own dispatcher.
TestCase {
    id: testCase
    name: "Unread"
    when: windowShown

    Component { id: windowComponent; AppWindow { width: 1040; height: 700 } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function send(event) { verify(ChatTest.inject(JSON.stringify(event)), JSON.stringify(event)) }

    function msg(type, id, from, extra) {
        var m = { type: type, id: id, from: from, fromName: from.toUpperCase(), content: "hi " + id,
                  time: 1700000000000 }
        for (var k in extra) m[k] = extra[k]
        return m
    }

    function menuItem(menu, name) {
        for (var i = 0; i < menu.count; ++i)
            if (menu.itemAt(i).objectName === name)
                return menu.itemAt(i)
        verify(false, "no menu item " + name)
        return null
    }

    function badgeOf(window, kind, id) {
        return find(find(window.contentItem, "session_" + kind + "_" + id), "unreadBadge")
    }

    function test_badgesTotalAndTitle() {
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }))
        send({ type: "hello", self: { id: "me", username: "Me" }, features: ["read-marks"],
               friends: [{ id: "f1", username: "alice" }, { id: "f2", username: "bob" }],
               groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"] }],
               globalMsgs: [], dmRooms: {}, groupMsgs: {} })
        var window = createTemporaryObject(windowComponent, testCase)
        waitForRendering(window.contentItem)
        tryVerify(function() { return findChild(window.contentItem, "session_dm_f1") !== null })
        compare(window.title, "Halcyra")
        verify(!badgeOf(window, "dm", "f1").visible)
        verify(!find(window.contentItem, "navBadge").visible)

        send(msg("dm", "d1", "f1", { to: "me" }))
        send(msg("dm", "d2", "f1", { to: "me" }))
        send(msg("group", "q1", "f2", { gid: "g1" }))
        send(msg("dm", "d3", "me", { to: "f2" }))  // own: no count
        var dmBadge = badgeOf(window, "dm", "f1")
        verify(dmBadge.visible)
        compare(find(dmBadge, "unreadText").text, "2")
        compare(dmBadge.color, Theme.red)
        compare(find(badgeOf(window, "group", "g1"), "unreadText").text, "1")
        verify(!badgeOf(window, "dm", "f2").visible)
        compare(find(window.contentItem, "navBadgeText").text, "3")
        compare(window.title, "(3) Halcyra")

        // 免打扰 from the row's menu: its badge turns grey and leaves the total.
        var group = find(window.contentItem, "session_group_g1")
        mouseClick(group, 20, 20, Qt.RightButton)
        var menu = find(window.contentItem, "messagesView").sessionMenu
        tryVerify(function() { return menu.opened })
        var item = menuItem(menu, "muteItem")
        compare(item.text, "免打扰")
        mouseClick(item)
        verify(AppState.isMuted("group", "g1"))
        compare(badgeOf(window, "group", "g1").color, Theme.divider)
        compare(find(window.contentItem, "navBadgeText").text, "2")
        compare(window.title, "(2) Halcyra")
        tryVerify(function() { return !menu.visible })
        mouseClick(group, 20, 20, Qt.RightButton)
        tryVerify(function() { return menu.opened })
        compare(item.text, "取消免打扰")
        menu.close()
        tryVerify(function() { return !menu.visible })

        // The window forwards its focus; reading the room clears its count.
        window.requestActivate()
        tryVerify(function() { return window.active })
        verify(AppState.windowActive)
        mouseClick(find(window.contentItem, "session_dm_f1"))
        compare(AppState.currentRoomId, "f1")
        verify(!badgeOf(window, "dm", "f1").visible)
        verify(!find(window.contentItem, "navBadge").visible)
        compare(window.title, "Halcyra")
        AppState.setMuted("group", "g1", false)
        compare(window.title, "(1) Halcyra")
    }

    function cleanup() {
        AppState.setPinned("dm", "f2", false)
        AppState.setMuted("group", "g1", false)
    }

    // The row menu: 置顶 moves the room up to the pinned rooms (after the hall) and shades it;
    // 标为已读 clears the count without opening the room; on the keyboard the list takes the focus
    // with Tab, arrows choose a row, the menu key opens its menu and Enter opens its room.
    function test_rowMenu() {
        send({ type: "kicked" })  // a fresh session: no counts left from before
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }))
        send({ type: "hello", self: { id: "me", username: "Me" }, features: ["read-marks"],
               friends: [{ id: "f1", username: "alice" }, { id: "f2", username: "bob" }],
               groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"] }],
               globalMsgs: [], dmRooms: {}, groupMsgs: {} })
        var window = createTemporaryObject(windowComponent, testCase)
        window.requestActivate()
        tryVerify(function() { return window.active })
        tryVerify(function() { return findChild(window.contentItem, "session_group_g1") !== null })
        send(msg("dm", "d1", "f1", { to: "me", time: 1700000001000 }))
        send(msg("dm", "d2", "f1", { to: "me", time: 1700000002000 }))
        send(msg("group", "q1", "f1", { gid: "g1", time: 1700000003000 }))
        function row(kind, id) { return find(window.contentItem, "session_" + kind + "_" + id) }
        // 公共大厅, 周末爬山, alice, bob.
        tryCompare(row("group", "g1"), "index", 1)
        compare(row("dm", "f2").index, 3)
        var menu = find(window.contentItem, "messagesView").sessionMenu

        mouseClick(row("dm", "f2"), 20, 20, Qt.RightButton)
        tryVerify(function() { return menu.opened })
        compare(menuItem(menu, "pinItem").text, "置顶")
        verify(!menuItem(menu, "readItem").enabled)  // nothing unread
        mouseClick(menuItem(menu, "pinItem"))
        verify(AppState.isPinned("dm", "f2"))
        tryCompare(row("dm", "f2"), "index", 1)
        verify(row("dm", "f2").pinned)
        compare(row("dm", "f2").color, Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.05))
        tryVerify(function() { return !menu.visible })
        // A newer message elsewhere stays below the pinned room.
        send(msg("dm", "d3", "f1", { to: "me", time: 1700000009000 }))
        tryCompare(row("dm", "f1"), "index", 2)
        compare(row("dm", "f2").index, 1)
        mouseClick(row("dm", "f2"), 20, 20, Qt.RightButton)
        tryVerify(function() { return menu.opened })
        compare(menuItem(menu, "pinItem").text, "取消置顶")
        menu.close()
        tryVerify(function() { return !menu.visible })

        // 标为已读: the badge goes, the room stays closed.
        compare(find(badgeOf(window, "dm", "f1"), "unreadText").text, "3")
        mouseClick(row("dm", "f1"), 20, 20, Qt.RightButton)
        tryVerify(function() { return menu.opened })
        verify(menuItem(menu, "readItem").enabled)
        compare(menuItem(menu, "readItem").text, "标为已读")
        mouseClick(menuItem(menu, "readItem"))
        verify(!badgeOf(window, "dm", "f1").visible)
        compare(AppState.unreadCount("dm", "f1"), 0)
        verify(!AppState.hasCurrentRoom)
        compare(find(window.contentItem, "navBadgeText").text, "1")  // the group's
        tryVerify(function() { return !menu.visible })

        // The hall's menu has no 置顶: it always leads.
        mouseClick(row("global", ""), 20, 20, Qt.RightButton)
        tryVerify(function() { return menu.opened })
        verify(!menuItem(menu, "pinItem").visible)
        menu.close()
        tryVerify(function() { return !menu.visible })

        // From the keyboard.
        var list = find(window.contentItem, "sessionList")
        list.forceActiveFocus()
        list.currentIndex = 0
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 2)
        verify(find(row("dm", "f1"), "keyboardFrame").visible)
        keyClick(Qt.Key_Down)
        compare(list.currentItem, row("group", "g1"))
        keyClick(Qt.Key_Menu)
        tryVerify(function() { return menu.opened })
        compare(menu.kind, "group")
        compare(menu.roomId, "g1")
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !menu.visible })
        keyClick(Qt.Key_Return)
        compare(AppState.currentRoomId, "g1")
        tryVerify(function() { return find(window.contentItem, "messageInput").activeFocus })
    }
}
