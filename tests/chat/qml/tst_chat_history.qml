import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// Older messages in the chat pane, on the real components with a real store on a real link:
// reaching the top asks for the page before the oldest message, a spinner shows while it comes,
// the rows come in above without moving what the user looks at, and the last page ends the asking.
TestCase {
    id: testCase
    name: "ChatHistory"
    width: 700
    height: 500
    visible: true
    when: windowShown

    Component {
        id: paneComponent
        ChatView {
            anchors.fill: parent
            roomType: AppState.currentRoomType
            roomId: AppState.currentRoomId
            roomTitle: AppState.currentRoomTitle
        }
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

    function ids(from, to) {
        let out = []
        for (let i = from; i <= to; ++i)
            out.push("m" + String(i).padStart(4, "0"))
        return out
    }

    function messages(list) {
        return list.map(function(id, i) {
            return { id: id, from: i % 4 === 0 ? "me" : "u" + (i % 3), fromName: "用户", gid: "g1",
                     content: "消息 " + id + (i % 5 === 0 ? "，写得长一些，好让这个气泡占两行或更多的行数" : ""),
                     time: 1700000000000 + i * 240000 }
        })
    }

    function start(features) {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        var hello = { type: "hello", self: { id: "me", username: "Me" }, features: features,
                      groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "u1", "u2"] }],
                      groupMsgs: { g1: messages(ids(100, 159)) } }
        verify(TestServers.linkUp(JSON.stringify(hello)))
        TestServers.clearCommands()
        AppState.openRoom("group", "g1", "周末爬山")
        var pane = createTemporaryObject(paneComponent, testCase)
        waitForRendering(pane)
        tryVerify(function() { return pane.chatState.atEnd && !pane._placing && !pane.scrolling && !pane._scrollPending })
        return pane
    }

    function page(before, list, more) {
        return JSON.stringify({ type: "history", room: { type: "group", id: "g1" }, before: before,
                                messages: messages(list), more: more })
    }

    // The row at the top of the list and how far above the list's top it begins.
    function topPlace(list) {
        var row = list.indexAt(1, list.contentY + 1)
        var item = list.itemAtIndex(row)
        return { row: row, offset: list.contentY - item.y }
    }

    function test_pagesComeInAboveWithoutAJump() {
        var pane = start(["client-ids", "history"])
        var list = pane.messageList
        var spinner = find(pane, "olderSpinner")
        // Opened at its newest message: nothing asked yet.
        compare(TestServers.commandsOf("history").length, 0)
        verify(!spinner.visible)

        // Up to the top by hand: the page before the oldest message is asked for, once.
        list.positionViewAtBeginning()
        list.contentY = list.originY + 30
        list.contentY = list.originY
        waitCommands("history", 1)
        var cmd = TestServers.commandsOf("history")[0]
        compare(cmd.room.type, "group")
        compare(cmd.room.id, "g1")
        compare(cmd.before, "m0100")
        compare(cmd.limit, 50)
        verify(spinner.visible)
        list.contentY = list.originY + 10
        list.contentY = list.originY
        compare(TestServers.commandsOf("history").length, 1)

        // The user looks at a row a little below the top while the page comes.
        list.contentY = list.originY + 150
        var before = topPlace(list)
        var shownId = list.itemAtIndex(before.row).messageId
        verify(TestServers.push(page("m0100", ids(50, 99), true)))
        tryVerify(function() { return !spinner.visible && list.count === 110 && !pane._placing })
        // Same row, same place on screen; the rows above it are the page.
        var after = topPlace(list)
        compare(list.itemAtIndex(after.row).messageId, shownId)
        compare(after.row, before.row + 50)
        fuzzyCompare(after.offset, before.offset, 1)
        compare(TestServers.commandsOf("history").length, 1)  // not at the top any more

        // The last page: asked for from the top again, then no more asking and no spinner.
        list.positionViewAtBeginning()
        list.contentY = list.originY + 30
        list.contentY = list.originY
        waitCommands("history", 2)
        compare(TestServers.commandsOf("history")[1].before, "m0050")
        verify(TestServers.push(page("m0050", ids(1, 49), false)))
        tryVerify(function() { return list.count === 159 && !pane._placing })
        verify(!pane.chatState.hasOlder)
        list.positionViewAtBeginning()
        list.contentY = list.originY + 30
        list.contentY = list.originY
        verify(!spinner.visible)
        compare(TestServers.commandsOf("history").length, 2)
        compare(list.itemAtIndex(0).messageId, "m0001")
    }

    // A refusal: a toast with the server's text, the spinner gone, and the top asks again.
    function test_refusal() {
        var pane = start(["client-ids", "history"])
        var list = pane.messageList
        list.positionViewAtBeginning()
        list.contentY = list.originY + 30
        list.contentY = list.originY
        waitCommands("history", 1)
        verify(TestServers.push(JSON.stringify({ type: "error", error: "你不是该群成员" })))
        tryCompare(AppState, "toast", "你不是该群成员")
        verify(!find(pane, "olderSpinner").visible)
        list.contentY = list.originY + 30
        list.contentY = list.originY
        waitCommands("history", 2)
    }

    // A server without older messages: the top of the list asks for nothing.
    function test_withoutHistory() {
        var pane = start(["client-ids"])
        var list = pane.messageList
        list.positionViewAtBeginning()
        list.contentY = list.originY + 30
        list.contentY = list.originY
        verify(!find(pane, "olderSpinner").visible)
        verify(!pane.chatState.hasOlder)
        // A marker command sent now arrives behind anything the pane could have sent.
        verify(AppState.groupRename("g1", "标记"))
        waitCommands("group-rename", 1)
        compare(TestServers.commandsOf("history").length, 0)
    }
}
