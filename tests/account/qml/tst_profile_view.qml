import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The profile page on the real components with a real store that talks to local servers: REST
// requests and real-time commands are read where they arrive.
TestCase {
    id: testCase
    name: "ProfileView"
    width: 900
    height: 640
    visible: true
    when: windowShown

    Component { id: pageComponent; ProfileView { anchors.fill: parent } }
    Component { id: spyComponent; SignalSpy {} }

    readonly property string hello: JSON.stringify({ type: "hello", self: { id: "u1", username: "alice" } })

    function initTestCase() {
        verify(TestServers.attach())
        // Each test starts without the toast of the one before.
        TestStore.setToastDuration(600)
    }

    function init() {
        TestServers.replyRest(200, JSON.stringify({ ok: true }))
        TestServers.clearRest()
        tryVerify(function() { return !AppState.toastVisible }, 2000)
    }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function user(fields) {
        var u = { id: "u1", username: "alice", role: "user", totpEnabled: false }
        for (var k in fields) u[k] = fields[k]
        return JSON.stringify(u)
    }

    function makePage(fields, admin) {
        TestStore.signInAs(user(fields), admin === true)
        var page = createTemporaryObject(pageComponent, testCase)
        waitForRendering(page)
        return page
    }

    function requestsTo(target) {
        return TestServers.restRequestsTo(target)
    }

    function test_roleLabel_data() {
        return [
            { tag: "admin role, admin flag", role: "admin", admin: true, label: "站长", color: Theme.amber },
            { tag: "bot", role: "bot", admin: false, label: "机器人", color: Theme.muted },
            { tag: "user", role: "user", admin: false, label: "普通用户", color: Theme.muted },
            { tag: "other role", role: "moderator", admin: false, label: "普通用户", color: Theme.muted },
            // The colour follows the flag, not the role.
            { tag: "admin role, no flag", role: "admin", admin: false, label: "站长", color: Theme.muted },
            { tag: "user role, admin flag", role: "user", admin: true, label: "普通用户", color: Theme.amber },
        ]
    }

    function test_roleLabel(data) {
        var page = makePage({ role: data.role }, data.admin)
        compare(find(page, "roleLabel").text, data.label)
        verify(Qt.colorEqual(find(page, "roleLabel").color, data.color), String(find(page, "roleLabel").color))
        compare(find(page, "profileName").text, "alice")
        compare(find(page, "profileTitle").text, "我的")
    }

    function test_adminItemsFollowTheFlag() {
        var page = makePage({ role: "user" }, false)
        verify(!find(page, "clearHallItem").visible)
        verify(!find(page, "announceItem").visible)
        TestStore.signInAs(user({ role: "user" }), true)
        verify(find(page, "clearHallItem").visible)
        verify(find(page, "announceItem").visible)
        TestStore.signInAs(user({ role: "admin" }), false)
        verify(!find(page, "clearHallItem").visible)
        verify(!find(page, "announceItem").visible)
        // The logout item is red.
        verify(Qt.colorEqual(find(page, "logoutItem").textColor, Theme.red))
        verify(Qt.colorEqual(find(page, "logoutItem").iconColor, Theme.red))
    }

    function test_twoStepCheckFollowsTotp() {
        var page = makePage({ totpEnabled: false }, false)
        var item = find(page, "twoFAItem")
        verify(findChild(item, "arrowIcon") !== null)
        compare(findChild(item, "totpCheckIcon"), null)
        TestStore.signInAs(user({ totpEnabled: true }), false)
        tryVerify(function() { return findChild(item, "totpCheckIcon") !== null })
        compare(findChild(item, "arrowIcon"), null)
        // Tapped outside the application window, the page only asks for the two-step page.
        var spy = createTemporaryObject(spyComponent, testCase, { target: page, signalName: "twoFARequested" })
        mouseClick(item)
        compare(spy.count, 1)
    }

    function test_noUser() {
        TestStore.signInAs(user({ role: "admin" }), true)
        var page = createTemporaryObject(pageComponent, testCase)
        page.profile.logout()
        tryVerify(function() { return !AppState.loggedIn })
        compare(find(page, "roleLabel").text, "普通用户")
        verify(Qt.colorEqual(find(page, "roleLabel").color, Theme.muted))
        compare(find(page, "profileName").text, "")
        compare(findChild(find(page, "profileAvatar"), "avatarLetter").text, "?")
        verify(findChild(find(page, "twoFAItem"), "arrowIcon") !== null)
        verify(!find(page, "announceItem").visible)
    }

    function openDialog(page, item, dialogName) {
        mouseClick(find(page, item))
        var dialog = find(page, dialogName)
        tryVerify(function() { return dialog.opened })
        return dialog
    }

    function type(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        field.remove(0, field.length)
        field.insert(0, text)
    }

    function test_changeUsername() {
        var page = makePage({}, false)
        var dialog = openDialog(page, "changeUsernameItem", "usernameDialog")
        compare(dialog.title, "修改用户名")
        var field = find(dialog, "newNameField")
        compare(field.text, "")
        compare(field.placeholderText, "新用户名")
        TestServers.replyRest(200, JSON.stringify({ ok: true, user: { id: "u1", username: "阿丽", role: "user" } }), 400)
        type(field, "  阿丽  ")
        // Enter in the field confirms, as the button does.
        keyClick(Qt.Key_Return)
        // Open and unchanged while the request runs; presses (and Enter again) change nothing.
        verify(dialog.opened)
        mouseClick(find(dialog, "confirmButton"))
        keyClick(Qt.Key_Return)
        verify(dialog.opened)
        mouseClick(testCase, 5, 5)
        verify(dialog.visible)
        compare(field.text, "  阿丽  ")
        tryVerify(function() { return !dialog.visible }, 5000)
        var sent = requestsTo("/api/change-username")
        compare(sent.length, 1)
        compare(sent[0].body.newUsername, "阿丽")
        compare(sent[0].body.token, "test-token")
        compare(find(page, "profileName").text, "阿丽")
        compare(AppState.userName, "阿丽")
        verify(!AppState.toastVisible)

        // Reopened: the field starts empty. Only spaces: closes without a request.
        dialog = openDialog(page, "changeUsernameItem", "usernameDialog")
        compare(find(dialog, "newNameField").text, "")
        type(find(dialog, "newNameField"), "   ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        compare(requestsTo("/api/change-username").length, 1)
        verify(!AppState.toastVisible)

        // A refusal: the toast, and the dialog closes.
        TestServers.replyRest(400, JSON.stringify({ error: "用户名已存在" }))
        dialog = openDialog(page, "changeUsernameItem", "usernameDialog")
        type(find(dialog, "newNameField"), "bob")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible }, 5000)
        compare(AppState.toast, "修改失败: 用户名已存在")
        compare(AppState.userName, "阿丽")
    }

    function test_cancelAndOutsideChangeNothing() {
        var page = makePage({}, false)
        var dialog = openDialog(page, "changeUsernameItem", "usernameDialog")
        type(find(dialog, "newNameField"), "x")
        mouseClick(find(dialog, "cancelButton"))
        tryVerify(function() { return !dialog.visible })
        dialog = openDialog(page, "changePasswordItem", "passwordDialog")
        mouseClick(testCase, 5, 5)
        tryVerify(function() { return !dialog.visible })
        wait(50)
        compare(TestServers.restRequests().length, 0)
    }

    function test_changePassword() {
        var page = makePage({}, false)
        var dialog = openDialog(page, "changePasswordItem", "passwordDialog")
        compare(dialog.title, "修改密码")
        var oldField = find(dialog, "oldPasswordField")
        var newField = find(dialog, "newPasswordField")
        var repeatField = find(dialog, "repeatPasswordField")
        compare(oldField.placeholderText, "旧密码")
        compare(newField.placeholderText, "新密码")
        compare(repeatField.placeholderText, "确认新密码")
        compare(oldField.echoMode, TextInput.Password)
        compare(newField.echoMode, TextInput.Password)
        compare(repeatField.echoMode, TextInput.Password)
        compare(newField.passwordCharacter, "•")
        compare(repeatField.passwordCharacter, "•")
        // All empty: still sent, as typed.
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible }, 5000)
        var sent = requestsTo("/api/change-password")
        compare(sent.length, 1)
        compare(sent[0].body.oldPassword, "")
        compare(sent[0].body.newPassword, "")
        compare(sent[0].body.newPassword2, "")
        compare(AppState.toast, "密码修改成功")
        verify(AppState.loggedIn)

        // Spaces are part of a password; the new one goes twice.
        TestServers.replyRest(400, JSON.stringify({ error: "旧密码错误" }))
        dialog = openDialog(page, "changePasswordItem", "passwordDialog")
        type(find(dialog, "oldPasswordField"), " old ")
        type(find(dialog, "newPasswordField"), " new pw ")
        type(find(dialog, "repeatPasswordField"), " new pw ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible }, 5000)
        sent = requestsTo("/api/change-password")
        compare(sent[1].body.oldPassword, " old ")
        compare(sent[1].body.newPassword, " new pw ")
        compare(sent[1].body.newPassword2, " new pw ")
        compare(AppState.toast, "修改失败: 旧密码错误")
    }

    // The new password is typed twice; two that differ are not sent, and the dialog says why.
    function test_passwordMismatch() {
        var page = makePage({}, false)
        var dialog = openDialog(page, "changePasswordItem", "passwordDialog")
        var error = find(dialog, "passwordError")
        verify(!error.visible)
        type(find(dialog, "oldPasswordField"), "old-pw")
        type(find(dialog, "newPasswordField"), "new-pw")
        type(find(dialog, "repeatPasswordField"), "new-pW")
        mouseClick(find(dialog, "confirmButton"))
        verify(dialog.visible)
        verify(error.visible)
        compare(error.text, "两次输入的密码不一致")
        compare(error.textFormat, Text.PlainText)

        // Put right: sent once, and the dialog closes.
        var repeat = find(dialog, "repeatPasswordField")
        repeat.clear()
        type(repeat, "new-pw")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible }, 5000)
        var sent = requestsTo("/api/change-password")
        compare(sent.length, 1)
        compare(sent[0].body.newPassword, "new-pw")
        compare(sent[0].body.newPassword2, "new-pw")

        // Opened again: fresh fields, no complaint.
        dialog = openDialog(page, "changePasswordItem", "passwordDialog")
        verify(!find(dialog, "passwordError").visible)
        compare(find(dialog, "repeatPasswordField").text, "")
    }

    // The announcement editor takes several lines, counts up to the server's limit and stops there.
    function test_announcementEditor() {
        var page = makePage({ role: "admin" }, true)
        var dialog = openDialog(page, "announceItem", "announceDialog")
        var field = find(dialog, "announcementField")
        var counter = find(dialog, "announcementCounter")
        compare(counter.text, "0/" + Limits.announcementChars)
        field.text = "第一行"
        field.cursorPosition = field.length
        // Enter starts a line; an emoji counts as one.
        keyClick(Qt.Key_Return)
        field.insert(field.cursorPosition, "😀")
        verify(dialog.visible)
        compare(field.text, "第一行\n😀")
        compare(counter.text, "5/" + Limits.announcementChars)
        compare(counter.color, Theme.muted)
        var full = ""
        for (var i = 0; i < Limits.announcementChars; ++i) full += "字"
        field.text = full + "多"
        compare(field.text, full)
        compare(counter.text, Limits.announcementChars + "/" + Limits.announcementChars)
        compare(counter.color, Theme.amber)
        find(dialog, "cancelButton").clicked()
        tryVerify(function() { return !dialog.visible })
    }

    function test_adminActions() {
        var page = makePage({ role: "admin" }, true)
        verify(TestServers.linkUp(JSON.stringify({ type: "hello", self: { id: "u1", username: "alice" }, isAdmin: true })))
        TestServers.clearCommands()

        var dialog = openDialog(page, "announceItem", "announceDialog")
        compare(dialog.title, "发布公告")
        compare(find(dialog, "confirmButton").text, "发布")
        compare(find(dialog, "announcementField").placeholderText, "公告内容")
        type(find(dialog, "announcementField"), "    ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })

        dialog = openDialog(page, "announceItem", "announceDialog")
        type(find(dialog, "announcementField"), "  今晚 8 点维护  ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })

        // Clearing the hall asks first: a cancel sends nothing, a confirmation sends the command.
        dialog = openDialog(page, "clearHallItem", "clearHallDialog")
        mouseClick(find(dialog, "cancelButton"))
        tryVerify(function() { return !dialog.visible })
        dialog = openDialog(page, "clearHallItem", "clearHallDialog")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        tryVerify(function() { return TestServers.commands().length >= 2 })
        var commands = TestServers.commands()
        compare(commands.length, 2)
        compare(commands[0].type, "announce")
        compare(commands[0].content, "今晚 8 点维护")
        compare(commands[1].type, "clear-hall")
        // Done only when the server says so, and the administrator is told.
        verify(AppState.toast !== "公共大厅已清空")
        TestServers.push(JSON.stringify({ type: "hall-cleared" }))
        tryCompare(AppState, "toast", "公共大厅已清空")
        TestServers.push(JSON.stringify({ type: "announcement-update", announcement: "今晚 8 点维护" }))
        tryCompare(AppState, "toast", "公告已发布")
    }

    function test_logoutEndsTheSession() {
        var page = makePage({}, false)
        verify(TestServers.linkUp(JSON.stringify({
            type: "hello", self: { id: "u1", username: "alice" },
            friends: [{ id: "f1", username: "友" }], pendingRequests: [{ id: "r1", fromName: "Q" }],
            groups: [{ id: "g1", name: "群", owner: "u1", members: ["u1"] }] })))
        TestServers.push(JSON.stringify({ type: "presence", online: ["u1", "f1"] }))
        tryCompare(AppState, "onlineCount", 2)
        compare(AppModels.friends.rowCount(), 1)
        mouseClick(find(page, "logoutItem"))
        mouseClick(find(page, "logoutItem"))  // a second tap adds nothing
        tryVerify(function() { return !AppState.loggedIn }, 5000)
        compare(requestsTo("/api/logout").length, 1)
        compare(requestsTo("/api/logout")[0].body.token, "test-token")
        verify(!AppState.wsConnected)
        tryVerify(function() { return !TestServers.linkOpen() })
        compare(AppModels.friends.rowCount(), 0)
        compare(AppModels.groups.rowCount(), 0)
        compare(AppModels.friendRequests.rowCount(), 0)
        compare(AppState.onlineCount, 0)
    }
}
