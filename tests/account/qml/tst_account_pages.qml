import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The two-step page over the home screen in the real window: pushed from the profile page, gone
// with the back control, with a finished switch, and at once when the session ends.
TestCase {
    id: testCase
    name: "AccountPages"
    when: windowShown

    Component { id: windowComponent; AppWindow {} }

    function initTestCase() {
        verify(TestServers.attach())
    }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function openTwoFA(window) {
        AppState.tabIndex = 3
        var profile = find(window.contentItem, "profileView")
        var item = find(profile, "twoFAItem")
        tryVerify(function() { return item.visible && item.width > 0 })
        tryVerify(function() { return !window.stack.busy })
        mouseClick(item)
        tryCompare(window.stack, "depth", 2)
        tryVerify(function() { return !window.stack.busy })
        return window.stack.currentItem
    }

    function test_twoFAPageOverTheHomeScreen() {
        TestStore.signInAs(JSON.stringify({ id: "u1", username: "alice", totpEnabled: true }), false)
        var window = createTemporaryObject(windowComponent, testCase)
        verify(window !== null)
        waitForRendering(window.contentItem)

        var page = openTwoFA(window)
        compare(page.objectName, "twoFAView")
        compare(page.twoFA.mode, "on")
        mouseClick(find(page, "backButton"))
        tryCompare(window.stack, "depth", 1)

        // A finished switch closes it too.
        page = openTwoFA(window)
        TestServers.replyRest(200, JSON.stringify({ ok: true }))
        page.twoFA.code = "123456"
        page.twoFA._disable()
        tryCompare(window.stack, "depth", 1, 5000)
        verify(!AppState.totpEnabled)

        // The session ends while it is open: the login screen shows at once.
        page = openTwoFA(window)
        compare(page.twoFA.mode, "off")
        find(window.contentItem, "profileView").profile.logout()
        tryVerify(function() { return !AppState.loggedIn }, 5000)
        compare(window.stack.depth, 1)
        tryVerify(function() { return findChild(window.contentItem, "authView") !== null })
    }
}
