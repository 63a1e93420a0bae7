import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// Moving between rooms from the keyboard on the real window: Ctrl+K's quick switcher (typing
// filters, arrows choose, Enter opens the room and focuses its input, Esc closes) and Alt+Up /
// Alt+Down / Alt+Shift+Down, also while the chat input has the focus.
TestCase {
    id: testCase
    name: "RoomKeys"
    when: windowShown

    Component { id: windowComponent; AppWindow { width: 1040; height: 700 } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function send(event) { verify(ChatTest.inject(JSON.stringify(event)), JSON.stringify(event)) }

    function dm(id, from, time) {
        return { type: "dm", id: id, from: from, fromName: from.toUpperCase(), content: "hi " + id,
                 time: time, to: "me" }
    }

    // The window over a fresh session: 公共大厅, Rob, bob, Bobby, 周末爬山 (no messages yet).
    function openWindow() {
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }))
        send({ type: "hello", self: { id: "me", username: "Me" }, features: ["read-marks"], hallName: "公共大厅",
               friends: [{ id: "f1", username: "Rob" }, { id: "f2", username: "bob" },
                         { id: "f3", username: "Bobby" }],
               groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"] }],
               globalMsgs: [], dmRooms: {}, groupMsgs: {} })
        var window = createTemporaryObject(windowComponent, testCase)
        window.requestActivate()
        tryVerify(function() { return window.active })
        tryVerify(function() { return findChild(window.contentItem, "session_group_g1") !== null })
        return window
    }

    function inputOf(window) { return find(window.contentItem, "messageInput") }

    function cleanup() {
        AppState.setMuted("dm", "f2", false)
    }

    function test_quickSwitcher() {
        var window = openWindow()
        var switcher = find(window.contentItem, "homeView").quickSwitcher
        AppState.openRoom("global", "", "公共大厅")
        var input = inputOf(window)
        input.forceActiveFocus()
        input.text = "没写完的话"
        input.cursorPosition = 0

        // Ctrl+K works while the input has the focus, and leaves what is typed there alone.
        keyClick(Qt.Key_K, Qt.ControlModifier)
        tryVerify(function() { return switcher.opened })
        compare(input.text, "没写完的话")
        verify(switcher.field.activeFocus)
        compare(switcher.resultList.count, 5)

        // Typing filters by name, names that start with it first; the best match is chosen.
        function titles() {
            switcher.resultList.forceLayout()
            var out = []
            for (var i = 0; i < switcher.resultList.count; ++i)
                out.push(find(switcher.resultList.itemAtIndex(i), "switcherTitle").text)
            return out.join(",")
        }
        function chosen() {
            switcher.resultList.forceLayout()
            var out = []
            for (var i = 0; i < switcher.resultList.count; ++i)
                if (switcher.resultList.itemAtIndex(i).chosen)
                    out.push(i)
            return out.join(",")
        }
        keyClick(Qt.Key_B)
        tryCompare(switcher.resultList, "count", 3)
        compare(titles(), "bob,Bobby,Rob")
        compare(chosen(), "0")
        // Arrows choose, stopping at the ends; Enter opens the choice.
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Down)
        compare(chosen(), "2")
        keyClick(Qt.Key_Up)
        compare(chosen(), "1")
        keyClick(Qt.Key_O)
        compare(switcher.field.text, "bo")
        tryCompare(switcher.resultList, "count", 2)
        compare(titles(), "bob,Bobby")
        compare(chosen(), "0")
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        compare(AppState.currentRoomType, "dm")
        compare(AppState.currentRoomId, "f3")
        compare(AppState.currentRoomTitle, "Bobby")
        tryVerify(function() { return !switcher.visible })
        tryVerify(function() { return inputOf(window).activeFocus })

        // From another page: the room opens on the messages page. A click on a result opens it too.
        AppState.tabIndex = 2
        keyClick(Qt.Key_K, Qt.ControlModifier)
        tryVerify(function() { return switcher.opened })
        compare(switcher.field.text, "")
        keyClick(Qt.Key_Down)
        compare(chosen(), "1")
        switcher.resultList.forceLayout()
        mouseClick(switcher.resultList.itemAtIndex(4))
        compare(AppState.currentRoomId, "g1")
        compare(AppState.tabIndex, 0)
        tryVerify(function() { return !switcher.visible })
        tryVerify(function() { return inputOf(window).activeFocus })

        // Esc closes without opening anything; a text that matches nothing says so.
        keyClick(Qt.Key_K, Qt.ControlModifier)
        tryVerify(function() { return switcher.opened })
        keyClick(Qt.Key_Z)
        tryCompare(switcher.resultList, "count", 0)
        verify(find(switcher.contentItem, "switcherEmpty").visible)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !switcher.visible })
        compare(AppState.currentRoomId, "g1")
    }

    function test_altKeys() {
        var window = openWindow()
        AppState.openRoom("dm", "f1", "Rob")
        // Alt+Down / Alt+Up: the next / previous room of the list; its input takes the focus.
        keyClick(Qt.Key_Down, Qt.AltModifier)
        compare(AppState.currentRoomId, "f2")
        tryVerify(function() { return inputOf(window).activeFocus })
        keyClick(Qt.Key_Up, Qt.AltModifier)
        keyClick(Qt.Key_Up, Qt.AltModifier)
        compare(AppState.currentRoomType, "global")
        keyClick(Qt.Key_Up, Qt.AltModifier)  // nothing above the hall
        compare(AppState.currentRoomType, "global")
        verify(inputOf(window).activeFocus)

        // Alt+Shift+Down: the next room with unread messages, past muted ones.
        AppState.setMuted("dm", "f2", true)
        send(dm("m1", "f2", 1700000001000))
        send(dm("m2", "f3", 1700000002000))
        send({ type: "group", id: "m3", from: "f1", fromName: "ALICE", content: "出发", time: 1700000003000, gid: "g1" })
        // 公共大厅, 周末爬山, Bobby, bob (muted), Rob.
        tryCompare(find(window.contentItem, "session_group_g1"), "index", 1)
        keyClick(Qt.Key_Down, Qt.AltModifier | Qt.ShiftModifier)
        compare(AppState.currentRoomId, "g1")
        keyClick(Qt.Key_Down, Qt.AltModifier | Qt.ShiftModifier)
        compare(AppState.currentRoomId, "f3")
        tryVerify(function() { return inputOf(window).activeFocus })
        // Read as they opened: only the muted room is left, which is not visited.
        keyClick(Qt.Key_Down, Qt.AltModifier | Qt.ShiftModifier)
        compare(AppState.currentRoomId, "f3")
        compare(AppState.unreadCount("dm", "f2"), 1)
    }
}
