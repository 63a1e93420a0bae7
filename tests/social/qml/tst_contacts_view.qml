import QtQuick
import QtTest
import Halcyra
import HalcyraSocialTest
import HalcyraTest

// The contacts page on the real components with a real store linked to a local server: events
// arrive as frames on the link, commands are read back from the server.
TestCase {
    id: testCase
    name: "ContactsView"
    width: 1000
    height: 640
    visible: true
    when: windowShown

    Component { id: pageComponent; ContactsView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function hello(world) {
        var h = { type: "hello", self: { id: "me", username: "Me" }, friends: [], pendingRequests: [] }
        for (var k in world) h[k] = world[k]
        return h
    }

    // A signed-in store whose lists are `world`; no one online.
    function start(world) {
        Server.setHello(JSON.stringify(hello(world)))
        if (!AppState.wsConnected) {
            TestStore.signIn("Me")
            AppState.connectIfNeeded()
            tryVerify(function() { return AppState.wsConnected }, 5000)
        } else {
            Server.push(JSON.stringify(hello(world)))
        }
        Server.push(JSON.stringify({ type: "presence", online: [] }))
        var friends = (world.friends || []).length
        tryVerify(function() { return AppModels.friends.rowCount() === friends && AppState.onlineCount === 0 })
        var requests = (world.pendingRequests || []).length
        tryVerify(function() { return AppModels.friendRequests.rowCount() === requests })
        Server.clearCommands()
        var page = createTemporaryObject(pageComponent, testCase)
        waitForRendering(page)
        return page
    }

    // The commands the server received, as objects.
    function commands() {
        var texts = Server.commands()
        var out = []
        for (var i = 0; i < texts.length; ++i)
            out[i] = JSON.parse(texts[i])
        return out
    }

    function friendsWorld() {
        return {
            friends: [{ id: "f1", username: "alice" }, { id: "f2", username: "<b>bob</b>", avatar: "" },
                      { id: "f3", username: "carol" }],
            pendingRequests: [{ id: "r1", fromName: "dave" }, { id: "r2", fromName: "erin" },
                              { id: "r3", fromName: "frank" }]
        }
    }

    function test_emptyStates() {
        var page = start({})
        compare(find(page, "friendsHeader").text, "好友 (0)")
        verify(find(page, "noFriends").visible)
        compare(find(page, "noFriends").text, "暂无好友")
        compare(find(page, "requestsHeader").text, "好友申请 (0)")
        verify(find(page, "noRequests").visible)
        compare(find(page, "noRequests").text, "暂无申请")
        // The right column is 300 wide.
        compare(find(page, "contactsRightColumn").width, 300)

        // A request arriving at the empty card gets a full row with both answers.
        Server.push(JSON.stringify({ type: "friend-request", request: { id: "r5", fromName: "ivy" } }))
        tryVerify(function() { return findChild(page, "request_r5") !== null })
        var row = find(page, "request_r5")
        tryVerify(function() { return row.height === 40 && find(row, "acceptButton").visible })
        verify(find(page, "requestList").height >= row.height)
        verify(!find(page, "noRequests").visible)
    }

    function test_friendsAndPresence() {
        var page = start(friendsWorld())
        compare(find(page, "friendsHeader").text, "好友 (3)")
        verify(!find(page, "noFriends").visible)
        var rows = ["f1", "f2", "f3"].map(function(id) { return find(page, "friend_" + id) })
        for (var i = 0; i < rows.length; ++i) {
            compare(find(rows[i], "friendStatus").text, "离线")
            verify(!find(rows[i], "onlineDot").visible)
            compare(find(rows[i], "friendAvatar").radius, 20)
        }
        // A user's name is plain text.
        compare(find(rows[1], "friendName").text, "<b>bob</b>")
        compare(find(rows[1], "friendName").textFormat, Text.PlainText)

        // One friend comes online: that row flips, the others stay as they were.
        Server.push(JSON.stringify({ type: "presence", online: ["f2", "stranger"] }))
        tryCompare(find(rows[1], "friendStatus"), "text", "在线")
        verify(find(rows[1], "onlineDot").visible)
        compare(find(rows[1], "onlineDot").color, Theme.green)
        compare(find(rows[0], "friendStatus").text, "离线")
        compare(find(rows[2], "friendStatus").text, "离线")

        // A new friend list that adds one: the rows that stay are the same rows.
        Server.push(JSON.stringify({ type: "friend-update", friends: [{ id: "f1", username: "alice" },
            { id: "f2", username: "<b>bob</b>", avatar: "" }, { id: "f4", username: "gina" }, { id: "f3", username: "carol" }] }))
        tryCompare(find(page, "friendsHeader"), "text", "好友 (4)")
        tryVerify(function() { return findChild(page, "friend_f4") !== null })
        compare(find(page, "friend_f1"), rows[0])
        compare(find(page, "friend_f2"), rows[1])
        compare(find(page, "friend_f3"), rows[2])
        compare(find(rows[1], "friendStatus").text, "在线")
        compare(rows[2].index, 3)
    }

    function test_answerRequests() {
        var page = start(friendsWorld())
        compare(find(page, "requestsHeader").text, "好友申请 (3)")
        verify(!find(page, "noRequests").visible)
        compare(find(find(page, "request_r2"), "requestName").text, "erin")

        function respond(ok, action, fromName) {
            Server.push(JSON.stringify({ type: "request-respond", ok: ok, action: action, fromName: fromName }))
        }
        mouseClick(find(find(page, "request_r1"), "acceptButton"))
        // Listed until the server confirms; a second tap meanwhile sends nothing.
        compare(find(page, "requestsHeader").text, "好友申请 (3)")
        mouseClick(find(find(page, "request_r1"), "acceptButton"))
        mouseClick(find(find(page, "request_r3"), "rejectButton"))
        tryVerify(function() { return Server.commands().length === 2 })
        compare(commands()[0], { type: "request-respond", requestId: "r1", action: "accept" })
        compare(commands()[1], { type: "request-respond", requestId: "r3", action: "reject" })
        respond(true, "accept", "dave")
        tryCompare(find(page, "requestsHeader"), "text", "好友申请 (2)")
        tryVerify(function() { return findChild(page, "request_r1") === null })
        respond(true, "reject", "frank")
        tryCompare(find(page, "requestsHeader"), "text", "好友申请 (1)")

        // Refused: the request stays, with a toast; answered again, it goes once confirmed.
        mouseClick(find(find(page, "request_r2"), "acceptButton"))
        respond(false, "accept", "")
        tryCompare(AppState, "toast", "操作失败")
        compare(find(page, "requestsHeader").text, "好友申请 (1)")
        mouseClick(find(find(page, "request_r2"), "acceptButton"))
        tryVerify(function() { return Server.commands().length === 4 })
        respond(true, "accept", "erin")
        tryCompare(find(page, "requestsHeader"), "text", "好友申请 (0)")
        verify(find(page, "noRequests").visible)
        // A new request shows up.
        Server.push(JSON.stringify({ type: "friend-request", request: { id: "r9", fromName: "<i>hal</i>" } }))
        tryCompare(find(page, "requestsHeader"), "text", "好友申请 (1)")
        tryVerify(function() { return findChild(page, "request_r9") !== null })
        compare(find(find(page, "request_r9"), "requestName").text, "<i>hal</i>")
        compare(find(find(page, "request_r9"), "requestName").textFormat, Text.PlainText)
    }

    function test_sendFriendRequest() {
        var page = start({})
        var field = find(page, "friendNameField")
        var button = find(page, "sendRequestButton")
        compare(field.placeholderText, "输入用户名")

        // Only spaces: nothing is sent, by the button or by Enter.
        field.text = "   "
        mouseClick(button)
        field.forceActiveFocus()
        keyClick(Qt.Key_Return)

        // Enter sends the trimmed name, as the button does.
        field.text = "  bob  "
        keyClick(Qt.Key_Return)
        tryVerify(function() { return Server.commands().length === 1 })
        compare(commands()[0], { type: "friend-request", username: "bob" })
        // Until the server takes it the field keeps what was typed.
        compare(field.text, "  bob  ")
        // The answer comes back as a toast; the field empties and the request waits, marked 待验证.
        Server.push(JSON.stringify({ type: "request-sent", ok: true }))
        tryCompare(AppState, "toast", "验证请求已发送")
        compare(field.text, "")
        tryVerify(function() { return findChild(page, "sent_bob") !== null })
        compare(find(find(page, "sent_bob"), "sentState").text, "待验证")

        // A refusal keeps the field's text; the button sends as Enter does.
        field.text = "nobody"
        mouseClick(button)
        tryVerify(function() { return Server.commands().length === 2 })
        Server.push(JSON.stringify({ type: "request-sent", ok: false, error: "用户不存在" }))
        tryCompare(AppState, "toast", "用户不存在")
        compare(field.text, "nobody")
        verify(findChild(page, "sent_nobody") === null)
    }

    // The requests this user sent stay listed, with the ones to this user, until the friend list
    // says they were accepted.
    function test_sentRequestsUntilAnswered() {
        var page = start({ pendingRequests: [{ id: "r1", fromName: "dave" }] })
        var field = find(page, "friendNameField")
        field.forceActiveFocus()
        var names = ["<b>bob</b>", "carol"]
        for (var i = 0; i < names.length; ++i) {
            field.text = names[i]
            keyClick(Qt.Key_Return)
            tryVerify(function() { return Server.commands().length === i + 1 })
            Server.push(JSON.stringify({ type: "request-sent", ok: true }))
            tryVerify(function() { return findChild(page, "sent_" + names[i]) !== null })
        }
        var bob = find(page, "sent_<b>bob</b>")
        compare(find(bob, "sentName").text, "<b>bob</b>")
        compare(find(bob, "sentName").textFormat, Text.PlainText)
        // Below the request to this user, inside the card.
        var card = find(page, "requestsCard")
        var carol = find(page, "sent_carol")
        verify(carol.mapToItem(card, 0, 0).y > find(page, "request_r1").mapToItem(card, 0, 0).y)
        verify(carol.mapToItem(card, 0, carol.height).y <= card.height)
        compare(find(page, "requestsHeader").text, "好友申请 (1)")

        Server.push(JSON.stringify({ type: "friend-update", friends: [{ id: "f9", username: "carol" }] }))
        tryVerify(function() { return findChild(page, "sent_carol") === null })
        verify(findChild(page, "sent_<b>bob</b>") !== null)
        compare(find(page, "sent_<b>bob</b>"), bob)
    }

    function test_tapFriendOpensConversation() {
        var page = start(friendsWorld())
        AppState.openRoom("global", "", "公共大厅")
        AppState.tabIndex = 1
        mouseClick(find(page, "friend_f3"))
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "f3")
        compare(AppState.currentRoomTitle, "carol")
        compare(AppState.tabIndex, 0)
    }
}
