import QtQuick
import QtTest
import Halcyra
import HalcyraAccountTest
import HalcyraTest

// The two-step verification page on the real components with a real store talking to a local
// REST server: the three states and their texts, the busy button, the QR code (decoded back with
// zbar), the copy button and its notice, and answers that come after the page closed.
TestCase {
    id: testCase
    name: "TwoFAView"
    width: 700
    height: 900
    visible: true
    when: windowShown

    Component { id: pageComponent; TwoFAView { anchors.fill: parent } }
    Component { id: spyComponent; SignalSpy {} }

    readonly property string secret: "JBSWY3DPEHPK3PXP"
    readonly property string uri: "otpauth://totp/Halcyra:alice?secret=JBSWY3DPEHPK3PXP&issuer=Halcyra"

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

    function makePage(totpEnabled) {
        TestStore.signInAs(JSON.stringify({ id: "u1", username: "alice", totpEnabled: totpEnabled }), false)
        var page = createTemporaryObject(pageComponent, testCase)
        waitForRendering(page)
        return page
    }

    function enableReply(fields) {
        var r = { ok: true, secret: secret, uri: uri }
        for (var k in fields) {
            if (fields[k] === undefined) delete r[k]; else r[k] = fields[k]
        }
        return JSON.stringify(r)
    }

    function shown(page, names) {
        var all = ["onCard", "disableCard", "confirmCard", "enableCard", "explainCard"]
        for (var i = 0; i < all.length; ++i)
            compare(find(page, all[i]).visible, names.indexOf(all[i]) >= 0, all[i])
    }

    function type(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        field.remove(0, field.length)
        field.insert(0, text)
    }

    function enable(page) {
        mouseClick(find(page, "enableButton"))
        tryCompare(page.twoFA, "mode", "confirm", 5000)
    }

    function test_offState() {
        var page = makePage(false)
        shown(page, ["enableCard", "explainCard"])
        compare(find(page, "enableButton").text, "开启两步验证")
        verify(!find(page, "enableError").visible)
        verify(!find(page, "enableButtonSpinner").visible)

        // The spinner stands in the busy button, which cannot be pressed.
        TestServers.replyRest(200, enableReply({}), 400)
        mouseClick(find(page, "enableButton"))
        verify(page.twoFA.busy)
        verify(!find(page, "enableButton").enabled)
        verify(find(page, "enableButtonSpinner").visible)
        mouseClick(find(page, "enableButton"))
        tryCompare(page.twoFA, "mode", "confirm", 5000)
        compare(TestServers.restRequests().length, 1)
        compare(TestServers.restRequests()[0].target, "/api/2fa/enable")
        shown(page, ["confirmCard"])
        compare(find(page, "secretText").text, "密钥：" + secret)
        verify(find(page, "qrCode").visible)
        verify(!find(page, "qrPlaceholder").visible)
    }

    function test_enableFailures_data() {
        return [
            { tag: "not ok", status: 200, body: JSON.stringify({ ok: false }), toast: "" },
            { tag: "refused", status: 500, body: JSON.stringify({ error: "服务器错误" }), toast: "开启失败: 服务器错误" },
        ]
    }

    function test_enableFailures(data) {
        var page = makePage(false)
        TestServers.replyRest(data.status, data.body)
        mouseClick(find(page, "enableButton"))
        tryVerify(function() { return !page.twoFA.busy }, 5000)
        compare(page.twoFA.mode, "off")
        verify(find(page, "enableError").visible)
        compare(find(page, "enableError").text, "开启失败，请重试")
        if (data.toast !== "")
            compare(AppState.toast, data.toast)
    }

    function test_qrCode() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({}))
        enable(page)
        var qr = find(page, "qrCode")
        waitForRendering(qr)
        compare(qr.width, 200)
        compare(qr.height, 200)
        compare(AccountTest.decodeQr(qr), uri)
        // Crisp: only black and white, no smoothed module edges.
        compare(AccountTest.greyShare(qr), 0)
        // 200 x 200 with a white margin of 10: the finder patterns reach the margin on three sides.
        var box = AccountTest.darkBox(qr)
        compare([box.width, box.height], [200, 200])
        compare([box.left, box.top, box.right, box.bottom], [10, 10, 189, 189])
        // Level L and the smallest symbol: these 67 bytes need version 4 (33 modules) at level L,
        // and version 5 at any higher level.
        compare(qr.version, 4)
        compare(qr.moduleCount, 33)
    }

    function test_missingSecretOrUri() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({ secret: undefined, uri: undefined }))
        enable(page)
        verify(find(page, "qrPlaceholder").visible)
        verify(!find(page, "qrCode").visible)
        compare(find(page, "secretText").text, "密钥：")
        // Copying nothing leaves the clipboard alone, but the notice still shows.
        AccountTest.setClipboardText("before")
        mouseClick(find(page, "copyButton"))
        compare(AccountTest.clipboardText(), "before")
        verify(find(page, "copyNotice").visible)
    }

    function test_copySecret() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({}))
        enable(page)
        var notice = find(page, "copyNotice")
        verify(!notice.visible)
        mouseClick(find(page, "copyButton"))
        compare(AccountTest.clipboardText(), secret)
        verify(notice.visible)
        compare(find(notice, "copyNoticeText").text, "密钥已复制")
        // For one second; AppState's toast is not used.
        verify(!AppState.toastVisible)
        wait(700)
        verify(notice.visible)
        tryVerify(function() { return !notice.visible }, 1000)
    }

    function test_confirm() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({}))
        enable(page)
        TestServers.clearRest()
        var closed = createTemporaryObject(spyComponent, testCase, { target: page, signalName: "closed" })
        var field = find(page, "confirmCodeField")
        var error = find(page, "confirmError")
        compare(find(page, "confirmButton").text, "确认绑定")

        // Empty, then only spaces: no request.
        mouseClick(find(page, "confirmButton"))
        compare(error.text, "请输入验证码")
        verify(error.visible)
        // Typing answers the error: it goes with the first edit.
        type(field, "   ")
        compare(error.text, "")
        mouseClick(find(page, "confirmButton"))
        compare(error.text, "请输入验证码")
        wait(50)
        compare(TestServers.restRequests().length, 0)

        // A wrong code: the store's toast and the page's own line; the code stays.
        TestServers.replyRest(400, JSON.stringify({ error: "验证码错误" }))
        type(field, " 000000 ")
        mouseClick(find(page, "confirmButton"))
        tryCompare(error, "text", "验证码错误，请重试", 5000)
        compare(AppState.toast, "确认失败: 验证码错误")
        compare(field.text, " 000000 ")
        compare(TestServers.restRequests()[0].body.code, "000000")
        compare(page.twoFA.mode, "confirm")

        // The right code (the old error goes as it is typed): the page closes and the store's user has two-step verification on.
        TestServers.replyRest(200, JSON.stringify({ ok: true }))
        type(field, "123456")
        compare(error.text, "")
        mouseClick(find(page, "confirmButton"))
        tryCompare(closed, "count", 1, 5000)
        verify(AppState.totpEnabled)
        compare(TestServers.restRequests()[1].target, "/api/2fa/confirm")
    }

    function test_onStateAndDisable() {
        var page = makePage(true)
        shown(page, ["onCard", "disableCard"])
        compare(find(page, "disableButton").text, "关闭两步验证")
        var closed = createTemporaryObject(spyComponent, testCase, { target: page, signalName: "closed" })
        mouseClick(find(page, "disableButton"))
        compare(find(page, "disableError").text, "请输入验证码")
        TestServers.replyRest(400, JSON.stringify({ error: "验证码错误" }))
        type(find(page, "disableCodeField"), "111111")
        mouseClick(find(page, "disableButton"))
        tryCompare(find(page, "disableError"), "text", "验证码错误，请重试", 5000)
        compare(AppState.toast, "关闭失败: 验证码错误")
        verify(AppState.totpEnabled)
        TestServers.replyRest(200, JSON.stringify({ ok: true }))
        mouseClick(find(page, "disableButton"))
        tryCompare(closed, "count", 1, 5000)
        verify(!AppState.totpEnabled)
        var sent = TestServers.restRequestsTo("/api/2fa/disable")
        compare(sent.length, 2)
        compare(sent[1].body.code, "111111")
    }

    // The page does not follow the store: it re-reads the flag only on its own changes.
    function test_onStateWinsOverConfirm() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({}))
        enable(page)
        TestStore.signInAs(JSON.stringify({ id: "u1", username: "alice", totpEnabled: true }), false)
        shown(page, ["confirmCard"])
        mouseClick(find(page, "confirmButton"))  // an empty code: a change of the page's own
        shown(page, ["onCard", "disableCard"])
        compare(findChild(page, "qrCode").visible, false)
    }

    function test_lateAnswersAfterClosing() {
        var page = makePage(false)
        TestServers.replyRest(200, enableReply({}), 300)
        mouseClick(find(page, "enableButton"))
        page.twoFA.close()  // the back control
        wait(600)
        compare(page.twoFA.mode, "off")
        compare(page.twoFA.secret, "")
        verify(page.twoFA.busy)

        // A page destroyed while confirming: the store still takes the answer.
        page = makePage(false)
        TestServers.replyRest(200, enableReply({}))
        enable(page)
        TestServers.replyRest(200, JSON.stringify({ ok: true }), 300)
        type(find(page, "confirmCodeField"), "123456")
        mouseClick(find(page, "confirmButton"))
        page.destroy()
        tryVerify(function() { return AppState.totpEnabled }, 5000)
    }
}
