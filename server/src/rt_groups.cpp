// Real time, groups: join applications and the owner's answers, renaming, leaving, dissolving,
// adding and removing members.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

asio::awaitable<void> App::onGroupApply(const ConnPtr& c, const json::object& m)
{
    // Membership and capacity are judged on this copy of the group. For a group with the "auto"
    // policy, acceptApply at the end gives its own verdict, since time passes between the two.
    auto g = co_await groupOrRefuse(c, m);
    if (!g)
        co_return;
    if (g->hasMember(c->user.id))
        co_return sendError(c, "你已经是群成员了");
    if (g->members.size() >= m_cfg.maxGroupMembers)
        co_return sendError(c, "群成员已满");
    auto sent = event("group-apply-sent");
    sent["gid"] = g->id;
    ApplyRec a;
    a.id = randomId('a', 16);
    a.gid = g->id;
    a.fromId = c->user.id;
    a.time = nowMs();
    // The store keeps one pending application per user and group: a second, sent at once from
    // another link, finds the first.
    const auto job = [a](Store& s) -> std::optional<ApplyRec> {
        if (!s.addApply(a))
            return std::nullopt;
        // Read back rather than reusing a, which carries only ids and a time; the owner's event is
        // built from the stored record.
        return s.apply(a.id);
    };
    auto stored = co_await db(job);
    // Sent whether or not a new record was stored, so a repeated application looks the same to the
    // applicant. Only a new one goes on to the owner.
    sendToConn(c, sent);
    if (!stored)
        co_return;
    auto req = event("group-apply-request");
    req["apply"] = applyJson(*stored);
    sendTo(g->owner, req);
    // The owner has already been sent the request by now, so under "auto" the request event goes
    // out before the acceptance starts.
    if (g->joinPolicy == "auto")
        co_await acceptApply(*stored);
}

// The owner answers an application in the app, as an administrator's approve or reject would.
asio::awaitable<void> App::onGroupApplyRespond(const ConnPtr& c, const json::object& m)
{
    const std::string action = jsonString(m, "action").value_or("");
    if (action != "accept" && action != "reject")
        co_return sendError(c, "无效的操作");
    // The group is looked up through the application's own gid, so the client sends only rid and
    // can't pair an application with another group. With no application, the group stays empty as
    // well.
    const auto job = [rid = jsonString(m, "rid").value_or("")](Store& s) {
        auto apply = s.apply(rid);
        return std::make_pair(apply, apply ? s.group(apply->gid) : std::nullopt);
    };
    const auto [a, g] = co_await db(job);
    if (!a || !g)
        co_return sendError(c, "申请不存在");
    // Ownership is tested before the status, so someone who doesn't own the group isn't told
    // whether the application was already settled.
    if (!ownerOrRefuse(c, *g, "只有群主可以处理入群申请"))
        co_return;
    if (a->status != "pending")
        co_return sendError(c, "该申请已处理");
    // Settled by the store only while still pending: a second answer from elsewhere is refused.
    if (action == "reject") {
        if (!co_await rejectApply(*a))
            sendError(c, "该申请已处理");
        co_return;
    }
    // Only the two failures are answered here; on any other outcome this handler sends nothing
    // more itself.
    const auto outcome = co_await acceptApply(*a);
    if (outcome == Store::JoinOutcome::Full)
        sendError(c, "群成员已满");
    else if (outcome == Store::JoinOutcome::NotPending)
        sendError(c, "该申请已处理");
}

