import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The root switch with a fresh store: login screen first, a new home screen once a token is set.
TestCase {
    id: testCase
    name: "RootView"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component { id: rootComponent; RootView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function test_rootSwitchesOnToken() {
        var root = createTemporaryObject(rootComponent, testCase)
        verify(!AppState.loggedIn)
        tryVerify(function() { return findChild(root, "authView") !== null })
        compare(findChild(root, "homeView"), null)

        TestStore.signIn("张三")
        tryVerify(function() { return findChild(root, "homeView") !== null })
        tryVerify(function() { return findChild(root, "authView") === null })
        // Right after login the notice shows until the first hello: connecting in a run that has
        // had no link yet, reconnecting in one that lost its link.
        verify(find(root, "reconnectNotice").visible)
        compare(find(root, "reconnectText").text, AppState.everConnected ? "正在重连…" : "正在连接…")
        compare(findChild(find(root, "railAvatar"), "avatarLetter").text, "张")
        compare(find(root, "pageArea").currentIndex, AppState.tabIndex)
    }
}
