import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The chat pane and its bubbles on the real components with a real store; server events go
// through the store's own dispatcher. The zone is fixed by the test (Asia/Shanghai).
TestCase {
    id: testCase
    name: "ChatView"
    width: 900
    height: 600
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

    function hallMessages(n, prefix) {
        let out = []
        for (let i = 0; i < n; ++i)
            out.push(msg("global", prefix + i, i % 3 === 0 ? "me" : "u" + (i % 5), "第 " + i + " 条消息"))
        return out
    }

    function start(hello, type, id, title) {
        send({ type: "kicked" })
        var h = { type: "hello", self: { id: "me", username: "Me" }, globalMsgs: [], friends: [],
                  groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me"] }], dmRooms: {}, groupMsgs: {} }
        for (var k in hello) h[k] = hello[k]
        send(h)
        send({ type: "presence", online: [] })
        ChatTest.forgetLastSend()
        AppState.openRoom(type || "global", id || "", title || "公共大厅")
        var pane = createTemporaryObject(paneComponent, testCase)
        waitForRendering(pane)
        return pane
    }

    // Rows beyond the visible area are made a little later (the list's cache buffer).
    function bubble(pane, id) {
        tryVerify(function() { return findChild(pane, "bubble_" + id) !== null }, 3000, "no bubble " + id)
        return find(pane, "bubble_" + id)
    }

    function test_titleBar() {
        var pane = start({}, "global", "", "公共大厅")
        compare(find(pane, "chatTitle").text, "公共大厅")
        var online = find(pane, "onlineCount")
        verify(online.visible)
        compare(online.text, "在线 0")
        send({ type: "presence", online: ["a", { id: "b" }, "me"] })
        compare(online.text, "在线 3")
        verify(!find(pane, "groupSettingsButton").visible)

        AppState.openRoom("dm", "u1", "U1")
        compare(find(pane, "chatTitle").text, "U1")
        verify(!online.visible)
        verify(!find(pane, "groupSettingsButton").visible)
        // A direct conversation says whether the peer is online, and follows it.
        var peer = find(pane, "peerPresence")
        verify(peer.visible)
        compare(find(peer, "peerPresenceText").text, "离线")
        send({ type: "presence", online: ["u1"] })
        compare(find(peer, "peerPresenceText").text, "在线")
        compare(find(peer, "peerPresenceDot").color, Theme.green)
        AppState.openRoom("dm", "u2", "U2")
        compare(find(peer, "peerPresenceText").text, "离线")
        AppState.openRoom("global", "", "公共大厅")
        verify(!peer.visible)

        AppState.openRoom("group", "g1", "周末爬山")
        verify(!online.visible)
        verify(!peer.visible)
        var settings = find(pane, "groupSettingsButton")
        verify(settings.visible)
        // The settings page comes later; the button asks for it with the stored group.
        var spy = createTemporaryObject(spyComponent, testCase, { target: pane, signalName: "groupSettingsRequested" })
        mouseClick(settings)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0].id, "g1")
        compare(spy.signalArguments[0][0].name, "周末爬山")
        compare(spy.signalArguments[0][0].owner, "me")
        // A group that is not stored gets a placeholder from the room.
        AppState.openRoom("group", "g404", "旧群")
        mouseClick(settings)
        compare(spy.signalArguments[1][0].id, "g404")
        compare(spy.signalArguments[1][0].name, "旧群")
        compare(spy.signalArguments[1][0].owner, "")
        compare(spy.signalArguments[1][0].members.length, 0)
    }

    Component { id: spyComponent; SignalSpy {} }

    // Runs before any announcement reaches this file's store: an empty one shows no megaphone.
    function test_announcement() {
        var pane = start({}, "global", "", "公共大厅")
        var icon = find(pane, "announcementIcon")
        verify(!icon.visible)
        send({ type: "announcement-update", announcement: "<b>今晚维护</b>" })
        var rooms = [["global", "", "公共大厅"], ["dm", "u1", "U1"], ["group", "g1", "周末爬山"]]
        for (var i = 0; i < rooms.length; ++i) {
            AppState.openRoom(rooms[i][0], rooms[i][1], rooms[i][2])
            verify(icon.visible, rooms[i][0])
        }
        var tipText = find(pane, "announcementText")
        compare(tipText.text, "<b>今晚维护</b>")
        compare(tipText.textFormat, Text.PlainText)
        mouseMove(icon)
        var tip = find(pane, "announcementTip")
        tryVerify(function() { return tip.visible }, 3000)
        // A click pins the tip, a second one unpins it; hovering shows it again afterwards.
        // The pin is checked itself: a glance at `visible` alone would pass during the tip's exit
        // transition even when leaving had closed it.
        mouseClick(icon)
        mouseMove(pane, 10, pane.height - 10)
        verify(icon.pinned, "pinned by the click")
        verify(tip.visible)
        mouseClick(icon)
        verify(!icon.pinned, "unpinned by the second click")
        mouseMove(pane, 10, pane.height - 10)
        tryVerify(function() { return !tip.visible }, 3000)
        mouseMove(icon)
        tryVerify(function() { return tip.visible }, 3000, "hover shows the tip again after clicks")
        mouseMove(pane, 10, pane.height - 10)
        tryVerify(function() { return !tip.visible }, 3000)
        // An empty announcement event keeps the old text.
        send({ type: "announcement-update", announcement: "" })
        verify(icon.visible)
    }

    // The hall shows the announcement as a bar under its title: one line, all of it on a click,
    // gone when dismissed until the next announcement.
    function test_announcementBar() {
        var pane = start({}, "global", "", "公共大厅")
        var bar = find(pane, "announcementBar")
        var text = find(pane, "announcementBarText")
        var longText = "今晚 22:00 维护。" + "服务将暂停约半小时，请提前保存正在编辑的内容。".repeat(6)
        send({ type: "announcement-update", announcement: longText })
        verify(bar.visible)
        compare(text.text, longText)
        compare(text.textFormat, Text.PlainText)
        compare(text.lineCount, 1)
        verify(text.truncated)
        var list = find(pane, "messageList")
        verify(list.mapToItem(pane, 0, 0).y >= bar.y + bar.height, "the bar covers the messages")

        AppState.openRoom("dm", "u1", "U1")
        verify(!bar.visible)
        AppState.openRoom("global", "", "公共大厅")
        verify(bar.visible)

        mouseClick(find(pane, "announcementBarArea"))
        verify(text.lineCount > 1)
        verify(!text.truncated)
        mouseClick(find(pane, "announcementBarArea"))
        compare(text.lineCount, 1)

        mouseClick(find(pane, "announcementDismiss"))
        verify(!bar.visible)
        verify(find(pane, "announcementIcon").visible, "the megaphone stays")
        send({ type: "announcement-update", announcement: "新公告" })
        verify(bar.visible)
        compare(text.text, "新公告")
    }

    // A sender's messages within three minutes of each other form one run: only its first bubble
    // shows the avatar and the name.
    function test_groupedRuns() {
        var t = 1700000000000
        var pane = start({ globalMsgs: [
            msg("global", "a1", "u1", "一", { time: t }),
            msg("global", "a2", "u1", "二", { time: t + 60000 }),
            msg("global", "a3", "u1", "三", { time: t + 60000 + 180000 }),
            msg("global", "a4", "u1", "四", { time: t + 60000 + 180000 + 180001 }),
            msg("global", "b1", "u2", "五", { time: t + 600000 }),
            msg("global", "c1", "me", "六", { time: t + 600000 }),
            msg("global", "c2", "me", "七", { time: t + 601000 }),
        ] }, "global", "", "公共大厅")
        var expected = { a1: false, a2: true, a3: true, a4: false, b1: false, c1: false, c2: true }
        var list = find(pane, "messageList")
        var row = 0
        for (var id in expected) {
            // Rows far above the view are not made (an announcement bar may leave less room).
            list.positionViewAtIndex(row++, ListView.Contain)
            var b = bubble(pane, id)
            compare(b.continued, expected[id], id)
            compare(b.nameLine.visible, !expected[id], id)
            compare(b.avatarItem.opacity, expected[id] ? 0 : 1, id)
        }
        // The run follows the list: with its first message recalled (a notice now), the next one
        // starts it.
        list.positionViewAtBeginning()
        send({ type: "recalled", room: "global", id: "a1" })
        tryVerify(function() { return bubble(pane, "a1").recalled })
        verify(!bubble(pane, "a2").continued)
        verify(bubble(pane, "a2").nameLine.visible)
    }

    // The menu of a bubble opens where it was asked for and stays wholly inside the window,
    // whichever edge the bubble is at.
    function test_menuInsideWindow_data() {
        return [
            { tag: "own, bottom right", id: "m29", end: true, fx: 1, fy: 1 },
            { tag: "other's, bottom left", id: "m28", end: true, fx: 0, fy: 1 },
            { tag: "own, top right", id: "m1", end: false, fx: 1, fy: 0 },
            { tag: "other's, top left", id: "m0", end: false, fx: 0, fy: 0 },
        ]
    }

    function test_menuInsideWindow(data) {
        let messages = []
        for (let i = 0; i < 30; ++i)
            messages.push(msg("global", "m" + i, i % 2 ? "me" : "u1", "一段话 " + i))
        var pane = start({ globalMsgs: messages }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        tryVerify(function() { return !pane._placing && !pane.scrolling })
        if (data.end)
            list.positionViewAtEnd()
        else
            list.positionViewAtBeginning()
        var b = bubble(pane, data.id)
        waitForRendering(list)
        var x = data.fx ? b.body.width - 2 : 2
        var y = data.fy ? b.body.height - 2 : 2
        var asked = b.body.mapToItem(null, x, y)
        mouseClick(b.body, x, y, Qt.RightButton)
        var menu = b.actionMenu
        verify(menu !== null)
        tryVerify(function() { return menu.opened })
        var window = pane.Window.window
        var box = menu.background
        var at = box.mapToItem(null, 0, 0)
        verify(box.height > 40 && box.width > 40, "a real menu: " + box.width + "x" + box.height)
        verify(at.x >= 0 && at.y >= 0, data.tag + ": top left " + at.x + "," + at.y)
        verify(at.x + box.width <= window.width && at.y + box.height <= window.height,
               data.tag + ": " + at.x + "," + at.y + " " + box.width + "x" + box.height + " in " + window.width + "x" + window.height)
        // Near the pointer: one of its corners within reach of the click.
        verify(Math.min(Math.abs(at.x - asked.x), Math.abs(at.x + box.width - asked.x)) < 24, data.tag + " x: menu " + at.x + "," + at.y + " " + box.width + "x" + box.height + " asked " + asked.x + "," + asked.y)
        verify(Math.min(Math.abs(at.y - asked.y), Math.abs(at.y + box.height - asked.y)) < 24, data.tag + " y: menu " + at.x + "," + at.y + " " + box.width + "x" + box.height + " asked " + asked.x + "," + asked.y)
        menu.close()
        tryVerify(function() { return b.actionMenu === null })
    }

    // A recalled message stays in its place as one centred grey line saying who recalled it, with
    // nothing of its text, no menu and no marks; the session row says it too.
    function test_recallLine() {
        var pane = start({ globalMsgs: [
            msg("global", "r-other", "u1", "说错了", { fromName: "小五" }),
            msg("global", "r-mine", "me", "我也说错了"),
            msg("global", "r-after", "u1", "后面的"),
        ] }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        send({ type: "recalled", room: "global", id: "r-other" })
        send({ type: "recalled", room: "global", id: "r-mine" })
        compare(list.count, 3)
        var cases = [["r-other", "小五 撤回了一条消息"], ["r-mine", "你撤回了一条消息"]]
        for (var i = 0; i < cases.length; ++i) {
            var b = bubble(pane, cases[i][0])
            var line = find(b, "recallLine")
            tryVerify(function() { return line.visible })
            compare(line.text, cases[i][1])
            compare(line.textFormat, Text.PlainText)
            compare(line.color, Theme.muted)
            verify(Math.abs(line.mapToItem(list, 0, 0).x + line.width / 2 - list.width / 2) < 2, "centred")
            verify(!b.body.visible, cases[i][0] + ": no body")
            verify(!find(b, "confirmedMark").visible)
            compare(b.content, "")
            compare(b.openActionMenu(0, 0), null)
        }
        verify(bubble(pane, "r-after").body.visible)
    }

    // A centred time label stands above the first message and above any message five minutes or
    // more after the one before it; no bubble has a time of its own.
    function test_timeLabels() {
        var t = ChatTest.localTime(2019, 0, 1, 12, 0)
        var pane = start({ globalMsgs: [
            msg("global", "l1", "u1", "一", { time: t }),
            msg("global", "l2", "u2", "二", { time: t + 4 * 60000 }),
            msg("global", "l3", "u1", "三", { time: t + 8 * 60000 + 59999 }),
            msg("global", "l4", "u2", "四", { time: t + 13 * 60000 + 59999 }),
            msg("global", "l5", "me", "五", { time: t + 90 * 60000 }),
        ] }, "global", "", "公共大厅")
        var expected = { l1: "2019年1月1日 12:00", l2: "", l3: "", l4: "2019年1月1日 12:13", l5: "2019年1月1日 13:30" }
        var list = find(pane, "messageList")
        var row = 0
        for (var id in expected) {
            list.positionViewAtIndex(row++, ListView.Contain)
            var label = find(bubble(pane, id), "timeLabel")
            compare(label.visible, expected[id] !== "", id)
            if (expected[id] !== "") {
                compare(label.text, expected[id], id)
                verify(Math.abs(label.mapToItem(list, 0, 0).x + label.width / 2 - list.width / 2) < 2, id + " centred")
            }
            verify(findChild(bubble(pane, id), "bubbleTime") === null, id)
        }
    }

    function test_emptyRoom() {
        var pane = start({}, "dm", "nobody", "NOBODY")
        verify(find(pane, "noMessages").visible)
        compare(find(pane, "noMessages").text, "暂无消息")
        send(msg("dm", "d1", "nobody", "hi", { to: "me" }))
        verify(!find(pane, "noMessages").visible)
        tryCompare(find(pane, "messageList"), "count", 1)
    }

    function test_bubbles() {
        var pane = start({ globalMsgs: [
            msg("global", "m-other", "u1", "你好 <i>world</i>", { fromAvatar: "" }),
            msg("global", "m-mine", "me", "收到"),
            msg("global", "m-bot", "bot1", "我是机器人", { fromRole: "bot" }),
            msg("global", "m-mybot", "me", "机器人也是我", { fromBot: true }),
            { type: "global", id: "m-noname", from: "u7", content: "没有名字", time: 1700000000000 },
            msg("global", "m-empty", "u1", ""),
        ] }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        compare(list.count, 6)

        var other = bubble(pane, "m-other")
        var mine = bubble(pane, "m-mine")
        // Placement: others on the left with the avatar first, own on the right with the avatar last.
        var oa = other.avatarItem.mapToItem(list, 0, 0), ob = other.body.mapToItem(list, 0, 0)
        var ma = mine.avatarItem.mapToItem(list, 0, 0), mb = mine.body.mapToItem(list, 0, 0)
        verify(oa.x < ob.x, "other: avatar left of body")
        verify(oa.x < 40, "other: at the left edge")
        verify(ma.x > mb.x, "own: avatar right of body")
        verify(ma.x + mine.avatarItem.width > list.width - 40, "own: at the right edge")
        verify(mb.x + mine.body.width <= ma.x, "own body ends before its avatar")
        // Colours.
        compare(mine.body.color, Theme.accent)
        compare(other.body.color, Theme.card)
        compare(find(mine, "senderName").color, Theme.accent)
        compare(find(other, "senderName").color, Theme.muted)
        compare(find(mine, "bubbleContent").color, Qt.color("white"))
        compare(find(other, "bubbleContent").color, Theme.text)
        // Plain text.
        compare(find(other, "bubbleContent").text, "你好 <i>world</i>")
        // Drawn by the bubble's own plain-text item, which interprets no markup at all.
        verify(String(find(other, "bubbleContent")).indexOf("MessageText") === 0)
        compare(find(other, "senderName").textFormat, Text.PlainText)
        verify(!find(other, "botMark").visible)

        // Bots: green name and the robot, also when the bot message is one's own (still right, blue).
        var bot = bubble(pane, "m-bot")
        compare(find(bot, "senderName").text, "BOT1")
        compare(find(bot, "senderName").color, Theme.green)
        verify(find(bot, "botMark").visible)
        compare(find(bot, "botMark").text, "🤖")
        var myBot = bubble(pane, "m-mybot")
        compare(find(myBot, "senderName").color, Theme.green)
        compare(myBot.body.color, Theme.accent)
        verify(myBot.avatarItem.mapToItem(list, 0, 0).x > myBot.body.mapToItem(list, 0, 0).x)

        // No fromName: the sender id is the name and gives the avatar's letter.
        var noName = bubble(pane, "m-noname")
        compare(find(noName, "senderName").text, "u7")
        compare(find(noName.avatarItem, "avatarLetter").text, "u")

        // Empty content, no images: an empty rounded body.
        var empty = bubble(pane, "m-empty")
        verify(!find(empty, "bubbleContent").visible)
        verify(!find(empty, "bubbleImages").visible)
        verify(empty.body.width > 0 && empty.body.height > 0)
        compare(empty.body.radius, 10)
    }

    function test_images() {
        var pane = start({ globalMsgs: [
            msg("global", "p1", "u1", "", { images: ["/uploads/a.png", "https://cdn.example/b.png", "http://cdn.example/c.png"] }),
        ] }, "global", "", "公共大厅")
        var b = bubble(pane, "p1")
        verify(!find(b, "bubbleContent").visible)
        verify(find(b, "bubbleImages").visible)
        compare(b.imageUrls.length, 3)
        compare(b.imageUrls[0], AppState.baseUrl + "/uploads/a.png")
        compare(b.imageUrls[1], "https://cdn.example/b.png")
        compare(b.imageUrls[2], "http://cdn.example/c.png")
        let views = []
        var flow = find(b, "bubbleImages")
        for (let i = 0; i < flow.children.length; ++i)
            if (flow.children[i].objectName === "bubbleImage") views.push(flow.children[i])
        compare(views.length, 3)
        for (var j = 0; j < views.length; ++j) {
            compare(views[j].width, 160)
            compare(views[j].height, 160)
            compare(find(views[j], "bubbleImageView").url, b.imageUrls[j])
        }
    }

    // The first message's label, by the local day (all of the rules: the state's own test).
    function test_time_data() {
        var now = new Date()
        var y = now.getFullYear(), mo = now.getMonth(), d = now.getDate()
        return [
            { tag: "seven past midnight today", y: y, mo: mo, d: d, h: 0, mi: 7, text: "00:07" },
            { tag: "yesterday evening", y: y, mo: mo, d: d - 1, h: 23, mi: 40, text: "昨天 23:40" },
            { tag: "another year", y: 2019, mo: 0, d: 1, h: 12, mi: 0, text: "2019年1月1日 12:00" },
        ]
    }

    function test_time(data) {
        var t = ChatTest.localTime(data.y, data.mo, data.d, data.h, data.mi)
        var pane = start({ globalMsgs: [msg("global", "t1", "u1", "x", { time: t })] }, "global", "", "公共大厅")
        compare(find(bubble(pane, "t1"), "timeLabel").text, data.text)
    }

    // The zone is Asia/Shanghai (UTC+8): 16:07 UTC the day before is seven past midnight today.
    function test_timeIsLocal() {
        var today = new Date()
        var t = Date.UTC(today.getFullYear(), today.getMonth(), today.getDate() - 1, 16, 7)
        var pane = start({ globalMsgs: [msg("global", "t2", "u1", "x", { time: t })] }, "global", "", "公共大厅")
        compare(find(bubble(pane, "t2"), "timeLabel").text, "00:07")
    }

    function test_gestures() {
        var dm = {}
        dm[ChatTest.dmKey("me", "u1")] = [msg("dm", "a-mine", "me", "我的消息", { to: "u1" }),
                                          msg("dm", "a-other", "u1", "对方的消息", { to: "me" })]
        var pane = start({ dmRooms: dm }, "dm", "u1", "U1")
        var mine = bubble(pane, "a-mine"), other = bubble(pane, "a-other")
        var recallMine = createTemporaryObject(spyComponent, testCase, { target: mine, signalName: "recallRequested" })
        var recallOther = createTemporaryObject(spyComponent, testCase, { target: other, signalName: "recallRequested" })

        compare(mine.menuActions, ["copy", "recall"])
        compare(other.menuActions, ["copy"])
        verify(!mine.nameTappable && other.nameTappable)

        // Long press on another's message: a menu with 复制 alone.
        mousePress(other.body)
        wait(1000)
        mouseRelease(other.body)
        var otherMenu = other.actionMenu
        verify(otherMenu !== null)
        tryVerify(function() { return otherMenu.opened })
        verify(find(otherMenu.contentItem, "copyItem").visible)
        verify(!find(otherMenu.contentItem, "recallItem").visible)
        otherMenu.close()
        tryVerify(function() { return other.actionMenu === null })
        compare(recallOther.count, 0)
        compare(AppState.currentRoomId, "u1")

        // Right-click on one's own: 复制 and 撤回; 撤回 asks once more in a modal.
        mouseClick(mine.body, 5, 5, Qt.RightButton)
        var menu = mine.actionMenu
        verify(menu !== null)
        tryVerify(function() { return menu.opened })
        var item = find(menu.contentItem, "recallItem")
        compare(item.text, "撤回")
        verify(item.visible)
        mouseClick(item)
        compare(recallMine.count, 1)
        var dialog = find(pane, "recallDialog")
        tryVerify(function() { return dialog.opened })
        dialog.close()
        tryVerify(function() { return !dialog.visible })
        // Recall changes nothing locally: the server's event turns it into its notice.
        compare(pane.chatState.messages.count, 2)
        verify(!mine.recalled)
        send({ type: "recalled", room: "dm", id: "a-mine", to: "u1" })
        compare(pane.chatState.messages.count, 2)
        verify(mine.recalled)
        compare(find(mine, "recallLine").text, "你撤回了一条消息")

        // Tapping one's own name does nothing (it is not there any more; use another own message).
        send(msg("dm", "a-mine2", "me", "再来", { to: "u1" }))
        waitForRendering(pane)
        var mine2 = bubble(pane, "a-mine2")
        mouseClick(find(mine2, "nameLine"))
        compare(AppState.currentRoomId, "u1")
        compare(AppState.currentRoomTitle, "U1")

        // Tapping another sender's name opens their card, whose 发消息 opens the direct
        // conversation with them.
        AppState.openRoom("global", "", "公共大厅")
        send(msg("global", "g-x", "u5", "来聊", { fromName: "小五" }))
        waitForRendering(pane)
        var fromHall = bubble(pane, "g-x")
        mouseClick(find(fromHall, "nameLine"))
        var card = find(pane, "userCard")
        tryVerify(function() { return card.opened })
        compare(AppState.currentRoomType, "global")
        mouseClick(find(card.contentItem, "userCardMessage"))
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "u5")
        compare(AppState.currentRoomTitle, "小五")
    }

    function test_send() {
        var pane = start({}, "global", "", "公共大厅")
        var input = find(pane, "messageInput")
        var list = find(pane, "messageList")
        compare(input.placeholderText, "输入消息...")
        compare(find(pane, "sendButton").text, "发送")

        // Only spaces: nothing is sent, the field keeps them.
        var model = pane.chatState.messages
        input.text = "   "
        mouseClick(find(pane, "sendButton"))
        compare(input.text, "   ")
        compare(model.count, 0)

        // Spaces around a word: the word is sent, the field is emptied.
        input.text = "  你好  "
        mouseClick(find(pane, "sendButton"))
        compare(input.text, "")
        compare(model.count, 1)
        waitForRendering(list)
        var sent = list.itemAtIndex(0)
        compare(sent.content, "你好")
        verify(sent.isMine)
        verify(sent.messageId.indexOf("temp_") === 0)

        // Enter sends too, at once after the first: a message of its own, the field emptied.
        input.text = "第二条"
        input.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(input.text, "")
        compare(model.count, 2)
        waitForRendering(list)
        compare(list.itemAtIndex(0).content, "你好")
        compare(list.itemAtIndex(1).content, "第二条")
    }

    // Shift+Enter and Ctrl+Enter break the line, Enter sends; the bubble keeps the breaks. The
    // field grows a line at a time up to six lines and scrolls beyond.
    function test_multiLine() {
        var pane = start({}, "global", "", "公共大厅")
        var input = find(pane, "messageInput")
        var scroll = find(pane, "inputScroll")
        var row = find(pane, "inputRow")
        input.forceActiveFocus()
        keyClick("a")
        // The row follows the field's height at once (the field's own size comes at the next polish).
        var oneLine = row.height
        let heights = []
        heights.push(oneLine)
        var breaks = [Qt.ShiftModifier, Qt.ControlModifier, Qt.ShiftModifier, Qt.ControlModifier, Qt.ShiftModifier,
                      Qt.ShiftModifier, Qt.ControlModifier]
        for (var i = 0; i < breaks.length; ++i) {
            keyClick(Qt.Key_Return, breaks[i])
            keyClick(String.fromCharCode(98 + i))
            heights.push(row.height)
        }
        compare(input.text, "a\nb\nc\nd\ne\nf\ng\nh")
        compare(pane.chatState.messages.count, 0, "a line break sends nothing")
        // Taller with each line up to the sixth, then the same height, scrolling.
        for (var k = 1; k < 6; ++k)
            verify(heights[k] > heights[k - 1], "line " + (k + 1) + ": " + heights)
        compare(heights[6], heights[5])
        compare(heights[7], heights[5])
        tryVerify(function() { return scroll.height === row.height - 24 })
        verify(input.height > scroll.height, "the text is taller than the field: it scrolls")

        keyClick(Qt.Key_Return)
        compare(input.text, "")
        compare(pane.chatState.messages.count, 1)
        compare(row.height, oneLine)
        var list = find(pane, "messageList")
        waitForRendering(list)
        var sent = list.itemAtIndex(0)
        compare(sent.content, "a\nb\nc\nd\ne\nf\ng\nh")
        compare(find(sent, "bubbleContent").lineCount, 8)

        // Tab leaves the field for the send button, typing nothing.
        input.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        compare(input.text, "")
        verify(find(pane, "sendButton").activeFocus)
    }

    // Without a link a sent text stays as an unsent local copy, marked waiting in grey (a clock and
    // "等待发送", never the red of a failure); a hello does not wipe it, and the echo that names it
    // (its client id) replaces it, marked as the server's.
    function test_unsentMark() {
        var pane = start({ globalMsgs: [msg("global", "h1", "u1", "早")] }, "global", "", "公共大厅")
        var input = find(pane, "messageInput")
        var list = find(pane, "messageList")
        input.text = "断线时写的"
        mouseClick(find(pane, "sendButton"))
        compare(list.count, 2)
        waitForRendering(list)
        var local = list.itemAtIndex(1)
        verify(local.unsent)
        var mark = find(local, "unsentMark")
        verify(mark.visible)
        compare(mark.text, "等待发送")
        compare(mark.color, Theme.muted)
        verify(find(local, "sendingMark").visible)
        verify(!find(local, "failedMark").visible)
        verify(!find(local, "failureText").visible)
        verify(!find(local, "confirmedMark").visible)
        mouseMove(mark)
        var tip = find(local, "unsentTip")
        tryVerify(function() { return tip.visible }, 3000)
        compare(tip.text, "连接恢复后将自动发送")
        verify(!find(list.itemAtIndex(0), "unsentMark").visible)

        var localId = local.messageId
        send({ type: "hello", self: { id: "me", username: "Me" }, globalMsgs: [msg("global", "h1", "u1", "早"), msg("global", "h2", "u2", "晚")] })
        compare(list.count, 3)
        waitForRendering(list)
        compare(list.itemAtIndex(2).messageId, localId)
        verify(list.itemAtIndex(2).unsent)

        send(msg("global", "s1", "me", "断线时写的", { clientId: localId }))
        compare(list.count, 3)
        waitForRendering(list)
        compare(list.itemAtIndex(2).messageId, "s1")
        verify(!list.itemAtIndex(2).unsent)
        verify(!find(list.itemAtIndex(2), "unsentMark").visible)
        verify(!find(list.itemAtIndex(2), "sendingMark").visible)
        verify(find(list.itemAtIndex(2), "confirmedMark").visible)
        // Others' messages carry no mark of this user's.
        verify(!find(list.itemAtIndex(0), "confirmedMark").visible)
    }

    // A refusal naming the message marks exactly that bubble failed with the server's text; its
    // menu offers 重新发送 and 删除; a hello keeps it, and 删除 drops only the local copy.
    function test_deliveryMarks() {
        var pane = start({ features: ["client-ids", "error-client-id"] }, "group", "g1", "周末爬山")
        var input = find(pane, "messageInput")
        var list = find(pane, "messageList")
        input.text = "第一条"
        mouseClick(find(pane, "sendButton"))
        ChatTest.forgetLastSend()
        input.text = "第二条"
        mouseClick(find(pane, "sendButton"))
        compare(list.count, 2)
        waitForRendering(list)
        var first = list.itemAtIndex(0), second = list.itemAtIndex(1)
        compare(first.delivery, "sending")
        verify(find(first, "sendingMark").visible)
        verify(!find(first, "failedMark").visible)

        send({ type: "error", error: "你不是该群成员", clientId: second.messageId })
        compare(second.delivery, "failed")
        compare(second.failure, "你不是该群成员")
        compare(first.delivery, "sending")
        var failed = find(second, "failedMark")
        verify(failed.visible)
        compare(failed.color, Theme.red)
        verify(!find(second, "sendingMark").visible)
        verify(!find(second, "unsentMark").visible)
        // The reason stands under the bubble, in red, without hovering.
        var reason = find(second, "failureText")
        verify(reason.visible)
        compare(reason.text, "你不是该群成员")
        compare(reason.textFormat, Text.PlainText)
        compare(reason.color, Theme.red)
        tryVerify(function() { return reason.mapToItem(second, 0, 0).y >= second.body.mapToItem(second, 0, 0).y + second.body.height },
                  3000, "the reason under the body")
        verify(!find(first, "failureText").visible)
        verify(AppState.toast !== "你不是该群成员")  // shown on the message, not as a toast
        compare(second.menuActions, ["copy", "retry", "delete"])

        mouseClick(failed)
        var menu = second.actionMenu
        verify(menu !== null)
        tryVerify(function() { return menu.opened })
        verify(find(menu.contentItem, "retryItem").visible)
        var del = find(menu.contentItem, "deleteItem")
        verify(del.visible)
        verify(!find(menu.contentItem, "recallItem").visible)
        menu.close()
        tryVerify(function() { return second.actionMenu === null })

        var failedId = second.messageId
        send({ type: "hello", self: { id: "me", username: "Me" }, features: ["client-ids", "error-client-id"],
               groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me"] }], groupMsgs: { g1: [] } })
        tryCompare(list, "count", 2)
        waitForRendering(list)
        compare(list.itemAtIndex(1).messageId, failedId)
        compare(list.itemAtIndex(1).delivery, "failed")

        verify(pane.chatState.discard(failedId))
        compare(list.count, 1)
        compare(list.itemAtIndex(0).delivery, "sending")
    }

    // From 1,900 characters the input counts them; above 2,000 nothing is sent and the text stays.
    function test_lengthCounter() {
        var pane = start({}, "global", "", "公共大厅")
        var input = find(pane, "messageInput")
        var counter = find(pane, "lengthCounter")
        input.text = "字".repeat(1899)
        verify(!counter.visible)
        input.text = "字".repeat(1900)
        verify(counter.visible)
        compare(counter.text, "1900/2000")
        input.text = "😀".repeat(2000)  // characters, not UTF-16 units
        compare(counter.text, "2000/2000")
        input.text = "字".repeat(2001)
        compare(counter.text, "2001/2000")
        mouseClick(find(pane, "sendButton"))
        compare(input.text, "字".repeat(2001))
        compare(pane.chatState.messages.count, 0)
        compare(AppState.toast, "消息不能超过2000个字符")
    }

    // Emoji in colour, Chinese in the CJK font, markup as text.
    function test_emojiInColour() {
        var pane = start({ globalMsgs: [
            msg("global", "e1", "u1", "☀️ 今天天气不错"),
            msg("global", "e2", "u1", "♥ 你好 123 <b>x</b>"),
            msg("global", "e3", "u1", "1️⃣ 🏳️‍🌈 😀"),
        ] }, "global", "", "公共大厅")
        var sunny = find(bubble(pane, "e1"), "bubbleContent")
        compare(sunny.colourEmojiCount, 1)
        var fonts = sunny.fontsUsed()
        verify(fonts.indexOf("Noto Color Emoji") >= 0, fonts.join(","))
        verify(fonts.indexOf("Noto Sans CJK SC") >= 0, fonts.join(","))
        var plain = find(bubble(pane, "e2"), "bubbleContent")
        compare(plain.colourEmojiCount, 0, "a heart without U+FE0F is text")
        verify(plain.fontsUsed().indexOf("Noto Color Emoji") < 0, plain.fontsUsed().join(","))
        compare(find(bubble(pane, "e3"), "bubbleContent").colourEmojiCount, 3)
    }

    // Rows of the item's area (in the pane, which fills the window) holding anything but the
    // colour of the area's first pixel.
    function inkRows(pane, item) {
        var image = grabImage(pane)
        var at = item.mapToItem(pane, 0, 0)
        var x0 = Math.round(at.x), y0 = Math.round(at.y)
        var background = image.pixel(x0, y0)
        var rows = 0
        for (var y = y0; y < y0 + item.height; ++y) {
            for (var x = x0; x < x0 + item.width; ++x) {
                var p = image.pixel(x, y)
                if (Math.abs(p.r - background.r) + Math.abs(p.g - background.g) + Math.abs(p.b - background.b) > 0.3) {
                    ++rows
                    break
                }
            }
        }
        return rows
    }

    // A colour emoji stands as tall as the Chinese text beside it.
    function test_emojiSize() {
        var pane = start({ globalMsgs: [msg("global", "z1", "u1", "中国中国"), msg("global", "z2", "u1", "😀😃😄😁")] },
                         "global", "", "公共大厅")
        var text = find(bubble(pane, "z1"), "bubbleContent")
        var emoji = find(bubble(pane, "z2"), "bubbleContent")
        waitForRendering(pane)
        var textRows = inkRows(pane, text)
        var emojiRows = inkRows(pane, emoji)
        verify(textRows > 8, "text " + textRows)
        verify(emojiRows >= textRows - 1, "emoji " + emojiRows + " beside text " + textRows)
    }

    // Long texts wrap inside the bubble's widest body, whatever the pane's width, and sizing a
    // bubble never loops on its own width.
    function test_longTextWraps() {
        failOnWarning(/Binding loop/)
        var longText = ""
        for (var i = 0; i < 30; ++i) longText += "很长的一段话 with words "
        var pane = start({ globalMsgs: [msg("global", "w1", "u1", longText), msg("global", "w2", "me", longText),
                                        msg("global", "w3", "u1", "短")] }, "global", "", "公共大厅")
        var widths = [520, 700, 900]
        for (var k = 0; k < widths.length; ++k) {
            testCase.width = widths[k]
            var items = ["w1", "w2", "w3"]
            for (var j = 0; j < items.length; ++j) {
                var b = bubble(pane, items[j])
                var content = find(b, "bubbleContent")
                // The layout places the body at its next polish.
                tryVerify(function() { return b.width === pane.width && b.body.width <= b.maxBodyWidth + 0.5 },
                          2000, items[j] + " at " + widths[k])
                verify(content.width <= b.maxBodyWidth - 24 + 0.5)
                if (items[j] === "w3")
                    compare(content.lineCount, 1)
                else
                    verify(content.lineCount > 1)
            }
        }
    }

    // Where the user is reading: the message at the top of the view and its place on screen.
    function readingPlace(list) {
        var item = list.itemAtIndex(list.indexAt(10, list.contentY + 40))
        verify(item !== null)
        return { id: item.messageId, y: item.mapToItem(list, 0, 0).y }
    }

    function samePlace(list, place) {
        var item = list.itemAtIndex(list.indexAt(10, list.contentY + 40))
        return item !== null && item.messageId === place.id && Math.abs(item.mapToItem(list, 0, 0).y - place.y) < 1
    }

    // At the end, arriving messages scroll into view; scrolled up, the place stays and a pill
    // counts what came (also when each arrival pushes the oldest hall message out). The pill
    // jumps to the end.
    function test_arrivals_data() {
        return [
            { tag: "hall below the limit", start: 120 },
            { tag: "hall at the 500 limit", start: 500 },
        ]
    }

    function test_arrivals(data) {
        var pane = start({ globalMsgs: hallMessages(data.start, "s") }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        var pill = find(pane, "unseenPill")
        tryVerify(function() { return list.atYEnd && !pane._scrollPending && !pane.scrolling }, 3000)

        send(msg("global", "follow", "u1", "跟上"))
        tryVerify(function() { return lastShown(pane, list, "跟上") }, 3000)
        verify(!pill.visible)

        list.contentY = list.contentY - 1500
        waitForRendering(list)
        verify(!list.atYEnd)
        verify(!pane.chatState.atEnd)
        var place = readingPlace(list)
        for (var i = 0; i < 3; ++i)
            send(msg("global", "new" + i, "u1", "新消息 " + i))
        // Our own echo is no news.
        send(msg("global", "mine", "me", "我自己"))
        waitForRendering(list)
        compare(list.count, Math.min(500, data.start + 5))
        verify(samePlace(list, place))
        verify(!pane.scrolling)
        verify(pill.visible)
        compare(find(pane, "unseenText").text, "3 条新消息  ↓")

        mouseClick(pill)
        tryVerify(function() { return lastShown(pane, list, "我自己") }, 3000)
        verify(!pill.visible)
        compare(pane.chatState.unseenCount, 0)
    }

    // A hello after a reconnection replaces the lists: the reader keeps the place and is told of
    // what arrived meanwhile; a reader at the end stays at the end.
    function test_placeKeptAcrossHello() {
        var messages = hallMessages(120, "h")
        var pane = start({ globalMsgs: messages }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        var pill = find(pane, "unseenPill")
        tryVerify(function() { return list.atYEnd && !pane._scrollPending && !pane.scrolling }, 3000)
        list.contentY = list.contentY - 1800
        waitForRendering(list)
        var place = readingPlace(list)

        var hello = { type: "hello", self: { id: "me", username: "Me" }, globalMsgs: messages.concat([
            msg("global", "away1", "u1", "断线期间 1"), msg("global", "away2", "u2", "断线期间 2")]) }
        send(hello)
        tryVerify(function() { return !pane._placing && samePlace(list, place) }, 3000,
                  "the place after the hello")
        verify(!list.atYEnd)
        compare(pane.chatState.unseenCount, 2)
        verify(pill.visible)

        // At the end, the next hello shows the newest message.
        mouseClick(pill)
        tryVerify(function() { return lastShown(pane, list, "断线期间 2") }, 3000)
        hello.globalMsgs = hello.globalMsgs.concat([msg("global", "away3", "u1", "又一条")])
        send(hello)
        tryVerify(function() { return !pane._placing && lastShown(pane, list, "又一条") }, 3000)
        verify(!pill.visible)
    }

    // The newest row is the given message, fully inside the viewport, and the list rests at its end.
    function lastShown(pane, list, content) {
        if (pane.scrolling || !list.atYEnd)
            return false
        var item = list.itemAtIndex(pane.chatState.messages.count - 1)
        if (item === null || item.content !== content)
            return false
        var top = item.mapToItem(list, 0, 0).y
        return top >= 0 && top + item.height <= list.height
    }

    // An accepted send scrolls to the end even when the user had scrolled up.
    function test_sendScrollsToEnd() {
        var pane = start({ globalMsgs: hallMessages(80, "q") }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        tryVerify(function() { return list.atYEnd && !pane._scrollPending && !pane.scrolling }, 3000)
        list.contentY = list.contentY - 1200
        waitForRendering(list)
        verify(!list.atYEnd)
        var input = find(pane, "messageInput")
        input.text = "看这里"
        mouseClick(find(pane, "sendButton"))
        tryVerify(function() { return lastShown(pane, list, "看这里") }, 3000)
    }

    // A room opens at its newest message, wherever the room before was scrolled to.
    function test_roomOpensAtNewest() {
        var groups = { "g1": [] }
        for (var i = 0; i < 80; ++i)
            groups["g1"].push(msg("group", "gm" + i, "u1", "群消息 " + i, { gid: "g1", time: 1700000000000 + i * 600000 }))
        var pane = start({ globalMsgs: hallMessages(80, "r"), groupMsgs: groups }, "global", "", "公共大厅")
        var list = find(pane, "messageList")
        tryVerify(function() { return list.atYEnd && !pane._scrollPending && !pane.scrolling }, 3000)
        list.contentY = list.originY
        waitForRendering(list)
        AppState.openRoom("group", "g1", "周末爬山")
        tryVerify(function() { return !pane._placing && lastShown(pane, list, "群消息 79") }, 3000)

        list.contentY = list.originY
        waitForRendering(list)
        AppState.openRoom("global", "", "公共大厅")
        tryVerify(function() { return !pane._placing && lastShown(pane, list, "第 79 条消息") }, 3000)
        verify(!find(pane, "unseenPill").visible)
    }
}
