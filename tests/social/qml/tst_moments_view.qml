import QtQuick
import QtQuick.Controls
import QtTest
import Halcyra
import HalcyraSocialTest
import HalcyraTest

// The moments page on the real components with a real store linked to a local server: the feed
// arrives as frames, posts are real REST requests to it, likes, comments and deletes are commands.
TestCase {
    id: testCase
    name: "MomentsView"
    width: 900
    height: 700
    visible: true
    when: windowShown

    Component {
        id: stackComponent
        StackView {
            anchors.fill: parent
            initialItem: Item { objectName: "below" }
        }
    }
    Component { id: momentsComponent; MomentsView {} }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function localTime(y, m, d, h, min) { return new Date(y, m - 1, d, h, min).getTime() }

    function moment(id, author, time, extra) {
        var m = { id: id, author: author, authorName: author === "me" ? "Me" : author.toUpperCase(),
                  text: "moment " + id, time: time, likes: [], comments: [], images: [] }
        for (var k in extra) m[k] = extra[k]
        return m
    }

    function feed(list) { Server.push(JSON.stringify({ type: "moments", moments: list })) }

    // A signed-in store with `moments`, and the page pushed on a stack.
    function open(moments) {
        var h = { type: "hello", self: { id: "me", username: "Me" }, moments: moments }
        Server.setHello(JSON.stringify(h))
        if (!AppState.wsConnected) {
            TestStore.signIn("Me")
            AppState.connectIfNeeded()
            tryVerify(function() { return AppState.wsConnected }, 5000)
        } else {
            Server.push(JSON.stringify(h))
        }
        tryVerify(function() { return AppModels.moments.rowCount() === moments.length })
        Server.setReply(200, JSON.stringify({ moment: moment("new", "me", 1) }))
        Server.clearRequests()
        Server.clearCommands()
        var stack = createTemporaryObject(stackComponent, testCase)
        stack.push(momentsComponent, {}, StackView.Immediate)
        var page = stack.currentItem
        waitForRendering(page)
        return page
    }

    function card(page, id) {
        tryVerify(function() { return findChild(page, "moment_" + id) !== null })
        return find(page, "moment_" + id)
    }

    function shownOrder(page) {
        var list = find(page, "momentFeed")
        var out = []
        for (var i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain)
            out[i] = list.itemAtIndex(i).momentId
        }
        return out
    }

    // The commands the server received, as objects.
    function commands() {
        var texts = Server.commands()
        var out = []
        for (var i = 0; i < texts.length; ++i)
            out[i] = JSON.parse(texts[i])
        return out
    }

    function test_emptyAndTitle() {
        var page = open([])
        verify(find(page, "noMoments").visible)
        compare(find(page, "noMoments").text, "还没有朋友圈，快来发布第一条吧")
        compare(find(page, "composer").placeholderText, "分享新鲜事...")
        verify(find(page, "postButton").enabled)
        feed([moment("m1", "u1", 1000)])
        tryVerify(function() { return !find(page, "noMoments").visible })
    }

    function test_newestFirstWhateverTheStoreOrder() {
        var page = open([moment("a", "u1", localTime(2024, 3, 7, 9, 5)), moment("b", "u2", localTime(2024, 12, 25, 18, 30)),
                         moment("c", "u3", localTime(2024, 1, 1, 0, 0))])
        compare(shownOrder(page), ["b", "a", "c"])
        compare(find(card(page, "a"), "momentTime").text, "3-7 09:05")
        compare(find(card(page, "b"), "momentTime").text, "12-25 18:30")
        compare(find(card(page, "c"), "momentTime").text, "1-1 00:00")
        // The store keeps the server's order.
        compare(AppModels.moments.rowCount(), 3)
    }

    function test_cardContents() {
        var noName = moment("x", "u9", 5000, { text: "", comments: [{ text: "<b>hi</b>" }] })
        delete noName.authorName
        var page = open([
            moment("mine", "me", 3000, { likes: ["me", "u1", "u2"], text: "<i>今天</i>\n天气好",
                                         comments: [{ authorName: "U1", text: "赞" }, { authorName: "U2", text: "a & b" }] }),
            moment("theirs", "u1", 4000, { likes: ["u2"] }),
            noName])
        var mine = card(page, "mine"), theirs = card(page, "theirs"), x = card(page, "x")

        // Names: the author's, or 未知 with a "?" avatar.
        compare(find(mine, "momentAuthor").text, "Me")
        compare(find(x, "momentAuthor").text, "未知")
        compare(find(find(x, "momentAvatar"), "avatarLetter").text, "?")
        compare(find(x, "momentAvatar").radius, 20)

        // Text: plain, line height 1.5; none shown when empty.
        compare(find(mine, "momentText").text, "<i>今天</i>\n天气好")
        compare(find(mine, "momentText").textFormat, Text.PlainText)
        compare(find(mine, "momentText").lineHeight, 1.5)
        verify(!find(x, "momentText").visible)

        // Hearts: red and filled when I liked it; counts only when there are likes.
        compare(find(mine, "heart").kind, "heartFilled")
        compare(find(mine, "heart").color, Theme.red)
        compare(find(mine, "likeCount").text, "3")
        verify(find(mine, "likeCount").visible)
        compare(find(theirs, "heart").kind, "heart")
        compare(find(theirs, "heart").color, Theme.muted)
        verify(find(theirs, "likeCount").visible)
        verify(!find(x, "likeCount").visible)
        compare(find(mine, "commentCount").text, "2")
        verify(!find(theirs, "commentCount").visible)

        // Delete only on my own.
        verify(find(mine, "deleteMoment").visible)
        verify(!find(theirs, "deleteMoment").visible)
        verify(!find(x, "deleteMoment").visible)

        // Comments: "name: text" in one line; what users wrote is never markup.
        var lines = findChildren(mine, "commentLine")
        compare(lines.length, 2)
        compare(lines[0].text, '<font color="#4F8CFF">U1: </font>赞')
        compare(lines[1].text, '<font color="#4F8CFF">U2: </font>a &amp; b')
        var xl = findChildren(x, "commentLine")
        compare(xl[0].text, '<font color="#4F8CFF">未知: </font>&lt;b&gt;hi&lt;/b&gt;')
    }

    function findChildren(root, name) {
        var out = []
        function walk(item) {
            if (!item) return
            if (item.objectName === name) out[out.length] = item
            var kids = item.children || []
            for (var i = 0; i < kids.length; ++i) walk(kids[i])
        }
        walk(root)
        return out
    }

    function test_picturesThroughResourceUrl() {
        var page = open([moment("p", "u1", 1, { images: ["/uploads/a.png", "https://127.0.0.1:9/b.png", "http://h/c.png"] })])
        var pics = findChildren(card(page, "p"), "momentPicture")
        compare(pics.length, 3)
        compare(pics[0].url, Server.baseUrl + "/uploads/a.png")
        compare(pics[1].url, "https://127.0.0.1:9/b.png")
        // Only https counts as absolute here (ServerConfig::resourceUrlFor); avatars keep any
        // "http" reference whole by a rule of their own (AvatarRules::pictureUrl).
        compare(pics[2].url, Server.baseUrl + "http://h/c.png")
        compare(pics[0].width, 120)
        compare(pics[0].height, 120)
        verify(find(card(page, "p"), "momentPictures").visible)
    }

    function test_likeDeleteComment() {
        var page = open([moment("mine", "me", 2, { likes: ["me"] }), moment("theirs", "u1", 1)])
        mouseClick(find(card(page, "mine"), "likeControl"))
        mouseClick(find(card(page, "theirs"), "likeControl"))
        // Deleting asks first; a cancel sends nothing.
        var confirm = find(page, "deleteMomentDialog")
        mouseClick(find(card(page, "mine"), "deleteMoment"))
        tryVerify(function() { return confirm.opened })
        mouseClick(find(confirm, "cancelButton"))
        tryVerify(function() { return !confirm.visible })
        tryVerify(function() { return Server.commands().length === 2 })
        mouseClick(find(card(page, "mine"), "deleteMoment"))
        tryVerify(function() { return confirm.opened })
        mouseClick(find(confirm, "confirmButton"))
        tryVerify(function() { return !confirm.visible })
        tryVerify(function() { return Server.commands().length === 3 })
        compare(commands(), [{ type: "moment-like", mid: "mine" }, { type: "moment-like", mid: "theirs" },
                             { type: "moment-delete", mid: "mine" }])
        // Nothing changes before the server's new list.
        verify(findChild(page, "moment_mine") !== null)

        var dialog = find(page, "commentDialog")
        // A comment of only spaces sends nothing; the dialog closes.
        mouseClick(find(card(page, "theirs"), "commentControl"))
        tryVerify(function() { return dialog.opened })
        compare(dialog.title, "评论")
        var field = dialog.field
        tryVerify(function() { return field.activeFocus })
        compare(field.placeholderText, "输入评论")
        field.text = "   "
        mouseClick(find(dialog.footer, "commentSend"))
        tryVerify(function() { return !dialog.visible })
        // A fresh field each time; the text goes trimmed.
        mouseClick(find(card(page, "theirs"), "commentControl"))
        tryVerify(function() { return dialog.opened })
        compare(field.text, "")
        field.text = "  好看  "
        mouseClick(find(dialog.footer, "commentSend"))
        tryVerify(function() { return !dialog.visible })
        // 取消 sends nothing.
        mouseClick(find(card(page, "theirs"), "commentControl"))
        tryVerify(function() { return dialog.opened })
        field.text = "算了"
        mouseClick(find(dialog.footer, "commentCancel"))
        tryVerify(function() { return !dialog.visible })
        tryVerify(function() { return Server.commands().length === 4 })
        wait(50)
        compare(commands()[3], { type: "moment-comment", mid: "theirs", text: "好看" })
        compare(Server.commands().length, 4)
    }

    function test_likeChangesOneCardOnly() {
        var list = []
        for (var i = 0; i < 30; ++i)
            list[i] = moment("m" + i, "u" + (i % 3), 100000 - i)
        var page = open(list)
        var view = find(page, "momentFeed")
        view.positionViewAtIndex(15, ListView.Beginning)
        var y = view.contentY
        var c15 = view.itemAtIndex(15)
        var c16 = view.itemAtIndex(16)
        list[16] = moment("m16", "u1", 100000 - 16, { likes: ["u2"] })
        feed(list)
        tryCompare(c16, "likeCount", 1)
        // The same cards, the same place.
        compare(view.itemAtIndex(15), c15)
        compare(view.itemAtIndex(16), c16)
        compare(view.contentY, y)
    }

    function test_post() {
        var page = open([])
        var composer = find(page, "composer")
        var button = find(page, "postButton")

        // Only spaces: nothing is posted and the field keeps them. Enter never posts.
        composer.text = "   "
        mouseClick(button)
        compare(composer.text, "   ")
        composer.text = "  你好  "
        composer.forceActiveFocus()
        keyClick(Qt.Key_Return)
        wait(100)
        compare(Server.requests().length, 0)

        // Posted trimmed over REST with no pictures; the field empties at once.
        mouseClick(button)
        compare(composer.text, "")
        tryVerify(function() { return Server.requests().length === 1 })
        compare(Server.requests()[0], "POST /api/moment-post")
        compare(JSON.parse(Server.requestBodies()[0]), { token: "test-token", text: "你好", images: [] })
        tryCompare(AppState, "toast", "发布成功")
    }

    function test_failedPostGivesTextBack() {
        var page = open([])
        var composer = find(page, "composer")
        Server.setReply(429, JSON.stringify({ error: "发得太快了" }))
        composer.text = "第一条"
        mouseClick(find(page, "postButton"))
        compare(composer.text, "")
        tryCompare(AppState, "toast", "发布失败: 发得太快了")
        // The composer was still empty: the text is back.
        tryCompare(composer, "text", "第一条")

        // Typed something new while the post was out: that stays.
        Server.hold(true)
        mouseClick(find(page, "postButton"))
        compare(composer.text, "")
        tryVerify(function() { return Server.requests().length === 2 })
        composer.text = "新的"
        Server.release()
        tryVerify(function() { return page.viewState.postsInFlight === 0 })
        compare(composer.text, "新的")
    }

    function test_postOutlivesThePage() {
        var page = open([])
        var stack = page.StackView.view
        Server.hold(true)
        find(page, "composer").text = "走了也要发"
        mouseClick(find(page, "postButton"))
        tryVerify(function() { return Server.requests().length === 1 })
        mouseClick(find(page, "backButton"))
        tryVerify(function() { return stack.depth === 1 && !stack.busy })
        Server.release()
        tryCompare(AppState, "toast", "发布成功")
    }
}
