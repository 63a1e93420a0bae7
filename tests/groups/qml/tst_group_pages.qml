import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The group settings page in the real window: opened by the chat pane's "群设置" button for the
// stored group or the room's placeholder, gone with the back control or after leaving, and at once
// when the session ends.
TestCase {
    id: testCase
    name: "GroupPages"
    when: windowShown

    Component { id: windowComponent; AppWindow {} }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function openSettings(window) {
        tryVerify(function() { return !window.stack.busy })
        var button = find(window.contentItem, "groupSettingsButton")
        tryVerify(function() { return button.visible && button.width > 0 })
        mouseClick(button)
        tryCompare(window.stack, "depth", 2)
        tryVerify(function() { return !window.stack.busy })
        return window.stack.currentItem
    }

    function test_settingsPageOverTheChat() {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        var window = createTemporaryObject(windowComponent, testCase)
        waitForRendering(window.contentItem)
        verify(TestServers.linkUp(JSON.stringify({
            type: "hello", self: { id: "me", username: "Me" },
            groups: [{ id: "g1", name: "周末爬山", owner: "f1", members: ["f1", "me"], memberNames: ["Ann", "Me"] }] })))
        TestServers.clearCommands()
        AppState.openRoom("group", "g1", "周末爬山")

        var page = openSettings(window)
        compare(page.objectName, "groupSettingsView")
        compare(find(page, "groupName").text, "周末爬山")
        compare(find(page, "memberCount").text, "2 人")
        mouseClick(find(page, "backButton"))
        tryCompare(window.stack, "depth", 1)

        // Leaving closes the page; the chat pane stays on the room.
        page = openSettings(window)
        mouseClick(find(page, "leaveTile"))
        var dialog = find(page, "confirmDialog")
        tryVerify(function() { return dialog.opened })
        mouseClick(find(dialog, "confirmButton"))
        tryCompare(window.stack, "depth", 1)
        tryVerify(function() { return TestServers.commandsOf("group-leave").length === 1 })
        compare(AppState.currentRoomId, "g1")

        // A group the store does not hold: the room's placeholder.
        AppState.openRoom("group", "g404", "旧群")
        page = openSettings(window)
        compare(find(page, "groupName").text, "旧群")
        compare(find(page, "memberCount").text, "0 人")
        verify(find(page, "leaveCard").visible)

        // The session ends while the page is open.
        TestServers.push(JSON.stringify({ type: "kicked" }))
        tryVerify(function() { return !AppState.loggedIn }, 5000)
        compare(window.stack.depth, 1)
    }
}
