import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The server address dialog of the login screen, on the real components with a real store,
// against local stand-ins for each thing that may answer at an address.
TestCase {
    id: testCase
    name: "ServerDialog"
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

    function openDialog() {
        var view = createTemporaryObject(authComponent, testCase)
        verify(view !== null)
        waitForRendering(view)
        mouseClick(find(view, "serverLink"))
        tryVerify(function() { return view.serverDialog.opened })
        return view
    }

    function type(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        field.remove(0, field.length)
        field.insert(0, text)
    }

    function cleanup() {
        TestStore.signOut()
    }

    // "测试连接" says what answered; the address in use does not change by testing.
    function test_testConnection_data() {
        return [
            { tag: "a chat server", address: TestAddressServers.chatServer, result: "连接成功", passed: true },
            { tag: "wrong certificate", address: TestAddressServers.wrongCertificate,
              result: "证书无效：无法验证服务器的身份", passed: false },
            { tag: "not a chat server", address: TestAddressServers.otherServer, result: "不是 Halcyra 服务器",
              passed: false },
            { tag: "nothing listening", address: TestAddressServers.nothingListening, result: "无法连接到服务器",
              passed: false },
        ]
    }
    function test_testConnection(data) {
        var view = openDialog()
        var dialog = view.serverDialog
        var before = AppState.baseUrl
        compare(find(dialog, "serverAddressField").text, before)
        type(find(dialog, "serverAddressField"), data.address)
        mouseClick(find(dialog, "serverTestButton"))
        verify(dialog.server.testing)
        tryVerify(function() { return !dialog.server.testing }, 15000)
        var result = find(dialog, "serverTestResult")
        compare(result.text, data.result)
        verify(Qt.colorEqual(result.color, data.passed ? Theme.green : Theme.red))
        compare(dialog.server.testPassed, data.passed)
        compare(AppState.baseUrl, before)
        // Typing anew drops the verdict of the old address.
        type(find(dialog, "serverAddressField"), data.address + "x")
        compare(result.text, "")
    }

    // Checked before anything is sent: the dialog stays open and says why.
    function test_invalidAddressIsRefused_data() {
        return [
            { tag: "empty", address: "   ", error: "请输入服务器地址" },
            { tag: "plain http", address: "http://127.0.0.1:8443", error: "服务器地址须以 https:// 开头" },
            { tag: "with a path", address: "https://chat.example.org/app", error: "服务器地址无效，只能包含主机名和端口" },
        ]
    }
    function test_invalidAddressIsRefused(data) {
        var view = openDialog()
        var dialog = view.serverDialog
        var before = AppState.baseUrl
        type(find(dialog, "serverAddressField"), data.address)
        mouseClick(find(dialog, "serverTestButton"))
        compare(find(dialog, "serverAddressError").text, data.error)
        verify(!dialog.server.testing)
        mouseClick(find(dialog, "confirmButton"))
        verify(dialog.opened)
        compare(find(dialog, "serverAddressError").text, data.error)
        compare(AppState.baseUrl, before)
    }

    // Saved, the trimmed address is shown under the card and the next login goes there.
    function test_loginGoesToTheChosenServer() {
        var view = openDialog()
        var dialog = view.serverDialog
        type(find(dialog, "serverAddressField"), "  " + TestAddressServers.chatServer + "/ ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        compare(AppState.baseUrl, TestAddressServers.chatServer)
        compare(find(view, "serverAddress").text, TestAddressServers.chatServer)

        view.form.userName = "alice"
        view.form.password = "pw"
        mouseClick(find(view, "submitButton"))
        tryVerify(function() { return AppState.loggedIn }, 10000)
        var logins = TestAddressServers.chatServerPaths().filter(function(p) { return p === "/api/login" })
        compare(logins.length, 1)
    }

    // A session belongs to the server it was opened on.
    function test_refusedWhileLoggedIn() {
        var view = openDialog()
        var dialog = view.serverDialog
        var before = AppState.baseUrl
        TestStore.signIn("bob")
        type(find(dialog, "serverAddressField"), "https://other.example.org")
        mouseClick(find(dialog, "confirmButton"))
        verify(dialog.opened)
        compare(find(dialog, "serverAddressError").text, "请先退出登录再更换服务器")
        compare(AppState.baseUrl, before)
    }
}
