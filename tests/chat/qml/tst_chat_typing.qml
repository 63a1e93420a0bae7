import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// Typing fast in the chat pane with the link up (a local link server stands in for the chat
// server): every Enter is a message of its own, in typed order on the wire, each marked as the
// server confirms it.
TestCase {
    id: testCase
    name: "ChatTyping"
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

    // A fresh session: nothing typed in an earlier test is left in the outbox.
    function start() {
        TestStore.signOut()
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        verify(TestServers.linkUp(JSON.stringify({ type: "hello", self: { id: "me", username: "Me" },
                                                   features: ["client-ids", "error-client-id"], globalMsgs: [] })))
        TestServers.clearCommands()
        testCase.echoed = 0
        AppState.openRoom("global", "", "公共大厅")
        var pane = createTemporaryObject(paneComponent, testCase)
        waitForRendering(pane)
        return pane
    }

    // Answers each hall message command that has arrived and was not answered yet as the server
    // does: its own copy, naming the command's client id. Returns how many have arrived.
    property int echoed: 0
    function echoArrived() {
        var commands = TestServers.commandsOf("global")
        for (; testCase.echoed < commands.length; ++testCase.echoed) {
            var c = commands[testCase.echoed]
            verify(TestServers.push(JSON.stringify({ type: "global", id: "s" + testCase.echoed, from: "me", fromName: "Me",
                                                     content: c.content, clientId: c.clientId, time: Date.now() })))
        }
        return commands.length
    }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    // Ten texts, each ended by Enter as fast as the keys come: ten messages, none merged into
    // another, the field emptied by every Enter; they leave one by one in typed order and the
    // outbox empties as the server confirms each.
    function test_tenFastEnters() {
        var pane = start()
        var input = find(pane, "messageInput")
        input.forceActiveFocus()
        for (var i = 1; i <= 10; ++i) {
            typeText("burst " + i)
            keyClick(Qt.Key_Return)
            compare(input.text, "", "Enter " + i + " empties the field")
        }
        compare(pane.chatState.messages.count, 10)

        // While they go and come back confirmed, the room shows them in typed order throughout.
        var shuffled = ""
        tryVerify(function() {
            var arrived = echoArrived()
            var shown = ChatTest.roomMessages("global", "")
            for (var j = 0; j < shown.length && shuffled === ""; ++j) {
                if (shown[j].content !== "burst " + (j + 1))
                    shuffled = JSON.stringify(shown.map(function(m) { return m.content }))
            }
            return arrived === 10 && ChatTest.outboxCount() === 0
        }, 30000, "every message sent and confirmed (" + TestServers.commandsOf("global").length + " sent)")
        compare(shuffled, "", "shown out of typed order")
        var commands = TestServers.commandsOf("global")
        var stored = ChatTest.roomMessages("global", "")
        compare(commands.length, 10)
        compare(stored.length, 10)
        var clientIds = {}
        for (var k = 0; k < 10; ++k) {
            compare(commands[k].content, "burst " + (k + 1))
            verify(!(commands[k].clientId in clientIds), "a client id of its own")
            clientIds[commands[k].clientId] = true
            compare(stored[k].content, "burst " + (k + 1))
            compare(stored[k].messageId, "s" + k)
        }

        // The newest bubble is the server's copy, marked confirmed.
        var list = find(pane, "messageList")
        list.positionViewAtEnd()
        waitForRendering(list)
        var last = list.itemAtIndex(9)
        verify(last !== null)
        compare(last.content, "burst 10")
        verify(find(last, "confirmedMark").visible)
        verify(!find(last, "unsentMark").visible)
        verify(!find(last, "sendingMark").visible)
    }

    // With the link up, a message the server refuses by its client id is marked failed with the
    // reason under it; the one after it goes on and is confirmed.
    function test_refusedAmongSent() {
        var pane = start()
        var input = find(pane, "messageInput")
        input.forceActiveFocus()
        typeText("first")
        keyClick(Qt.Key_Return)
        typeText("second")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return TestServers.commandsOf("global").length === 2 }, 10000)
        var commands = TestServers.commandsOf("global")
        verify(TestServers.push(JSON.stringify({ type: "error", error: "操作太频繁，请稍后再试", clientId: commands[0].clientId })))
        testCase.echoed = 1
        tryVerify(function() { return echoArrived() === 2 && ChatTest.outboxCount() === 1 }, 10000)
        var stored = ChatTest.roomMessages("global", "")
        compare(stored.length, 2)
        verify(stored[0].failed)
        compare(stored[1].messageId, "s1")

        var list = find(pane, "messageList")
        waitForRendering(list)
        var refused = list.itemAtIndex(0)
        verify(find(refused, "failedMark").visible)
        compare(find(refused, "failureText").text, "操作太频繁，请稍后再试")
        verify(find(list.itemAtIndex(1), "confirmedMark").visible)
    }
}
