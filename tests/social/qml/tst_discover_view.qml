import QtQuick
import QtTest
import Halcyra
import HalcyraSocialTest
import HalcyraTest

// The discover page on the real components with a real store linked to a local server: groups
// arrive as frames, searches are real requests to it.
TestCase {
    id: testCase
    name: "DiscoverView"
    width: 1100
    height: 640
    visible: true
    when: windowShown

    Component { id: pageComponent; DiscoverView { anchors.fill: parent } }

    Component { id: windowComponent; AppWindow {} }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function hello(groups) {
        return { type: "hello", self: { id: "me", username: "Me" }, groups: groups || [] }
    }

    function start(groups) {
        Server.setHello(JSON.stringify(hello(groups)))
        if (!AppState.wsConnected) {
            TestStore.signIn("Me")
            AppState.connectIfNeeded()
            tryVerify(function() { return AppState.wsConnected }, 5000)
        } else {
            Server.push(JSON.stringify(hello(groups)))
        }
        var n = (groups || []).length
        tryVerify(function() { return AppModels.groups.rowCount() === n })
        // No results left from an earlier test.
        AppState.startSearch("")
        tryVerify(function() { return !AppState.searching })
        Server.setReply(200, JSON.stringify({ groups: [] }))
        Server.clearRequests()
        Server.clearCommands()
    }

    function page(groups) {
        start(groups)
        var p = createTemporaryObject(pageComponent, testCase)
        waitForRendering(p)
        return p
    }

    function searches() {
        var all = Server.requests()
        var out = []
        for (var i = 0; i < all.length; ++i) {
            var request = String(all[i])
            if (request.indexOf("/api/search-groups") >= 0)
                out[out.length] = request
        }
        return out
    }

    function typeInto(field, text) {
        field.forceActiveFocus()
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function someGroups() {
        return [{ id: "g1", name: "周末爬山", owner: "me", members: ["me", "a", "b", "c", "d"] },
                { id: "g2", name: "<b>读书会</b>", owner: "x", members: ["x", "me"], avatar: "" }]
    }

    function test_ownGroups() {
        var p = page([])
        compare(find(p, "groupsHeader").text, "我的群聊 (0)")
        verify(find(p, "noGroups").visible)
        compare(find(p, "noGroups").text, "暂无群聊")
        compare(find(p, "searchPanel").width, 360)

        Server.push(JSON.stringify({ type: "group-created", group: someGroups()[0] }))
        tryCompare(find(p, "groupsHeader"), "text", "我的群聊 (1)")
        verify(!find(p, "noGroups").visible)
        tryVerify(function() { return findChild(p, "group_g1") !== null })
        var g1 = find(p, "group_g1")
        compare(find(g1, "groupName").text, "周末爬山")
        compare(find(g1, "groupSubtitle").text, "5 人")
        compare(find(g1, "groupAvatar").radius, 20)
    }

    function test_tapGroupOpensConversation() {
        var p = page(someGroups())
        AppState.tabIndex = 2
        tryVerify(function() { return findChild(p, "group_g2") !== null })
        compare(find(find(p, "group_g2"), "groupName").textFormat, Text.PlainText)
        mouseClick(find(p, "group_g2"))
        compare(AppState.currentRoomType, "group")
        compare(AppState.currentRoomId, "g2")
        compare(AppState.currentRoomTitle, "<b>读书会</b>")
        compare(AppState.tabIndex, 0)
    }

    function test_liveSearch() {
        var p = page([])
        var field = find(p, "searchField")
        var list = find(p, "resultList")
        compare(field.placeholderText, "输入群名关键词")
        Server.setReply(200, JSON.stringify({ groups: [
            { id: "g1", name: "爬山", ownerName: "alice", memberCount: 12 },
            { id: "g7", name: "爬树" }] }))

        // Every character searches, with the whole text.
        typeInto(field, "ab")
        tryVerify(function() { return searches().length === 2 })
        compare(searches(), ["GET /api/search-groups?keyword=a", "GET /api/search-groups?keyword=ab"])
        tryVerify(function() { return !AppState.searching && list.count === 2 })
        tryVerify(function() { return findChild(p, "result_g7") !== null })
        compare(find(find(p, "result_g1"), "resultSubtitle").text, "12 人 · 群主: alice")
        // Missing values read 0 and 未知.
        compare(find(find(p, "result_g7"), "resultSubtitle").text, "0 人 · 群主: 未知")
        compare(find(find(p, "result_g7"), "applyButton").text, "申请加入")

        // Applying sends the group id.
        mouseClick(find(find(p, "result_g7"), "applyButton"))
        tryVerify(function() { return Server.commands().length === 1 })
        compare(JSON.parse(Server.commands()[0]), { type: "group-apply", gid: "g7" })

        // Deleting: "a" is searched, then "" clears the list without a request.
        field.forceActiveFocus()
        field.cursorPosition = field.length
        keyClick(Qt.Key_Backspace)
        tryVerify(function() { return searches().length === 3 && !AppState.searching })
        compare(searches()[2], "GET /api/search-groups?keyword=a")
        keyClick(Qt.Key_Backspace)
        compare(field.text, "")
        compare(list.count, 0)
        wait(50)
        compare(searches().length, 3)
    }

    function test_searchAsTyped() {
        var p = page([])
        var field = find(p, "searchField")
        // Not trimmed: spaces belong to group names.
        field.text = " 山 "
        tryVerify(function() { return searches().length === 1 })
        compare(searches()[0], "GET /api/search-groups?keyword=%20%E5%B1%B1%20")
    }

    function test_spinnerWhileSearching() {
        var p = page([])
        var field = find(p, "searchField")
        var list = find(p, "resultList")
        Server.hold(true)
        Server.setReply(200, JSON.stringify({ groups: [{ id: "g1", name: "爬山", ownerName: "a", memberCount: 1 }] }))
        field.text = "爬"
        tryVerify(function() { return searches().length === 1 })
        verify(AppState.searching)
        verify(find(p, "searchSpinner").visible)
        verify(!list.visible)
        Server.release()
        tryVerify(function() { return !AppState.searching })
        verify(!find(p, "searchSpinner").visible)
        verify(list.visible)
        tryCompare(list, "count", 1)
    }

    // Only a search that finished and found nothing says so; an empty field or a failed search
    // (its toast tells) does not.
    function test_emptyResultSaysSo() {
        var p = page([])
        var list = find(p, "resultList")
        var none = find(p, "noResults")
        verify(!none.visible)
        find(p, "searchField").text = "无此群"
        tryVerify(function() { return searches().length === 1 && !AppState.searching })
        compare(list.count, 0)
        verify(none.visible)
        compare(none.text, "没有找到相关群聊")
        Server.setReply(200, JSON.stringify({ ok: false, error: "服务器错误" }))
        find(p, "searchField").text = "无此群2"
        tryVerify(function() { return searches().length === 2 && !AppState.searching })
        compare(AppState.toast, "搜索失败: 服务器错误")
        verify(!none.visible)
        find(p, "searchField").text = ""
        verify(!none.visible)
    }

    // A found group the user is in offers nothing to apply for, and counts its members as the
    // store holds them, not as the search returned them.
    function test_joinedResults() {
        var p = page(someGroups())
        Server.setReply(200, JSON.stringify({ groups: [
            { id: "g1", name: "周末爬山", ownerName: "Me", memberCount: 3 },
            { id: "g7", name: "爬树", ownerName: "x", memberCount: 2 }] }))
        find(p, "searchField").text = "爬"
        tryVerify(function() { return !AppState.searching && findChild(p, "result_g7") !== null })
        var joined = find(find(p, "result_g1"), "applyButton")
        compare(joined.text, "已加入")
        verify(!joined.enabled)
        compare(find(find(p, "result_g1"), "resultSubtitle").text, "5 人 · 群主: Me")
        var other = find(find(p, "result_g7"), "applyButton")
        compare(other.text, "申请加入")
        verify(other.enabled)
        // Joining later turns the row over in place.
        var groups = someGroups()
        groups.push({ id: "g7", name: "爬树", owner: "x", members: ["x", "y", "me"] })
        Server.push(JSON.stringify(hello(groups)))
        tryCompare(other, "text", "已加入")
        compare(find(find(p, "result_g7"), "resultSubtitle").text, "3 人 · 群主: x")
        verify(find(p, "result_g7") !== null)
    }

    // An application shows as made only once the server confirmed it, and stays so until the
    // owner answers: a refusal offers it again, an acceptance joins.
    function test_pendingApplication() {
        var p = page(someGroups())
        Server.setReply(200, JSON.stringify({ groups: [{ id: "g8", name: "爬树", ownerName: "x", memberCount: 2 }] }))
        find(p, "searchField").text = "爬"
        tryVerify(function() { return !AppState.searching && findChild(p, "result_g8") !== null })
        var button = find(find(p, "result_g8"), "applyButton")
        Server.clearCommands()
        mouseClick(button)
        tryVerify(function() { return Server.commands().length === 1 })
        compare(JSON.parse(Server.commands()[0]), { type: "group-apply", gid: "g8" })
        // Not confirmed yet.
        compare(button.text, "申请加入")

        Server.push(JSON.stringify({ type: "group-apply-sent", gid: "g8" }))
        tryCompare(button, "text", "已申请")
        verify(!button.enabled)

        Server.push(JSON.stringify({ type: "group-apply-rejected", gid: "g8" }))
        tryCompare(button, "text", "申请加入")
        verify(button.enabled)

        mouseClick(button)
        tryVerify(function() { return Server.commands().length === 2 })
        Server.push(JSON.stringify({ type: "group-apply-sent", gid: "g8" }))
        tryCompare(button, "text", "已申请")
        Server.push(JSON.stringify({ type: "group-apply-accepted", gid: "g8",
            group: { id: "g8", name: "爬树", owner: "x", members: ["x", "me"] } }))
        tryCompare(button, "text", "已加入")
        verify(!button.enabled)
    }

    function test_keptAcrossPagesAndMoments() {
        // The whole window, as the app shows it: another page and back, and the moments feed
        // pushed over the home screen and closed again, leave the discover page as it was.
        start(someGroups())
        AppState.tabIndex = 2
        var win = createTemporaryObject(windowComponent, testCase)
        var stack = win.stack
        tryVerify(function() { return findChild(win.contentItem, "discoverView") !== null })
        var discover = findChild(win.contentItem, "discoverView")
        var field = find(discover, "searchField")
        Server.setReply(200, JSON.stringify({ groups: [{ id: "g5", name: "山", ownerName: "o", memberCount: 3 }] }))
        field.text = "山"
        tryCompare(find(discover, "resultList"), "count", 1)

        AppState.tabIndex = 1
        AppState.tabIndex = 2
        compare(findChild(win.contentItem, "discoverView"), discover)
        compare(field.text, "山")
        compare(find(discover, "resultList").count, 1)
        // Back on the page the results are asked for again, quietly.
        tryVerify(function() { return searches().length === 2 })
        verify(!AppState.searching)

        var enter = find(discover, "enterMoments")
        tryVerify(function() { return enter.visible && enter.width > 0 })
        enter.clicked()
        tryVerify(function() { return stack.depth === 2 && !stack.busy })
        var moments = stack.currentItem
        compare(moments.objectName, "momentsView")
        find(moments, "backButton").clicked()
        tryVerify(function() { return stack.depth === 1 && !stack.busy })
        compare(findChild(win.contentItem, "discoverView"), discover)
        compare(field.text, "山")
        compare(find(discover, "resultList").count, 1)
        compare(searches().length, 2)
    }

    // Results follow a rename: in place when the server tells (the user is a member), and asked
    // for again when the page is shown again (the server tells only the members).
    function test_resultsFollowARename() {
        AppState.tabIndex = 2
        var p = page(someGroups())
        Server.setReply(200, JSON.stringify({ groups: [
            { id: "g1", name: "周末爬山", ownerName: "Me", memberCount: 5 },
            { id: "g7", name: "爬树", ownerName: "x", memberCount: 2 }] }))
        find(p, "searchField").text = "爬"
        tryVerify(function() { return !AppState.searching && findChild(p, "result_g7") !== null })
        var member = find(p, "result_g1"), other = find(p, "result_g7")

        Server.push(JSON.stringify({ type: "group-renamed", gid: "g1",
            group: { id: "g1", name: "周末去爬山", owner: "me", members: ["me", "a", "b", "c", "d"] } }))
        tryCompare(find(member, "resultName"), "text", "周末去爬山")
        compare(find(p, "result_g1"), member)
        compare(searches().length, 1)

        Server.setReply(200, JSON.stringify({ groups: [
            { id: "g1", name: "周末去爬山", ownerName: "Me", memberCount: 5 },
            { id: "g7", name: "<i>爬树俱乐部</i>", ownerName: "x", memberCount: 2 }] }))
        AppState.tabIndex = 1
        AppState.tabIndex = 2
        verify(!AppState.searching)
        tryCompare(find(other, "resultName"), "text", "<i>爬树俱乐部</i>")
        compare(find(p, "result_g7"), other)
        compare(searches().length, 2)
    }
}
