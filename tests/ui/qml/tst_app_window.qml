import QtQuick
import QtQuick.Controls
import QtTest
import Halcyra
import HalcyraTest

// The whole window: the toast over pushed pages and dialogs, and every page at the smallest size
// the window allows.
TestCase {
    id: testCase
    name: "AppWindow"
    when: windowShown

    Component { id: windowComponent; AppWindow {} }

    // An opaque page with no green in it, which counts the presses that reach it.
    Component {
        id: redPage
        Rectangle {
            color: "#ff0000"
            property int presses: 0
            MouseArea { anchors.fill: parent; onPressed: parent.presses++ }
        }
    }

    Component { id: momentsPage; MomentsView {} }
    Component { id: groupPage; GroupSettingsView {} }
    Component { id: twoFAPage; TwoFAView {} }

    Component {
        id: dialogComponent
        FormDialog { title: "确认"; Text { text: "?" } }
    }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function signedInWindow(width, height) {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me", role: "admin" }), true)
        var window = createTemporaryObject(windowComponent, testCase, { width: width, height: height })
        waitForRendering(window.contentItem)
        return window
    }

    // The brightest green in the toast's area: its white text reaches full green only when
    // nothing is drawn over it (a page hides it, a dialog's dimming darkens it).
    function toastGreen(window) {
        var toast = window.toast
        var image = grabImage(window.contentItem)
        var best = 0
        for (var y = Math.ceil(toast.y); y < toast.y + toast.height; y += 1)
            for (var x = Math.ceil(toast.x); x < toast.x + toast.width; x += 2)
                best = Math.max(best, image.pixel(x, y).g)
        return best
    }

    function test_toastAboveEverything() {
        TestStore.setToastDuration(60000)
        var window = signedInWindow(900, 640)
        var page = window.stack.push(redPage)
        tryVerify(function() { return !window.stack.busy })
        AppState.showToast("第一条")
        AppState.showToast("<b>发布成功</b>")
        verify(window.toast.visible)
        // Only the newest text, as plain text.
        compare(find(window.toast, "toastText").text, "<b>发布成功</b>")
        compare(find(window.toast, "toastText").textFormat, Text.PlainText)
        waitForRendering(window.contentItem)
        verify(toastGreen(window) > 0.9, "the toast is hidden by the pushed page")

        // It takes no input: a press on it reaches the page below.
        mouseClick(window.contentItem, window.toast.x + window.toast.width / 2, window.toast.y + window.toast.height / 2)
        compare(page.presses, 1)

        var dialog = createTemporaryObject(dialogComponent, window.contentItem)
        dialog.open()
        tryVerify(function() { return dialog.opened })
        waitForRendering(window.contentItem)
        verify(toastGreen(window) > 0.9, "the toast is dimmed by a dialog")
        dialog.close()
        tryVerify(function() { return !dialog.visible })
        window.stack.pop(null, StackView.Immediate)
        TestStore.setToastDuration(300)
        AppState.showToast("已重新连接")
        tryVerify(function() { return !window.toast.visible }, 4000)
        TestStore.setToastDuration(2000)
    }

    // Visible texts on screen whose boxes overlap: what a layout that has run out of room shows.
    function overlappingTexts(window, root) {
        var texts = []
        function walk(item) {
            if (!item.visible || item.opacity === 0)
                return
            if (item instanceof Text && item.text !== "" && item.width > 0) {
                var p = item.mapToItem(window.contentItem, 0, 0)
                var r = { x: p.x, y: p.y, w: item.contentWidth > 0 ? Math.min(item.width, item.contentWidth) : item.width,
                          h: Math.min(item.height, item.contentHeight), name: item.objectName + ":" + item.text }
                if (r.x < window.width && r.y < window.height && r.x + r.w > 0 && r.y + r.h > 0)
                    texts.push(r)
            }
            for (var i = 0; i < item.children.length; ++i)
                walk(item.children[i])
        }
        walk(root)
        var clashes = []
        for (var a = 0; a < texts.length; ++a)
            for (var b = a + 1; b < texts.length; ++b) {
                var s = texts[a], t = texts[b]
                if (s.x + s.w > t.x + 1 && t.x + t.w > s.x + 1 && s.y + s.h > t.y + 1 && t.y + t.h > s.y + 1)
                    clashes.push(s.name + " / " + t.name)
            }
        return clashes
    }

    // Nothing of the item sticks out of the window on the right or at the bottom.
    function inside(window, item, what) {
        var p = item.mapToItem(window.contentItem, 0, 0)
        verify(p.x >= -0.5 && p.x + item.width <= window.width + 0.5, what + " x " + p.x + " w " + item.width)
        verify(p.y >= -0.5 && p.y + item.height <= window.height + 0.5, what + " y " + p.y + " h " + item.height)
    }

    function checkPage(window, root, what) {
        waitForRendering(window.contentItem)
        var clashes = overlappingTexts(window, root)
        compare(clashes.length, 0, what + ": " + clashes.join(", "))
    }

    function test_minimumSize() {
        var longText = ""
        for (var i = 0; i < 12; ++i) longText += "一段很长的消息 with words "
        var window = signedInWindow(800, 600)
        compare(window.minimumWidth, 800)
        compare(window.minimumHeight, 600)
        compare(window.width, 800)
        compare(window.height, 600)
        verify(TestServers.linkUp(JSON.stringify({
            type: "hello", self: { id: "me", username: "Me", role: "admin" }, isAdmin: true,
            announcement: "今晚 22:00 维护，届时服务将暂停约半小时，请提前保存好正在编辑的内容",
            friends: [{ id: "f1", username: "一个名字相当长的好友" }],
            groups: [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1"], memberNames: ["Me", "F1"] }],
            globalMsgs: [{ id: "m1", from: "f1", fromName: "F1", content: longText, time: 1700000000000 },
                         { id: "m2", from: "me", fromName: "Me", content: longText, time: 1700000060000 }],
            moments: [{ id: "mo1", author: "f1", authorName: "F1", text: longText, time: 1700000000000 }] })))
        AppState.openRoom("global", "", "公共大厅")
        AppState.tabIndex = 0
        waitForRendering(window.contentItem)

        // The chat keeps its room: the session list gives way first.
        var sessions = find(window.contentItem, "sessionPane")
        verify(sessions.width < 260)
        var chat = find(window.contentItem, "chatView")
        verify(chat.width >= 480, "chat " + chat.width)
        inside(window, find(chat, "sendButton"), "send button")
        verify(find(chat, "messageInput").width >= 200)
        for (var m = 1; m <= 2; ++m) {
            var bubble = find(chat, "bubble_m" + m)
            var body = bubble.body.mapToItem(chat, 0, 0)
            verify(body.x >= 0 && body.x + bubble.body.width <= chat.width + 0.5, "bubble m" + m)
        }
        checkPage(window, find(window.contentItem, "messagesPage"), "messages")

        var pages = ["contactsPage", "discoverPage", "profilePage"]
        for (var k = 0; k < pages.length; ++k) {
            AppState.tabIndex = k + 1
            tryVerify(function() { return find(window.contentItem, pages[k]).page !== null })
            checkPage(window, find(window.contentItem, pages[k]), pages[k])
        }

        // The pushed pages.
        var pushed = [[momentsPage, {}, "moments"], [groupPage, { group: AppState.groupInfo("g1") }, "group settings"],
                      [twoFAPage, {}, "two-step"]]
        for (var n = 0; n < pushed.length; ++n) {
            window.stack.push(pushed[n][0], pushed[n][1])
            tryVerify(function() { return !window.stack.busy })
            checkPage(window, window.stack.currentItem, pushed[n][2])
            window.stack.pop(null, StackView.Immediate)
        }

        // And the login screen the window shows after a logout.
        TestStore.signOut()
        tryVerify(function() { return findChild(window.contentItem, "authView") !== null })
        checkPage(window, find(window.contentItem, "authView"), "login")
        inside(window, find(window.contentItem, "authView"), "login screen")
    }
}
