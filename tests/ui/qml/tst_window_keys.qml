import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The keyboard on the whole window: opening a room puts the keys in its input however it was
// opened, a page that is not shown gets none, Enter confirms the one-field dialogs, and Esc
// leaves the pages pushed over the home screen. A real store on a local link; what the keys did
// is read back from the commands and requests the servers got.
TestCase {
    id: testCase
    name: "WindowKeys"
    when: windowShown

    Component { id: windowComponent; AppWindow {} }
    Component { id: momentsPage; MomentsView {} }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function signedInWindow() {
        verify(TestServers.attach())
        TestServers.replyRest(200, JSON.stringify({ ok: true }))
        TestServers.clearRest()
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        AppState.tabIndex = 0
        var window = createTemporaryObject(windowComponent, testCase, { width: 800, height: 600 })
        waitForRendering(window.contentItem)
        verify(TestServers.linkUp(JSON.stringify({
            type: "hello", self: { id: "me", username: "Me" },
            friends: [{ id: "f1", username: "alice" }, { id: "f2", username: "bob" }],
            groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"], memberNames: ["Me", "alice"] }],
            globalMsgs: [], dmRooms: {}, groupMsgs: {} })))
        TestServers.clearCommands()
        window.requestActivate()
        tryVerify(function() { return window.active })
        return window
    }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    // The page frames other than the shown one hold no active focus.
    function verifyHiddenPagesHaveNoKeys(window) {
        var frames = ["messagesPage", "contactsPage", "discoverPage", "profilePage"]
        for (var i = 0; i < frames.length; ++i) {
            var frame = find(window.contentItem, frames[i])
            if (!frame.visible)
                verify(!frame.activeFocus, frames[i] + " is hidden and has the keys")
        }
    }

    function test_openingARoomFocusesItsInput_data() {
        return [
            { tag: "from 消息", way: "messages", command: "dm", to: "f2" },
            { tag: "from 联系人 after 发送申请", way: "contacts", command: "dm", to: "f2" },
            { tag: "from 发现", way: "discover", command: "group", to: "g1" },
            { tag: "from a notice over a pushed page", way: "notice", command: "dm", to: "f1" },
        ]
    }

    function test_openingARoomFocusesItsInput(data) {
        var window = signedInWindow()
        var requestsBefore = 0
        if (data.way === "messages") {
            AppState.openRoom("global", "", "公共大厅")
            tryVerify(function() { return findChild(window.contentItem, "session_dm_f2") !== null })
            mouseClick(find(window.contentItem, "session_dm_f2"))
        } else if (data.way === "contacts") {
            // The button takes the focus when pressed; the page it is on then goes out of sight.
            AppState.tabIndex = HomeTab.Contacts
            tryVerify(function() { return findChild(window.contentItem, "friendNameField") !== null })
            mouseClick(find(window.contentItem, "friendNameField"))
            typeText("zed")
            mouseClick(find(window.contentItem, "sendRequestButton"))
            tryVerify(function() { return TestServers.commandsOf("friend-request").length === 1 })
            verify(TestServers.push(JSON.stringify({ type: "request-sent", ok: false, error: "用户不存在" })))
            tryCompare(AppState, "toast", "用户不存在")
            requestsBefore = 1
            mouseClick(find(window.contentItem, "friend_f2"))
        } else if (data.way === "discover") {
            AppState.tabIndex = HomeTab.Discover
            tryVerify(function() { return findChild(window.contentItem, "group_g1") !== null })
            waitForRendering(window.contentItem)
            mouseClick(find(window.contentItem, "group_g1"))
        } else {
            AppState.tabIndex = HomeTab.Contacts
            window.stack.push(momentsPage)
            tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
            verify(AppState.openNoticeTarget("dm:f1"))
            compare(window.stack.depth, 1)
        }
        compare(AppState.tabIndex, HomeTab.Messages)
        compare(AppState.currentRoomId, data.to)
        var input = find(window.contentItem, "messageInput")
        tryVerify(function() { return input.activeFocus }, 2000, "the input has no keys")
        verifyHiddenPagesHaveNoKeys(window)

        // What is typed lands in the input, and Enter sends it there, not anywhere hidden.
        ChatTest.forgetLastSend()
        typeText("hi")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return TestServers.commandsOf(data.command).length === 1 })
        var sent = TestServers.commandsOf(data.command)[0]
        compare(sent.content, "hi")
        compare(data.command === "dm" ? sent.to : sent.gid, data.to)
        compare(TestServers.commandsOf("friend-request").length, requestsBefore)
    }

    // The notice of a friend request opens the requests, over whatever page was pushed.
    function test_requestNoticeOpensTheRequests() {
        var window = signedInWindow()
        AppState.tabIndex = HomeTab.Discover
        window.stack.push(momentsPage)
        tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
        verify(AppState.openNoticeTarget("requests"))
        compare(window.stack.depth, 1)
        compare(AppState.tabIndex, HomeTab.Contacts)
        tryVerify(function() { return findChild(window.contentItem, "requestsCard") !== null })
        verify(find(window.contentItem, "contactsPage").visible)
        verifyHiddenPagesHaveNoKeys(window)
    }

    // Switching pages moves the keys with them; back on a page, what had them there has them again.
    function test_pagesSwitchTheKeys() {
        var window = signedInWindow()
        AppState.openRoom("dm", "f1", "alice")
        var input = find(window.contentItem, "messageInput")
        tryVerify(function() { return input.activeFocus })
        AppState.tabIndex = HomeTab.Contacts
        tryVerify(function() { return findChild(window.contentItem, "friendNameField") !== null })
        verify(!input.activeFocus)
        verifyHiddenPagesHaveNoKeys(window)
        typeText("x")
        compare(input.text, "")
        AppState.tabIndex = HomeTab.Messages
        verify(input.activeFocus)
        verifyHiddenPagesHaveNoKeys(window)
    }

    function test_enterInTheAddFriendField() {
        var window = signedInWindow()
        AppState.tabIndex = HomeTab.Contacts
        tryVerify(function() { return findChild(window.contentItem, "friendNameField") !== null })
        var field = find(window.contentItem, "friendNameField")
        mouseClick(field)
        typeText(" zed ")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return TestServers.commandsOf("friend-request").length === 1 })
        compare(TestServers.commandsOf("friend-request")[0].username, "zed")
        verify(TestServers.push(JSON.stringify({ type: "request-sent", ok: true })))
        tryCompare(field, "text", "")
    }

    // Enter confirms a dialog with one text field; in the password dialog it goes on field by
    // field and confirms in the last.
    function test_enterConfirmsDialogs_data() {
        return [
            { tag: "修改用户名", item: "changeUsernameItem", dialog: "usernameDialog", fields: ["ali"],
              request: "/api/change-username" },
            { tag: "修改密码", item: "changePasswordItem", dialog: "passwordDialog", fields: ["old", "pw1", "pw1"],
              request: "/api/change-password" },
            { tag: "修改群名称", item: "renameTile", dialog: "renameDialog", fields: ["hikers"], command: "group-rename" },
        ]
    }

    function test_enterConfirmsDialogs(data) {
        var window = signedInWindow()
        var root = window.contentItem
        if (data.command) {
            AppState.openRoom("group", "g1", "周末爬山")
            mouseClick(find(window.contentItem, "groupSettingsButton"))
            tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
            root = window.stack.currentItem
        } else {
            AppState.tabIndex = HomeTab.Profile
            tryVerify(function() { return findChild(window.contentItem, "profileView") !== null })
            root = find(window.contentItem, "profileView")
        }
        mouseClick(find(root, data.item))
        var dialog = find(root, data.dialog)
        tryVerify(function() { return dialog.opened })
        if (data.command) {
            // The field opens with the current name.
            keyClick(Qt.Key_A, Qt.ControlModifier)
            keyClick(Qt.Key_Delete)
        }
        for (var i = 0; i < data.fields.length; ++i) {
            verify(dialog.visible, "closed before field " + i)
            typeText(data.fields[i])
            keyClick(Qt.Key_Return)
        }
        tryVerify(function() { return !dialog.visible }, 5000)
        if (data.command) {
            tryVerify(function() { return TestServers.commandsOf(data.command).length === 1 })
            compare(TestServers.commandsOf(data.command)[0].name, data.fields[0])
        } else {
            var sent = TestServers.restRequestsTo(data.request)
            compare(sent.length, 1)
            if (data.fields.length === 1) {
                compare(sent[0].body.newUsername, data.fields[0])
            } else {
                compare(sent[0].body.oldPassword, "old")
                compare(sent[0].body.newPassword, "pw1")
                compare(sent[0].body.newPassword2, "pw1")
            }
        }
    }

    // Esc leaves each pushed page, after closing a dialog open on it; the keys go back where they were.
    function test_escLeavesPushedPages_data() {
        return [
            { tag: "群设置", open: "groupSettingsButton", page: "groupSettingsView", dialogItem: "renameTile", dialog: "renameDialog" },
            { tag: "朋友圈", open: "enterMoments", page: "momentsView" },
            { tag: "两步验证", open: "twoFAItem", page: "twoFAView" },
        ]
    }

    function test_escLeavesPushedPages(data) {
        var window = signedInWindow()
        AppState.openRoom("group", "g1", "周末爬山")
        var input = find(window.contentItem, "messageInput")
        if (data.page === "momentsView")
            AppState.tabIndex = HomeTab.Discover
        else if (data.page === "twoFAView")
            AppState.tabIndex = HomeTab.Profile
        tryVerify(function() { return findChild(window.contentItem, data.open) !== null })
        mouseClick(find(window.contentItem, data.open))
        tryVerify(function() { return !window.stack.busy && window.stack.depth === 2 })
        compare(window.stack.currentItem.objectName, data.page)
        if (data.dialog) {
            mouseClick(find(window.stack.currentItem, data.dialogItem))
            var dialog = find(window.stack.currentItem, data.dialog)
            tryVerify(function() { return dialog.opened })
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return !dialog.visible })
            compare(window.stack.depth, 2)
        }
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !window.stack.busy && window.stack.depth === 1 })
        if (data.page === "groupSettingsView")
            tryVerify(function() { return input.activeFocus }, 2000, "the keys did not come back to the input")
        verifyHiddenPagesHaveNoKeys(window)
        // On the home screen Esc leaves nothing.
        keyClick(Qt.Key_Escape)
        compare(window.stack.depth, 1)
        verify(AppState.loggedIn)
    }
}
