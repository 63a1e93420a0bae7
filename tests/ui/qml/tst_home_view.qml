import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The home screen on the real components with a real store.
TestCase {
    id: testCase
    name: "HomeView"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component { id: homeComponent; HomeView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function test_railSelection() {
        AppState.tabIndex = 0
        var home = createTemporaryObject(homeComponent, testCase)
        waitForRendering(home)
        var pages = ["messagesPage", "contactsPage", "discoverPage", "profilePage"]
        // Only the page on screen is made at first; the others are made when first shown.
        verify(find(home, "messagesPage").page !== null)
        for (var n = 1; n < pages.length; ++n)
            compare(find(home, pages[n]).page, null, pages[n] + " made before it was shown")
        var instances = [find(home, "messagesPage").page, null, null, null]
        var order = [2, 1, 3, 3, 0]
        for (var k = 0; k < order.length; ++k) {
            var index = order[k]
            mouseClick(find(home, "navItem" + index))
            compare(AppState.tabIndex, index)
            compare(find(home, "pageArea").currentIndex, index)
            for (var i = 0; i < pages.length; ++i) {
                compare(find(home, pages[i]).visible, i === index, pages[i] + " with " + index)
                compare(find(home, "navItem" + i).selected, i === index)
            }
            verify(find(home, pages[index]).page !== null, pages[index] + " not made when shown")
            if (instances[index] === null)
                instances[index] = find(home, pages[index]).page
        }
        // Hidden pages are kept, not rebuilt: the same page objects after every switch.
        for (var j = 0; j < pages.length; ++j)
            verify(find(home, pages[j]).page === instances[j], pages[j] + " was rebuilt")
        // The store's own page change moves the rail too.
        AppState.tabIndex = 1
        verify(find(home, "navItem1").selected)
        verify(find(home, "contactsPage").visible)
    }

    // The rail avatar shows the user's name whenever a user record is known (even one without an
    // id), and "?" only without one.
    function test_railAvatar() {
        TestStore.signInAs('{"username":"李四"}')
        var home = createTemporaryObject(homeComponent, testCase)
        var avatar = find(home, "railAvatar")
        compare(avatar.name, "李四")
        compare(findChild(avatar, "avatarLetter").text, "李")
        TestStore.signOut()
        compare(avatar.name, "?")
        compare(findChild(avatar, "avatarLetter").text, "?")
        TestStore.signIn("王五")
        compare(findChild(avatar, "avatarLetter").text, "王")
    }

    function send(event) { verify(ChatTest.inject(JSON.stringify(event)), JSON.stringify(event)) }

    // What waits for the user's answer shows on the rail: friend requests on 联系人; join
    // applications to the user's own groups on 消息 (with the unread messages) and on the group's row.
    function test_railBadges() {
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }))
        send({ type: "hello", self: { id: "me", username: "Me" }, features: ["read-marks"],
               groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me"] },
                        { id: "g2", name: "读书会", owner: "p", members: ["p", "me"] }],
               pendingRequests: [], groupApplyRequests: [] })
        AppState.tabIndex = 0
        var home = createTemporaryObject(homeComponent, testCase)
        waitForRendering(home)
        var messages = find(home, "navItem0"), contacts = find(home, "navItem1")
        verify(!find(messages, "navBadge").visible)
        verify(!find(contacts, "navBadge").visible)

        send({ type: "friend-request", request: { id: "r1", fromName: "A" } })
        send({ type: "friend-request", request: { id: "r2", fromName: "B" } })
        verify(find(contacts, "navBadge").visible)
        compare(find(contacts, "navBadgeText").text, "2")
        verify(!find(messages, "navBadge").visible)

        tryVerify(function() { return findChild(home, "session_group_g1") !== null })
        var row = find(home, "session_group_g1")
        verify(!find(row, "applicationsPill").visible)
        send({ type: "group-apply-request", apply: { id: "a1", gid: "g1", from: "u1", status: "pending" } })
        send({ type: "group-apply-request", apply: { id: "a2", gid: "g2", from: "u2", status: "pending" } })
        verify(find(messages, "navBadge").visible)
        compare(find(messages, "navBadgeText").text, "1")
        verify(find(row, "applicationsPill").visible)
        compare(find(row, "applicationsText").text, "申请 1")
        // Someone else's group shows none.
        verify(!find(find(home, "session_group_g2"), "applicationsPill").visible)
        // Unread messages add up with them.
        send({ type: "group", id: "q1", from: "p", fromName: "P", gid: "g2", content: "x", time: 1700000000000 })
        compare(find(messages, "navBadgeText").text, "2")

        // Answered (here or elsewhere), and the requests accepted: the counts go.
        send({ type: "group-apply-handled", rid: "a1" })
        verify(!find(row, "applicationsPill").visible)
        compare(find(messages, "navBadgeText").text, "1")
        send({ type: "request-respond", ok: true, action: "accept", fromName: "A" })
        compare(find(contacts, "navBadgeText").text, "1")
        send({ type: "request-respond", ok: true, action: "reject", fromName: "B" })
        verify(!find(contacts, "navBadge").visible)
    }

    function test_reconnectNotice() {
        TestStore.signIn("alice")
        var home = createTemporaryObject(homeComponent, testCase)
        var notice = find(home, "reconnectNotice")
        var pages = find(home, "pageArea")
        TestStore.setLinkUp(false)
        verify(notice.visible)
        // A strip above the pages, which move down: it covers none of their controls.
        compare(pages.y, notice.y + notice.height)
        verify(notice.height > 0)
        TestStore.setLinkUp(true)
        verify(!notice.visible)
        compare(pages.y, 0)
        TestStore.setLinkUp(false)
        verify(notice.visible)
    }
}
