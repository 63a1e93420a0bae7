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
        var item = menu.itemAt(0)
        compare(item.objectName, "muteItem")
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
}
