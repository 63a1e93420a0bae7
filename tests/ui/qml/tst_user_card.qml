import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The card a name or a picture opens, in the whole window with a real store on a local link: who
// it is and whether they are online, 发消息 (their conversation, with the keys in its input, from
// a pushed page too) and 加好友 / 已是好友 / 待验证.
TestCase {
    id: testCase
    name: "UserCard"
    when: windowShown

    Component { id: windowComponent; AppWindow {} }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function msg(id, from, fromName) {
        return { id: id, from: from, fromName: fromName, content: "来自 " + fromName, time: 1700000000000 + id.length }
    }

    function signedInWindow() {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        AppState.tabIndex = 0
        var window = createTemporaryObject(windowComponent, testCase, { width: 800, height: 600 })
        waitForRendering(window.contentItem)
        verify(TestServers.linkUp(JSON.stringify({
            type: "hello", self: { id: "me", username: "Me" },
            friends: [{ id: "f1", username: "alice" }],
            groups: [{ id: "g1", name: "周末爬山", owner: "f1", members: ["f1", "me", "u7"],
                       memberNames: ["alice", "Me", "<b>小七</b>"] }],
            globalMsgs: [msg("h1", "u7", "<b>小七</b>"), msg("h22", "f1", "alice"), msg("h333", "me", "Me")],
            dmRooms: {}, groupMsgs: {} })))
        TestServers.push(JSON.stringify({ type: "presence", online: ["f1"] }))
        tryCompare(AppState, "onlineCount", 1)
        TestServers.clearCommands()
        window.requestActivate()
        tryVerify(function() { return window.active })
        return window
    }

    function bubble(window, id) {
        tryVerify(function() { return findChild(window.contentItem, "bubble_" + id) !== null })
        return find(window.contentItem, "bubble_" + id)
    }

    // Presses `item` and returns the card of `owner` (the pane or page that shows it), once open.
    function openCardFrom(owner, item) {
        mouseClick(item)
        var card = find(owner, "userCard")
        tryVerify(function() { return card.opened })
        return card
    }

    function test_hallSender() {
        var window = signedInWindow()
        AppState.openRoom("global", "", "公共大厅")
        var stranger = bubble(window, "h1")
        var pane = find(window.contentItem, "chatView")

        // The name and the picture both open it; the user's own do not.
        var card = openCardFrom(pane, find(stranger, "senderName"))
        compare(find(card.contentItem, "userCardName").text, "<b>小七</b>")
        compare(find(card.contentItem, "userCardName").textFormat, Text.PlainText)
        compare(find(card.contentItem, "userCardPresence").text, "离线")
        TestServers.push(JSON.stringify({ type: "presence", online: ["f1", "u7"] }))
        tryCompare(find(card.contentItem, "userCardPresence"), "text", "在线")
        var friendButton = find(card.contentItem, "userCardFriend")
        compare(friendButton.text, "加好友")
        verify(friendButton.enabled)
        mouseClick(friendButton)
        tryVerify(function() { return TestServers.commandsOf("friend-request").length === 1 })
        compare(TestServers.commandsOf("friend-request")[0].username, "<b>小七</b>")
        tryVerify(function() { return !card.visible })
        TestServers.push(JSON.stringify({ type: "request-sent", ok: true }))
        tryCompare(AppState, "toast", "验证请求已发送")

        // Asked already: 待验证, nothing more to press.
        card = openCardFrom(pane, find(stranger, "bubbleAvatar"))
        compare(find(card.contentItem, "userCardName").text, "<b>小七</b>")
        compare(friendButton.text, "待验证")
        verify(!friendButton.enabled)
        card.close()
        tryVerify(function() { return !card.visible })

        // A friend: 已是好友; 发消息 opens the conversation with the keys in its input.
        card = openCardFrom(pane, find(bubble(window, "h22"), "senderName"))
        compare(find(card.contentItem, "userCardPresence").text, "在线")
        compare(friendButton.text, "已是好友")
        verify(!friendButton.enabled)
        mouseClick(find(card.contentItem, "userCardMessage"))
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "f1")
        compare(AppState.currentRoomTitle, "alice")
        tryVerify(function() { return !card.visible })
        tryVerify(function() { return find(window.contentItem, "messageInput").activeFocus })

        // The user's own name opens nothing.
        AppState.openRoom("global", "", "公共大厅")
        var mine = bubble(window, "h333")
        verify(!mine.nameTappable)
        mouseClick(find(mine, "bubbleAvatar"))
        verify(!card.visible)
    }

    // From a group's member list on the pushed settings page: 发消息 leaves the page for the chat.
    function test_groupMember() {
        var window = signedInWindow()
        AppState.openRoom("group", "g1", "周末爬山")
        mouseClick(find(window.contentItem, "groupSettingsButton"))
        tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
        var page = window.stack.currentItem
        tryVerify(function() { return findChild(page, "member_u7") !== null })
        var card = openCardFrom(page, find(find(page, "member_u7"), "memberNameTap"))
        compare(find(card.contentItem, "userCardName").text, "<b>小七</b>")
        compare(find(card.contentItem, "userCardFriend").text, "加好友")
        mouseClick(find(card.contentItem, "userCardMessage"))
        tryVerify(function() { return window.stack.depth === 1 })
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "u7")
        compare(AppState.currentRoomTitle, "<b>小七</b>")
        tryVerify(function() { return find(window.contentItem, "messageInput").activeFocus })

        // The user's own row opens nothing.
        AppState.openRoom("group", "g1", "周末爬山")
        mouseClick(find(window.contentItem, "groupSettingsButton"))
        tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
        page = window.stack.currentItem
        tryVerify(function() { return findChild(page, "member_me") !== null })
        mouseClick(find(find(page, "member_me"), "memberNameTap"))
        verify(!find(page, "userCard").visible)
    }
}
