import QtQuick
import QtTest
import Halcyra
import HalcyraTest

// The group settings page and its add-members sheet on the real components with a real store on a
// real link: the commands the page sends are read where they arrive, and the server's group events
// come over the link.
TestCase {
    id: testCase
    name: "GroupSettings"
    width: 800
    height: 700
    visible: true
    when: windowShown

    Component { id: pageComponent; GroupSettingsView { anchors.fill: parent } }
    Component { id: spyComponent; SignalSpy {} }

    readonly property var hello: ({
        type: "hello", self: { id: "me", username: "Me" },
        friends: [{ id: "f1", username: "Ann" }, { id: "f2", username: "Bob", avatar: TestImages.serverUrl + "/bob.png" },
                  { id: "f3", username: "Cat" }],
        groups: [
            // The parallel lists are shorter than the members: the last one is known by id only.
            { id: "g1", name: "周末爬山", owner: "me", members: ["me", "f1", "x9"],
              memberNames: ["Me", "Ann"], memberAvatars: ["", TestImages.serverUrl + "/ann.png"] },
            // No parallel lists: names come from the friends and the user's own record.
            { id: "g2", name: "读书会", owner: "f1", members: ["f1", "me", "f2"] },
            { id: "g3", name: "全员", owner: "me", members: ["me", "f1", "f2", "f3"] }
        ]
    })

    function init() {
        verify(TestServers.attach())
        TestStore.signInAs(JSON.stringify({ id: "me", username: "Me" }), false)
        verify(TestServers.linkUp(JSON.stringify(hello)))
        TestServers.clearCommands()
    }

    function find(root, name) {
        var item = findChild(root, name)
        verify(item !== null, "no item named " + name)
        return item
    }

    function makePage(record) {
        var page = createTemporaryObject(pageComponent, testCase, { group: record })
        waitForRendering(page)
        return page
    }

    function rowOf(page, userId) { return find(page, "member_" + userId) }

    function commands(type) {
        return TestServers.commandsOf(type)
    }

    function test_ownerLayout() {
        var page = makePage(AppState.groupInfo("g1"))
        compare(find(page, "groupName").text, "周末爬山")
        compare(find(page, "memberCount").text, "3 人")
        compare(find(page, "memberRepeater").count, 3)
        var names = [["me", "Me"], ["f1", "Ann"], ["x9", "x9"]]
        for (var i = 0; i < names.length; ++i)
            compare(find(rowOf(page, names[i][0]), "memberName").text, names[i][1], names[i][0])
        compare(rowOf(page, "f1").avatar, TestImages.serverUrl + "/ann.png")
        compare(rowOf(page, "x9").avatar, "")
        // The owner's row has the badge and no remove button; the others the button only.
        verify(find(rowOf(page, "me"), "ownerBadge").visible)
        verify(!find(rowOf(page, "me"), "removeButton").visible)
        for (var id of ["f1", "x9"]) {
            verify(!find(rowOf(page, id), "ownerBadge").visible, id)
            verify(find(rowOf(page, id), "removeButton").visible, id)
        }
        verify(find(page, "manageCard").visible)
        verify(!find(page, "leaveCard").visible)
        // An unknown member: the fallback letter of the id.
        compare(findChild(rowOf(page, "x9"), "avatarLetter").text, "x")
    }

    function test_memberLayout() {
        var page = makePage(AppState.groupInfo("g2"))
        compare([find(rowOf(page, "f1"), "memberName").text, find(rowOf(page, "me"), "memberName").text,
                 find(rowOf(page, "f2"), "memberName").text], ["Ann", "Me", "Bob"])
        compare(rowOf(page, "f2").avatar, TestImages.serverUrl + "/bob.png")
        verify(find(rowOf(page, "f1"), "ownerBadge").visible)
        for (var id of ["f1", "me", "f2"])
            verify(!find(rowOf(page, id), "removeButton").visible, id)
        verify(!find(page, "manageCard").visible)
        verify(find(page, "leaveCard").visible)
    }

    function test_placeholderRecord() {
        var page = makePage({ id: "g404", name: "旧群", owner: "", members: [], memberNames: [], memberAvatars: [] })
        compare(find(page, "groupName").text, "旧群")
        compare(find(page, "memberCount").text, "0 人")
        compare(find(page, "memberRepeater").count, 0)
        verify(find(page, "leaveCard").visible)
        verify(!find(page, "manageCard").visible)
    }

    function openDialog(page, tile, dialogName) {
        var dialog = find(page, dialogName)
        tryVerify(function() { return !dialog.visible })  // a closing one has finished
        mouseClick(find(page, tile))
        tryVerify(function() { return dialog.opened })
        return dialog
    }

    function typeInto(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    // The name is counted in code points, as the server counts: an emoji or CJK name of exactly
    // 20 stays whole, one more is cut at a code point (never half an emoji), and that is sent.
    function test_renameCountsCodePoints_data() {
        return [
            { tag: "emoji, the limit", typed: "😀".repeat(20), expected: "😀".repeat(20) },
            { tag: "emoji, one more", typed: "😀".repeat(21), expected: "😀".repeat(20) },
            { tag: "cjk, the limit", typed: "山".repeat(20), expected: "山".repeat(20) },
            { tag: "cjk, one more", typed: "山".repeat(21), expected: "山".repeat(20) },
            { tag: "mixed, one more", typed: "山".repeat(19) + "😀😀", expected: "山".repeat(19) + "😀" },
        ]
    }

    function test_renameCountsCodePoints(data) {
        var page = makePage(AppState.groupInfo("g1"))
        var dialog = openDialog(page, "renameTile", "renameDialog")
        var field = find(dialog, "renameField")
        field.text = ""
        field.insert(0, data.typed)  // as a paste
        compare(field.text, data.expected)
        compare(Limits.length(field.text), Math.min(Limits.length(data.typed), Limits.nameChars))
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return commands("group-rename").length === 1 })
        compare(commands("group-rename")[0].name, data.expected)
    }

    function test_rename() {
        var page = makePage(AppState.groupInfo("g1"))
        var dialog = openDialog(page, "renameTile", "renameDialog")
        compare(dialog.title, "修改群名称")
        var field = find(dialog, "renameField")
        compare(field.text, "周末爬山")
        compare(field.placeholderText, "新群名称")
        // At most 20 characters.
        typeInto(field, "abcdefghijklmnopqrstuvwxy")
        compare(field.text, "abcdefghijklmnopqrst")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        // Only spaces: nothing sent, closed.
        dialog = openDialog(page, "renameTile", "renameDialog")
        typeInto(find(dialog, "renameField"), "   ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        // Spaces around: sent without them; the same name is sent as well.
        dialog = openDialog(page, "renameTile", "renameDialog")
        typeInto(find(dialog, "renameField"), "  Hike  ")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        dialog = openDialog(page, "renameTile", "renameDialog")
        compare(find(dialog, "renameField").text, "周末爬山")  // each opening shows the current name
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return commands("group-rename").length === 3 })
        var sent = commands("group-rename")
        compare(sent[0].gid, "g1")
        compare(sent[0].name, "abcdefghijklmnopqrst")
        compare(sent[1].name, "Hike")
        compare(sent[2].name, "周末爬山")
        // Cancelling sends nothing.
        dialog = openDialog(page, "renameTile", "renameDialog")
        mouseClick(find(dialog, "cancelButton"))
        tryVerify(function() { return !dialog.visible })
        wait(50)
        compare(commands("group-rename").length, 3)

        // The server's answer renames the group; the open page shows it.
        TestServers.push(JSON.stringify({ type: "group-renamed", gid: "g1", group: { id: "g1", name: "Hike" } }))
        tryCompare(find(page, "groupName"), "text", "Hike")
    }

    function test_removeMember() {
        var page = makePage(AppState.groupInfo("g1"))
        var closed = createTemporaryObject(spyComponent, testCase, { target: page, signalName: "closed" })
        mouseClick(find(rowOf(page, "x9"), "removeButton"))
        var dialog = find(page, "confirmDialog")
        tryVerify(function() { return dialog.opened })
        compare(dialog.title, "移除成员")
        compare(find(dialog, "confirmMessage").text, "确定要移除「x9」吗？")
        compare(find(dialog, "confirmButton").text, "移除")
        verify(Qt.colorEqual(dialog.confirmColor, Theme.red))
        mouseClick(find(dialog, "cancelButton"))
        tryVerify(function() { return !dialog.visible })
        mouseClick(find(rowOf(page, "f1"), "removeButton"))
        tryVerify(function() { return dialog.opened })
        compare(find(dialog, "confirmMessage").text, "确定要移除「Ann」吗？")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return !dialog.visible })
        tryVerify(function() { return commands("group-remove-member").length === 1 })
        compare(commands("group-remove-member")[0].gid, "g1")
        compare(commands("group-remove-member")[0].userId, "f1")
        compare(closed.count, 0)

        // The server's answer: the row goes, the others stay where they are.
        var meRow = rowOf(page, "me")
        TestServers.push(JSON.stringify({ type: "group-member-removed", gid: "g1", userId: "f1",
            group: { id: "g1", name: "周末爬山", owner: "me", members: ["me", "x9"], memberNames: ["Me", "X"] } }))
        tryCompare(find(page, "memberRepeater"), "count", 2)
        compare(find(page, "memberCount").text, "2 人")
        verify(rowOf(page, "me") === meRow)
        compare(find(rowOf(page, "x9"), "memberName").text, "X")
    }

    function test_leaveAndDissolve_data() {
        return [
            { tag: "leave", gid: "g2", tile: "leaveTile", title: "退出群聊", message: "确定要退出「读书会」吗？",
              label: "退出", command: "group-leave" },
            { tag: "dissolve", gid: "g1", tile: "dissolveTile", title: "解散群聊",
              message: "确定要解散「周末爬山」吗？此操作不可撤销。", label: "解散", command: "group-dissolve" },
        ]
    }

    function test_leaveAndDissolve(data) {
        var page = makePage(AppState.groupInfo(data.gid))
        var closed = createTemporaryObject(spyComponent, testCase, { target: page, signalName: "closed" })
        var dialog = openDialog(page, data.tile, "confirmDialog")
        compare(dialog.title, data.title)
        compare(find(dialog, "confirmMessage").text, data.message)
        compare(find(dialog, "confirmButton").text, data.label)
        // A press outside is a cancel.
        mouseClick(testCase, 5, 5)
        tryVerify(function() { return !dialog.visible })
        wait(50)
        compare(commands(data.command).length, 0)
        dialog = openDialog(page, data.tile, "confirmDialog")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return commands(data.command).length === 1 })
        compare(commands(data.command)[0].gid, data.gid)
        compare(closed.count, 1)
    }

    function test_keepsLastKnownState() {
        var page = makePage(AppState.groupInfo("g1"))
        TestServers.push(JSON.stringify({ type: "group-renamed", gid: "g1", group: { id: "g1", name: "新名字" } }))
        tryCompare(find(page, "groupName"), "text", "新名字")
        TestServers.push(JSON.stringify({ type: "group-removed", gid: "g1", error: "群聊已解散" }))
        tryVerify(function() { return AppState.groupInfo("g1").id === undefined })
        compare(find(page, "groupName").text, "新名字")
        compare(find(page, "memberCount").text, "3 人")
        compare(find(page, "memberRepeater").count, 3)
        verify(find(page, "manageCard").visible)
        // Its actions still send their commands.
        var dialog = openDialog(page, "renameTile", "renameDialog")
        compare(find(dialog, "renameField").text, "新名字")
        mouseClick(find(dialog, "confirmButton"))
        tryVerify(function() { return commands("group-rename").length === 1 })
    }

    function openSheet(page) {
        mouseClick(find(page, "addMembersTile"))
        var sheet = null
        tryVerify(function() {
            sheet = findChild(page, "addMembersSheet")
            return sheet !== null && sheet.opened
        })
        waitForRendering(sheet.contentItem)
        return sheet
    }

    function test_addMembersSheet() {
        var page = makePage(AppState.groupInfo("g1"))
        var sheet = openSheet(page)
        compare(sheet.height, Math.round(testCase.height * 0.6))
        var list = find(sheet, "friendList")
        // Friends that are not members, in the friends' order.
        compare(list.count, 2)
        verify(findChild(sheet.contentItem, "friend_f1") === null)
        var button = find(sheet, "addConfirmButton")
        compare(button.text, "确定添加 (0)")
        verify(!button.enabled)
        verify(find(find(sheet.contentItem, "friend_f2"), "unselectedMark").visible)

        mouseClick(find(sheet.contentItem, "friend_f3"))
        mouseClick(find(sheet.contentItem, "friend_f2"))
        compare(button.text, "确定添加 (2)")
        verify(findChild(find(sheet.contentItem, "friend_f2"), "selectedMark") !== null)
        mouseClick(find(sheet.contentItem, "friend_f3"))
        compare(button.text, "确定添加 (1)")
        mouseClick(find(sheet.contentItem, "friend_f3"))
        compare(button.text, "确定添加 (2)")
        verify(button.enabled)
        mouseClick(button)
        tryVerify(function() { return commands("group-add-members").length === 1 })
        var sent = commands("group-add-members")[0]
        compare(sent.gid, "g1")
        compare(sent.members, ["f2", "f3"])  // in the order of selection
        tryVerify(function() { return findChild(page, "addMembersSheet") === null })
        verify(page.visible)

        // A new sheet starts with nothing selected; closing it sends nothing.
        sheet = openSheet(page)
        compare(find(sheet, "addConfirmButton").text, "确定添加 (0)")
        mouseClick(find(sheet.contentItem, "friend_f2"))
        mouseClick(find(sheet, "sheetCancelButton"))
        tryVerify(function() { return findChild(page, "addMembersSheet") === null })
        sheet = openSheet(page)
        compare(find(sheet, "addConfirmButton").text, "确定添加 (0)")
        mouseClick(testCase, testCase.width / 2, 20)  // outside: the sheet covers the lower part
        tryVerify(function() { return findChild(page, "addMembersSheet") === null })
        compare(commands("group-add-members").length, 1)
    }

    function test_noFriendsToAdd() {
        var page = makePage(AppState.groupInfo("g3"))
        var sheet = openSheet(page)
        verify(find(sheet, "noFriends").visible)
        compare(find(sheet, "noFriends").text, "没有可添加的好友")
        compare(find(sheet, "addConfirmButton").text, "确定添加 (0)")
        verify(!find(sheet, "addConfirmButton").enabled)
    }
}
