import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The messages page on the real components with a real store; server events go through the
// store's own dispatcher.
TestCase {
    id: testCase
    name: "MessagesView"
    width: 1000
    height: 640
    visible: true
    when: windowShown

    Component { id: pageComponent; MessagesView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function send(event) { verify(ChatTest.inject(JSON.stringify(event)), JSON.stringify(event)) }

    function msg(type, id, from, content, extra) {
        var m = { type: type, id: id, from: from, fromName: from === "me" ? "Me" : from.toUpperCase(),
                  content: content, time: 1700000000000 }
        for (var k in extra) m[k] = extra[k]
        return m
    }

    // A fresh session: the kick clears the open room and every list, the hello fills them.
    function start(hello) {
        send({ type: "kicked" })
        var h = { type: "hello", self: { id: "me", username: "Me" }, hallName: "公共大厅",
                  globalMsgs: [], friends: [], groups: [], dmRooms: {}, groupMsgs: {} }
        for (var k in hello) h[k] = hello[k]
        send(h)
        send({ type: "presence", online: [] })
        var page = createTemporaryObject(pageComponent, testCase)
        waitForRendering(page)
        return page
    }

    function world() {
        var dm = {}
        dm[ChatTest.dmKey("me", "f1")] = [msg("dm", "d1", "f1", "你好", { to: "me" }),
                                          msg("dm", "d2", "me", "在吗", { to: "f1" })]
        return {
            globalMsgs: [msg("global", "h1", "me", "早上好"), msg("global", "h2", "u9", "大家好")],
            friends: [{ id: "f1", username: "alice", avatar: "" }, { id: "f2", username: "bob" }],
            groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"], avatar: "" }],
            dmRooms: dm,
            groupMsgs: { "g1": [msg("group", "x1", "me", "", { gid: "g1", images: ["/p/1.png"] })] }
        }
    }

    function entry(page, kind, id) { return find(page, "session_" + kind + "_" + id) }
    function previewOf(e) {
        var p = find(e, "sessionPreview")
        return p.visible ? p.text : ""
    }

    function test_entriesAndPreviews() {
        var page = start(world())
        var list = find(page, "sessionList")
        compare(list.count, 4)
        // The hall, then the rooms by their newest message (a tie keeps friends before groups),
        // rooms without messages last.
        var order = [["global", ""], ["dm", "f1"], ["group", "g1"], ["dm", "f2"]]
        for (var i = 0; i < order.length; ++i) {
            var e = entry(page, order[i][0], order[i][1])
            compare(e.index, i, order[i].join(":"))
        }
        compare(find(entry(page, "global", ""), "sessionTitle").text, "公共大厅")
        compare(find(entry(page, "dm", "f1"), "sessionTitle").text, "alice")
        compare(find(entry(page, "group", "g1"), "sessionTitle").text, "周末爬山")
        // Received: the text alone, after its sender's name where several write; own: "我: "; own
        // without text: "[图片]"; none: no second line.
        compare(previewOf(entry(page, "global", "")), "U9: 大家好")
        compare(previewOf(entry(page, "dm", "f1")), "我: 在吗")
        compare(previewOf(entry(page, "group", "g1")), "我: [图片]")
        compare(previewOf(entry(page, "dm", "f2")), "")
        // The last message's day (local time) when it is older than yesterday; none without one.
        compare(find(entry(page, "dm", "f1"), "sessionTime").text, "11/15")
        verify(!find(entry(page, "dm", "f2"), "sessionTime").visible)
        verify(!find(page, "noSessions").visible)
        // Every entry without a picture shows its kind icon in a slate circle.
        for (var j = 0; j < order.length; ++j) {
            var c = find(entry(page, order[j][0], order[j][1]), "sessionKindCircle")
            verify(c.visible)
            compare(c.color, Theme.divider)
        }
        // Texts from users are never rich.
        compare(find(entry(page, "dm", "f1"), "sessionPreview").textFormat, Text.PlainText)
        compare(find(entry(page, "dm", "f1"), "sessionTitle").textFormat, Text.PlainText)

        // A new message changes its row's preview and moves the row up, past the hall; the others
        // keep their order.
        send(msg("dm", "d3", "f2", "<b>来了</b>", { to: "me" }))
        compare(previewOf(entry(page, "dm", "f2")), "<b>来了</b>")
        tryCompare(entry(page, "dm", "f2"), "index", 1)
        compare(entry(page, "dm", "f1").index, 2)
        compare(entry(page, "group", "g1").index, 3)
        send(msg("group", "x2", "f1", "出发", { gid: "g1" }))
        compare(previewOf(entry(page, "group", "g1")), "F1: 出发")
        tryCompare(entry(page, "group", "g1"), "index", 1)
        compare(list.count, 4)
        // A message of several lines: its first line only (after its sender in the hall); a
        // recalled one: its notice.
        send(msg("global", "h3", "u9", "\n第一行\n第二行\n第三行"))
        compare(previewOf(entry(page, "global", "")), "U9: 第一行")
        send({ type: "recalled", room: "global", id: "h3" })
        compare(previewOf(entry(page, "global", "")), "U9 撤回了一条消息")
        send(msg("dm", "d4", "me", "说错了", { to: "f1" }))
        send({ type: "recalled", room: "dm", id: "d4", to: "f1" })
        compare(previewOf(entry(page, "dm", "f1")), "你撤回了一条消息")
    }

    function test_noSessions() {
        var page = start({})
        var list = find(page, "sessionList")
        compare(list.count, 1)
        verify(find(page, "noSessions").visible)
        compare(find(page, "noSessions").text, "暂无会话")
        verify(find(page, "chooseSession").visible)
        compare(find(page, "chooseSession").text, "选择一个会话开始聊天")
        send({ type: "friend-update", friends: [{ id: "f1", username: "alice" }] })
        compare(list.count, 2)
        // An insert reaches the view's bindings when it lays out its rows (a reset did at once).
        tryVerify(function() { return !find(page, "noSessions").visible })
    }

    function test_onlineDots() {
        var page = start(world())
        function dot(id) { return find(entry(page, "dm", id), "onlineDot").visible }
        verify(!dot("f1") && !dot("f2"))
        send({ type: "presence", online: ["f2", "u9"] })
        verify(!dot("f1") && dot("f2"))
        compare(find(entry(page, "dm", "f2"), "onlineDot").color, Theme.green)
        // Never on the hall or a group.
        verify(!find(entry(page, "global", ""), "onlineDot").visible)
        send({ type: "presence", online: [] })
        verify(!dot("f2"))
    }

    function test_selectionAndPane() {
        var page = start(world())
        function selected() {
            var out = []
            var ids = [["global", ""], ["dm", "f1"], ["dm", "f2"], ["group", "g1"]]
            for (var i = 0; i < ids.length; ++i)
                if (entry(page, ids[i][0], ids[i][1]).selected) out.push(ids[i].join(":"))
            return out.join(",")
        }
        compare(selected(), "")
        verify(!AppState.hasCurrentRoom)

        AppState.tabIndex = 2
        mouseClick(entry(page, "dm", "f1"))
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "f1")
        compare(AppState.currentRoomTitle, "alice")
        compare(AppState.tabIndex, 0)
        compare(selected(), "dm:f1")
        var f1 = entry(page, "dm", "f1")
        compare(f1.color, Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15))
        compare(find(f1, "sessionKindCircle").color, Theme.accent)
        verify(!find(page, "chooseSession").visible)
        var pane = find(page, "chatView")
        compare(find(pane, "chatTitle").text, "alice")

        mouseClick(entry(page, "group", "g1"))
        compare(selected(), "group:g1")
        compare(AppState.currentRoomTitle, "周末爬山")
        // The same pane shows every room.
        compare(find(page, "chatView"), pane)

        mouseClick(entry(page, "global", ""))
        compare(selected(), "global:")
        compare(AppState.currentRoomType, "global")
        compare(AppState.currentRoomId, "")

        // The hall entry follows a rename; the open hall keeps the title it was opened with.
        send({ type: "hall-renamed", hallName: "大广场" })
        compare(find(entry(page, "global", ""), "sessionTitle").text, "大广场")
        compare(find(pane, "chatTitle").text, "公共大厅")

        // A direct conversation with someone who is not a friend highlights nothing.
        AppState.openRoom("dm", "u9", "U9")
        compare(selected(), "")
    }

    // A direct message from someone who is not a friend lists its sender after the groups, named
    // from the message and marked 陌生人; the pane offers 加好友 until they are a friend. A group
    // one is no longer in closes in the pane and leaves the list.
    function test_strangersAndRemovedGroups() {
        var page = start(world())
        var list = find(page, "sessionList")
        send(msg("dm", "s1", "u7", "你好，我是路人", { fromName: "路人甲", to: "me" }))
        compare(list.count, 5)
        tryVerify(function() { return findChild(page, "session_dm_u7") !== null })
        var s = entry(page, "dm", "u7")
        compare(s.index, 1)  // the newest message leads
        verify(find(s, "strangerTag").visible)
        compare(find(s, "strangerTag").children[0].text, "陌生人")
        compare(find(s, "sessionTitle").text, "路人甲")
        compare(previewOf(s), "你好，我是路人")
        verify(!find(entry(page, "dm", "f1"), "strangerTag").visible)

        mouseClick(s)
        compare(AppState.currentRoomId, "u7")
        var pane = find(page, "chatView")
        var add = find(pane, "addFriendButton")
        verify(add.visible)
        compare(add.text, "加好友")
        send({ type: "friend-update", friends: [{ id: "f1", username: "alice" }, { id: "f2", username: "bob" },
                                                { id: "u7", username: "路人甲" }] })
        compare(list.count, 5)
        tryVerify(function() {
            var e = findChild(page, "session_dm_u7")
            return e !== null && e.index === 1 && !findChild(e, "strangerTag").visible
        })
        verify(!find(entry(page, "dm", "u7"), "strangerTag").visible)
        verify(!add.visible)

        mouseClick(entry(page, "group", "g1"))
        compare(AppState.currentRoomId, "g1")
        send({ type: "group-removed", gid: "g1", error: "你已被移出群聊「周末爬山」" })
        verify(!AppState.hasCurrentRoom)
        tryVerify(function() { return findChild(page, "chatView") === null })
        verify(find(page, "chooseSession").visible)
        compare(list.count, 4)
    }

    // Each room keeps its own draft, text and caret, across switches of room and page; a room with
    // a draft says so in its row ("[草稿] " and the draft's first line) until the draft is sent.
    function test_paneKeepsState() {
        var page = start(world())
        mouseClick(entry(page, "dm", "f1"))
        var pane = find(page, "chatView")
        var input = find(pane, "messageInput")
        input.forceActiveFocus()
        keyClick("x")
        input.text = "还没写完"
        input.cursorPosition = 2
        compare(previewOf(entry(page, "dm", "f1")), "[草稿] 还没写完")

        // Another room, another draft; the hall and a group on the way.
        var rooms = [["dm", "f2", "第二个\n两行", 3], ["global", "", "大厅里", 0], ["group", "g1", "", 0]]
        for (var i = 0; i < rooms.length; ++i) {
            mouseClick(entry(page, rooms[i][0], rooms[i][1]))
            compare(find(page, "chatView"), pane)
            compare(input.text, "", rooms[i].join(":") + " starts empty")
            input.text = rooms[i][2]
            input.cursorPosition = rooms[i][3]
        }
        compare(previewOf(entry(page, "dm", "f2")), "[草稿] 第二个")
        compare(previewOf(entry(page, "global", "")), "[草稿] 大厅里")
        compare(previewOf(entry(page, "group", "g1")), "我: [图片]")

        // Back: each room's own text, the caret where it was.
        for (var j = rooms.length - 2; j >= 0; --j) {
            mouseClick(entry(page, rooms[j][0], rooms[j][1]))
            compare(input.text, rooms[j][2], rooms[j].join(":"))
            compare(input.cursorPosition, rooms[j][3], rooms[j].join(":"))
        }
        mouseClick(entry(page, "dm", "f1"))
        compare(input.text, "还没写完")
        compare(input.cursorPosition, 2)
        // Typing goes on at the caret.
        input.forceActiveFocus()
        keyClick("x")
        compare(input.text, "还没x写完")
        compare(previewOf(entry(page, "dm", "f1")), "[草稿] 还没x写完")

        // Switching pages and back keeps it too.
        AppState.tabIndex = 1
        AppState.tabIndex = 0
        compare(find(page, "chatView"), pane)
        compare(input.text, "还没x写完")
        compare(input.cursorPosition, 3)

        // Sent: the draft is gone, the row shows the message; the other drafts stay.
        keyClick(Qt.Key_Return)
        compare(input.text, "")
        compare(previewOf(entry(page, "dm", "f1")), "我: 还没x写完")
        compare(previewOf(entry(page, "dm", "f2")), "[草稿] 第二个")
        // Emptied by hand: no draft either.
        mouseClick(entry(page, "dm", "f2"))
        input.text = ""
        compare(previewOf(entry(page, "dm", "f2")), "")
        mouseClick(entry(page, "global", ""))
        compare(input.text, "大厅里")
        // Logging out (here: a kick) closes the pane.
        send({ type: "kicked" })
        tryVerify(function() { return findChild(page, "chatView") === null })
        verify(find(page, "chooseSession").visible)
    }

    function test_avatarPictures() {
        var w = world()
        w.friends = [{ id: "f1", username: "alice", avatar: "/a/alice.png" }, { id: "f2", username: "bob", avatar: "" }]
        var page = start(w)
        var f1 = entry(page, "dm", "f1")
        verify(find(f1, "sessionAvatar").visible)
        verify(!find(f1, "sessionKindCircle").visible)
        compare(find(f1, "sessionAvatar").avatarUrl, "/a/alice.png")
        compare(find(f1, "sessionAvatar").radius, 18)
        // An empty address is no picture.
        verify(find(entry(page, "dm", "f2"), "sessionKindCircle").visible)
        verify(!find(entry(page, "dm", "f2"), "sessionAvatar").visible)
    }
}
