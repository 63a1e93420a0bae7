import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The password login's second step on the real login screen, against a local server that asks for
// the code: the code field appears in place under the password with the focus and the server's
// text, Enter sends name, password and code together, a wrong code is cleared with the server's
// text, and a change of user name hides the field again.
TestCase {
    id: testCase
    name: "AuthTwoStep"
    width: 800
    height: 700
    visible: true
    when: windowShown

    Component { id: authComponent; AuthView { anchors.fill: parent } }

    readonly property string askReply: JSON.stringify({ error: "请输入两步验证码", totpRequired: true })
    readonly property string wrongReply: JSON.stringify({ error: "验证码错误", totpRequired: true })

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function shown(root, name) {
        var item = findChild(root, name)
        return item !== null && item.visible
    }

    function typeInto(field, text) {
        mouseClick(field)
        verify(field.activeFocus)
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function typeKeys(text) {
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function topOf(view, item) {
        return item.mapToItem(view, 0, 0).y
    }

    function init() {
        verify(TestServers.attach())
        TestServers.clearRest()
    }

    function askedForCode() {
        var view = createTemporaryObject(authComponent, testCase)
        verify(view !== null)
        waitForRendering(view)
        TestServers.queueRest(401, askReply)
        typeInto(find(view, "userField"), "alice")
        typeInto(find(view, "passwordField"), "secret")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return shown(view, "stepCodeField") }, 5000)
        return view
    }

    function test_codeFieldInPlaceAndEnterSubmits() {
        var view = askedForCode()
        var code = find(view, "stepCodeField"), password = find(view, "passwordField")
        verify(code.activeFocus)
        // Under the password, above the button; name and password kept, the code login's own
        // field not shown.
        var button = find(view, "submitButton")
        tryVerify(function() { return topOf(view, code) > topOf(view, password) + password.height }, 5000,
                  "code " + topOf(view, code) + ", password " + topOf(view, password))
        verify(topOf(view, code) + code.height <= topOf(view, button),
               "code " + topOf(view, code) + ", button " + topOf(view, button))
        compare(find(view, "userField").text, "alice")
        compare(password.text, "secret")
        verify(!shown(view, "codeField"))
        compare(find(view, "stepCodeMessage").text, "请输入两步验证码")
        compare(find(view, "stepCodeMessage").textFormat, Text.PlainText)
        verify(!find(view, "errorText").visible)

        // A wrong code: the server's text on the field, the field emptied, the focus kept.
        TestServers.queueRest(401, wrongReply)
        typeKeys("123456")
        keyClick(Qt.Key_Return)
        tryCompare(find(view, "stepCodeMessage"), "text", "验证码错误", 5000)
        compare(code.text, "")
        verify(code.activeFocus)
        verify(!view.form.busy)

        // The right one: Enter sends it with the name and password, and the login goes through.
        TestServers.queueRest(200, JSON.stringify({ token: "t-1", user: { id: "u-1", username: "alice",
                                                                            totpEnabled: true } }))
        typeKeys("654321")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return AppState.loggedIn }, 5000)
        var sent = TestServers.restRequestsTo("/api/login")
        compare(sent.length, 3)
        compare(sent[0].body.username, "alice")
        compare(sent[0].body.password, "secret")
        verify(sent[0].body.code === undefined)
        compare(sent[1].body.code, "123456")
        compare(sent[2].body.code, "654321")
        compare(sent[2].body.password, "secret")
        TestStore.signOut()
    }

    // Another user name is another account: the step ends, and the code typed goes with it.
    function test_userNameChangeHidesTheField() {
        var view = askedForCode()
        typeKeys("12")
        compare(view.form.code, "12")
        typeInto(find(view, "userField"), "x")
        verify(!shown(view, "stepCodeField"))
        compare(view.form.code, "")
        compare(find(view, "passwordField").text, "secret")
        // Enter in the password field is a plain password login again.
        TestServers.queueRest(401, JSON.stringify({ error: "用户名或密码错误" }))
        mouseClick(find(view, "passwordField"))
        keyClick(Qt.Key_Return)
        tryCompare(find(view, "errorText"), "text", "用户名或密码错误", 5000)
        var sent = TestServers.restRequestsTo("/api/login")
        compare(sent.length, 2)
        compare(sent[1].body.username, "alicex")
        verify(sent[1].body.code === undefined)
    }
}
