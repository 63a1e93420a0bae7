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
}
