import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The owner's join applications on the group settings page and their count on the chat pane's
// settings button, on the real components with a real store on a real link.
TestCase {
    id: testCase
    name: "GroupApplications"
    width: 800
    height: 700
    visible: true
    when: windowShown

    Component { id: pageComponent; GroupSettingsView { anchors.fill: parent } }
    Component {
        id: paneComponent
        ChatView {
            anchors.fill: parent
            roomType: AppState.currentRoomType
            roomId: AppState.currentRoomId
            roomTitle: AppState.currentRoomTitle
        }
    }

    function hello(features) {
        return JSON.stringify({
            type: "hello", self: { id: "me", username: "Me" }, features: features,
            groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me"] },
                     { id: "g2", name: "读书会", owner: "f1", members: ["f1", "me"] }],
            groupApplyRequests: [
                { id: "a1", gid: "g1", from: "u1", fromName: "<b>阿一</b>", time: 1700000000000, status: "pending" },
                { id: "a2", gid: "g1", from: "u2", fromName: "阿二", time: 1700000060000, status: "pending" },
                { id: "a3", gid: "g2", from: "u3", fromName: "阿三", time: 1700000000000, status: "pending" }]
        })
    }

    function start(features) {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        verify(TestServers.linkUp(hello(features)))
        TestServers.clearCommands()
    }

    // Waits until exactly `n` commands of this type have arrived.
    function waitCommands(type, n) {
        tryVerify(function() { return TestServers.commandsOf(type).length === n }, 5000,
                  n + " " + type + " commands (got " + TestServers.commandsOf(type).length + ")")
    }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function makePage(gid) {
        var page = createTemporaryObject(pageComponent, testCase, { group: AppState.groupInfo(gid) })
        waitForRendering(page)
        return page
    }

    function test_answering() {
        start(["client-ids", "apply-respond"])
        var page = makePage("g1")
        verify(find(page, "applicationsCard").visible)
        compare(find(page, "applicationsTitle").text, "入群申请 (2)")
        var a1 = find(page, "application_a1")
        var name = find(a1, "applicantName")
        compare(name.text, "<b>阿一</b>")
        compare(name.textFormat, Text.PlainText)
        verify(find(a1, "applicationTime").text.indexOf("申请加入") === 0)
        var accept = find(a1, "acceptButton")
        verify(accept.visible && accept.enabled)

        mouseClick(accept)
        waitCommands("group-apply-respond", 1)
        compare(TestServers.commandsOf("group-apply-respond")[0].rid, "a1")
        compare(TestServers.commandsOf("group-apply-respond")[0].action, "accept")
        // Under way: the row stays, its buttons off.
        verify(!accept.enabled)
        verify(!find(a1, "rejectButton").enabled)
        compare(find(page, "applicationRepeater").count, 2)

        // Refused: the server's text on the row, the buttons back.
        verify(TestServers.push(JSON.stringify({ type: "error", error: "群成员已满" })))
        tryCompare(find(a1, "applicationFailure"), "text", "群成员已满")
        verify(find(a1, "applicationFailure").visible)
        verify(accept.enabled)

        mouseClick(find(find(page, "application_a2"), "rejectButton"))
        waitCommands("group-apply-respond", 2)
        compare(TestServers.commandsOf("group-apply-respond")[1].action, "reject")
        verify(TestServers.push(JSON.stringify({ type: "group-apply-handled", rid: "a2" })))
        tryCompare(find(page, "applicationRepeater"), "count", 1)
        compare(find(page, "applicationsTitle").text, "入群申请 (1)")
        // Handled elsewhere (another device of the owner): the list empties and the card goes.
        verify(TestServers.push(JSON.stringify({ type: "group-apply-handled", rid: "a1" })))
        tryCompare(find(page, "applicationRepeater"), "count", 0)
        verify(!find(page, "applicationsCard").visible)
    }

    // The count on the settings button of an owner's group; none on a group someone else owns.
    function test_countOnTheSettingsButton() {
        start(["client-ids", "apply-respond"])
        AppState.openRoom("group", "g1", "周末爬山")
        var pane = createTemporaryObject(paneComponent, testCase)
        waitForRendering(pane)
        var badge = find(pane, "applicationBadge")
        verify(badge.visible)
        compare(find(pane, "applicationBadgeText").text, "2")
        verify(TestServers.push(JSON.stringify({ type: "group-apply-request",
            apply: { id: "a9", gid: "g1", from: "u9", fromName: "阿九", time: 1700000000000 } })))
        tryCompare(find(pane, "applicationBadgeText"), "text", "3")
        AppState.openRoom("group", "g2", "读书会")
        verify(!badge.visible)
        // Not owned: no list on its page either.
        var page = makePage("g2")
        verify(!find(page, "applicationsCard").visible)
    }

    // A server that cannot take answers: the applications are listed, without buttons.
    function test_withoutAnswering() {
        start(["client-ids"])
        var page = makePage("g1")
        tryCompare(find(page, "applicationRepeater"), "count", 2)
        var a1 = find(page, "application_a1")
        verify(!find(a1, "acceptButton").visible)
        verify(!find(a1, "rejectButton").visible)
    }
}