asio::awaitable<void> App::onGroupRename(const ConnPtr& c, const json::object& m)
{
    auto g = co_await groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以修改群名称"))
        co_return;
    std::string name = trim(jsonString(m, "name").value_or(""));
    if (auto bad = checkName(name, "群名称"))
        co_return sendError(c, *bad);
    // The job captures copies of the id and name, not g, so it doesn't depend on this coroutine's
    // locals.
    const auto job = [gid = g->id, name](Store& s) { s.renameGroup(gid, name); };
    co_await db(job);
    // g was loaded before the write. Without this line groupJson below would send the old name to
    // the members.
    g->name = name;
    auto e = event("group-renamed");
    e["gid"] = g->id;
    e["group"] = groupJson(*g);
    // Serialized once and shared by pointer, so a large group costs one string instead of one per
    // member.
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

asio::awaitable<void> App::onGroupLeave(const ConnPtr& c, const json::object& m)
{
    const auto job = [gid = jsonString(m, "gid").value_or("")](Store& s) { return s.group(gid); };
    auto g = co_await dbRead(job);
    // A group that doesn't exist is answered as if the user were not in it.
    if (!g)
        co_return sendError(c, "你不是该群成员");
    if (!memberOrRefuse(c, *g))
        co_return;
    // Letting the owner go would leave the group with an owner who is missing from its member
    // list, and the owner-only handlers here would then have nobody to serve.
    if (g->owner == c->user.id)
        co_return sendError(c, "群主不能退出群聊，请解散群聊");
    // Removing and rereading happen in one job, so fresh is the member list after the departure,
    // while g keeps the one before it.
    const auto leave = [gid = g->id, uid = c->user.id](Store& s) {
        s.removeMember(gid, uid);
        return s.group(gid);
    };
    auto fresh = co_await db(leave);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已退出群聊「" + g->name + "」";
    sendTo(c->user.id, e);
    // Empty when the group was dissolved after the first read; the leaver has been told by then
    // and no list is left to send.
    if (fresh)
        sendMemberLists(*fresh, c->user.id);
}

asio::awaitable<void> App::onGroupDissolve(const ConnPtr& c, const json::object& m)
{
    auto g = co_await groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以解散群聊"))
        co_return;
    const auto job = [gid = g->id](Store& s) { s.deleteGroup(gid); };
    co_await db(job);
    // The event and its receivers come from g, read before the deletion, because the store can no
    // longer supply the name or the members.
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "群聊「" + g->name + "」已解散";
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

asio::awaitable<void> App::onGroupAddMembers(const ConnPtr& c, const json::object& m)
{
    auto g = co_await groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以添加成员"))
        co_return;
    auto it = m.find("members");
    if (it == m.end() || !it->value().is_array())
        co_return sendError(c, "请选择要添加的成员");
    // Holds the ids worth asking the store about. Entries that aren't strings, current members and
    // repeats are dropped silently: with u1 outside the group, ["u1", 5, "u1"] leaves just u1.
    std::vector<std::string> asked;
    for (const auto& v : it->value().get_array()) {
        if (!v.is_string())
            continue;
        std::string id(v.get_string());
        if (g->hasMember(id) || std::find(asked.begin(), asked.end(), id) != asked.end())
            continue;
        asked.push_back(std::move(id));
    }
    // Only friends, as the app offers: nobody is put into a stranger's group. Unknown and banned
    // accounts are passed over. Empty: a stranger was asked for.
    const auto job = [asked, owner = c->user.id](Store& s) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> ok;
        for (const auto& id : asked) {
            auto u = s.userById(id);
            if (!u || u->banned)
                continue;
            if (!s.areFriends(owner, id))
                return std::nullopt;
            ok.push_back(id);
        }
        return ok;
    };
    auto add = co_await db(job);
    if (!add)
        co_return sendError(c, "只能添加好友为群成员");
    if (add->empty())
        co_return sendError(c, "没有可添加的成员");
    // Compares the size after adding, so exactly full is allowed: with a limit of 50 and 48
    // members, two more pass and three are refused. Nobody is added when the list is too long.
    if (g->members.size() + add->size() > m_cfg.maxGroupMembers)
        co_return sendError(c, "群成员已满");
    // Taken before the addition, so the newcomers, who get the joined event, don't also receive
    // the list update.
    std::vector<std::string> before;
    for (const auto& mem : g->members)
        before.push_back(mem.id);
    const auto addAll = [gid = g->id, ids = *add](Store& s) {
        s.addMembers(gid, ids);
        return s.group(gid);
    };
    auto fresh = co_await db(addAll);
    // The group can be dissolved between the first read and this job; the reread then finds
    // nothing and no event goes out.
    if (!fresh)
        co_return sendError(c, "群聊不存在");
    // New members receive the group as a joined group; the others get the new member lists.
    auto joined = event("group-apply-accepted");
    joined["gid"] = fresh->id;
    joined["group"] = groupJson(*fresh);
    auto jf = std::make_shared<const std::string>(json::serialize(joined));
    for (const auto& id : *add)
        m_hub.toUser(id, jf);
    // The removal event doubles as the carrier of the new member list. The empty userId says that
    // nobody was removed, and the group object holds the added members.
    auto e = event("group-member-removed");
    e["gid"] = fresh->id;
    e["group"] = groupJson(*fresh);
    e["userId"] = "";
    m_hub.toUsers(before, std::make_shared<const std::string>(json::serialize(e)));
}

asio::awaitable<void> App::onGroupRemoveMember(const ConnPtr& c, const json::object& m)
{
    auto g = co_await groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以移除成员"))
        co_return;
    std::string uid = jsonString(m, "userId").value_or("");
    // Tested before membership so that the owner, when removing themselves, gets the specific
    // refusal. Dissolving is the way to end the group.
    if (uid == g->owner)
        co_return sendError(c, "不能移除群主");
    if (!g->hasMember(uid))
        co_return sendError(c, "该用户不是群成员");
    const auto job = [gid = g->id, uid](Store& s) {
        s.removeMember(gid, uid);
        return s.group(gid);
    };
    auto fresh = co_await db(job);
    // The removed user is addressed directly, since fresh no longer lists them. The name comes
    // from g, which is there even if the group has vanished meanwhile.
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已被移出群聊「" + g->name + "」";
    sendTo(uid, e);
    if (fresh)
        sendMemberLists(*fresh, uid);
}

}  // namespace hsrv
