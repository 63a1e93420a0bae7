import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// A start from an earlier run's cache: the home screen shows the session list and the open room's
// messages before any link, with the strip saying the link is not up yet.
TestCase {
    id: testCase
    name: "StartFromCache"
    width: 1000
    height: 640
    visible: true
    when: windowShown

    Component { id: rootComponent; RootView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function cleanup() {
        TestStore.signOut()
    }

    function test_homeFillsFromCacheBeforeAnyLink() {
        TestStore.writeCache(30)
        var root = createTemporaryObject(rootComponent, testCase)
        TestStore.startFromCache()
        tryVerify(function() { return findChild(root, "homeView") !== null })
        // The session list and the hall's newest messages, from disk, with no link at all.
        tryVerify(function() { return findChild(root, "sessionList") !== null && find(root, "sessionList").count >= 2 })
        tryVerify(function() { return findChild(root, "messageList") !== null && find(root, "messageList").count === 30 })
        verify(!AppState.wsConnected)
        verify(find(root, "reconnectNotice").visible)
        compare(AppState.currentRoomType, "global")
        compare(AppState.unreadCount("dm", "u-friend"), 0)
    }

    // A draft from the last run is back in its row and its room, with the caret at its end; what
    // is typed goes to the cache as it is typed, and sending the text takes the draft away.
    function test_draftsKeptInTheCache() {
        TestStore.writeCache(3, "约个时间\n明天下午")
        var root = createTemporaryObject(rootComponent, testCase)
        TestStore.startFromCache()
        tryVerify(function() { return findChild(root, "session_dm_u-friend") !== null })
        var preview = find(find(root, "session_dm_u-friend"), "sessionPreview")
        tryCompare(preview, "text", "[草稿] 约个时间")
        compare(find(find(root, "session_global_"), "sessionPreview").text, "老朋友: 大厅第3条")

        AppState.openRoom("dm", "u-friend", "老朋友")
        tryVerify(function() { return findChild(root, "messageInput") !== null })
        var input = find(root, "messageInput")
        compare(input.text, "约个时间\n明天下午")
        compare(input.cursorPosition, input.length)

        input.text = "改了主意"
        compare(JSON.stringify(TestStore.cachedDrafts()), JSON.stringify({ "dm:u-friend": "改了主意" }))
        compare(preview.text, "[草稿] 改了主意")
        input.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(input.text, "")
        compare(JSON.stringify(TestStore.cachedDrafts()), "{}")
        compare(preview.text, "我: 改了主意")
    }
}
