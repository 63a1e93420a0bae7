import QtQuick
import QtTest
import Halcyra

// The login screen on the real components with a real store (whose server port is closed, so a
// request fails fast with the store's own "登录失败: " text).
TestCase {
    id: testCase
    name: "AuthView"
    width: 800
    height: 700
    visible: true
    when: windowShown

    Component { id: authComponent; AuthView { anchors.fill: parent } }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function typeInto(field, text) {
        mouseClick(field)
        verify(field.activeFocus)
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    // Whether an item is on screen; parts of a form not shown yet may not exist at all.
    function shown(root, name) {
        var item = findChild(root, name)
        return item !== null && item.visible
    }

    function errorOf(view) {
        var error = find(view, "errorText")
        return error.visible ? error.text : null
    }

    function makeView() {
        var view = createTemporaryObject(authComponent, testCase)
        verify(view !== null)
        waitForRendering(view)
        return view
    }

    function test_validation_data() {
        return [
            { tag: "empty user", user: "", password: "pw", error: "请输入用户名" },
            { tag: "user of spaces", user: "   ", password: "pw", error: "请输入用户名" },
            { tag: "empty password", user: "alice", password: "", error: "请输入密码" },
            { tag: "register, empty confirm", register: true, user: "alice", password: "pw", confirm: "", error: "请输入密码" },
            { tag: "register, mismatch", register: true, user: "alice", password: "pw", confirm: "px", error: "两次密码不一致" },
            { tag: "code login, empty code", totp: true, user: "alice", password: "pw", error: "请输入验证码" },
        ]
    }

    function test_validation(data) {
        var view = makeView()
        if (data.register)
            mouseClick(find(view, "toggleLink"))
        if (data.totp)
            mouseClick(find(view, "totpModeButton"))
        typeInto(find(view, "userField"), data.user)
        if (find(view, "passwordField").visible)
            typeInto(find(view, "passwordField"), data.password)
        if (data.register)
            typeInto(find(view, "confirmField"), data.confirm)
        mouseClick(find(view, "submitButton"))
        compare(errorOf(view), data.error)
        verify(!view.form.busy)
        verify(find(view, "submitLabel").visible)
    }

    function test_formsShowTheirFields() {
        var view = makeView()
        var password = find(view, "passwordField"), modes = find(view, "modeRow")
        compare(find(view, "submitLabel").text, "登录")
        verify(password.visible && !shown(view, "codeField") && !shown(view, "confirmField") && modes.visible)
        compare(find(view, "toggleLink").text, "没有账号？去注册")

        mouseClick(find(view, "totpModeButton"))
        compare(find(view, "submitLabel").text, "验证码登录")
        verify(shown(view, "codeField") && !password.visible && !shown(view, "confirmField"))
        verify(shown(view, "codeHint"))

        mouseClick(find(view, "toggleLink"))
        compare(find(view, "submitLabel").text, "注册")
        compare(find(view, "toggleLink").text, "已有账号？去登录")
        verify(password.visible && shown(view, "confirmField") && !shown(view, "codeField") && !modes.visible)
        compare(password.echoMode, TextInput.Password)
        compare(find(view, "confirmField").echoMode, TextInput.Password)
        compare(password.passwordCharacter, "•")
    }

    function test_enterSubmitsExceptInUserField() {
        var view = makeView()
        typeInto(find(view, "userField"), "   ")
        keyClick(Qt.Key_Return)
        compare(errorOf(view), null)
        typeInto(find(view, "passwordField"), "pw")
        keyClick(Qt.Key_Return)
        compare(errorOf(view), "请输入用户名")
    }

    // Every way out of the code form (and re-pressing its own button) clears the code; the user
    // name and the password survive.
    function test_codeClearedOnEveryChangeOfForm_data() {
        return [
            { tag: "code button again", action: "totpModeButton" },
            { tag: "password button", action: "passwordModeButton" },
            { tag: "link to registration", action: "toggleLink" },
        ]
    }

    function test_codeClearedOnEveryChangeOfForm(data) {
        var view = makeView()
        typeInto(find(view, "userField"), "alice")
        typeInto(find(view, "passwordField"), "secret")
        mouseClick(find(view, "totpModeButton"))
        var code = find(view, "codeField")
        typeInto(code, "12")
        compare(view.form.code, "12")
        mouseClick(find(view, data.action))
        compare(view.form.code, "")
        compare(code.text, "")
        // Back in the code form the field is empty.
        if (view.form.registerMode)
            mouseClick(find(view, "toggleLink"))
        mouseClick(find(view, "totpModeButton"))
        compare(code.text, "")
        compare(find(view, "userField").text, "alice")
        compare(view.form.password, "secret")
    }

    // While the request is out the button is disabled with its spinner; the link still works.
    function test_busyShowsSpinner() {
        var view = makeView()
        typeInto(find(view, "userField"), "alice")
        typeInto(find(view, "passwordField"), "pw")
        var button = find(view, "submitButton")
        mouseClick(button)
        verify(view.form.busy)
        verify(!button.enabled)
        verify(find(view, "submitSpinner").visible)
        compare(find(view, "submitSpinner").width, 20)
        verify(!find(view, "submitLabel").visible)
        mouseClick(find(view, "totpModeButton"))
        verify(view.form.totpMode)
        mouseClick(find(view, "passwordModeButton"))
        tryVerify(function() { return !view.form.busy }, 5000)
        verify(button.enabled)
        compare(findChild(view, "submitSpinner"), null)
        verify(find(view, "submitLabel").visible)
        verify(errorOf(view).indexOf("登录失败: ") === 0, errorOf(view))
    }

    function test_userTextIsPlain() {
        var view = makeView()
        view.form.userName = "<b>x</b>"
        compare(find(view, "userField").text, "<b>x</b>")
        compare(find(view, "errorText").textFormat, Text.PlainText)
    }

    // The screen goes away while a request is out: its late result is dropped without harm.
    function test_lateResultDroppedWhenScreenIsGone() {
        var view = makeView()
        typeInto(find(view, "userField"), "alice")
        typeInto(find(view, "passwordField"), "pw")
        mouseClick(find(view, "submitButton"))
        verify(view.form.busy)
        view.destroy()
        wait(300)
        verify(!AppState.loggedIn)
        // A fresh screen starts empty and idle.
        var next = makeView()
        verify(!next.form.busy)
        compare(errorOf(next), null)
        compare(find(next, "userField").text, "")
    }
}
