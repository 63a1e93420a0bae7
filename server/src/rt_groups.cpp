// Real time, groups: join applications and the owner's answers, renaming, leaving, dissolving,
// adding and removing members.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>

namespace hsrv {

namespace json = boost::json;

void App::onGroupApply(const ConnPtr& c, const json::object& m)
{
    auto g = groupOrRefuse(c, m);
    if (!g)
        return;
    if (g->hasMember(c->user.id))
        return sendError(c, "你已经是群成员了");
    if (g->members.size() >= m_cfg.maxGroupMembers)
        return sendError(c, "群成员已满");
    auto sent = event("group-apply-sent");
    sent["gid"] = g->id;
    if (m_store.pendingApply(g->id, c->user.id))
        return sendToConn(c, sent);
    ApplyRec a;
    a.id = randomId('a', 16);
    a.gid = g->id;
    a.fromId = c->user.id;
    a.time = nowMs();
    m_store.addApply(a);
    sendToConn(c, sent);
    auto stored = m_store.apply(a.id);
    auto req = event("group-apply-request");
    req["apply"] = applyJson(*stored);
    sendTo(g->owner, req);
    if (g->joinPolicy == "auto")
        acceptApply(*stored);
}

// The owner answers an application in the app, as an administrator's approve or reject would.
void App::onGroupApplyRespond(const ConnPtr& c, const json::object& m)
{
    const std::string action = jsonString(m, "action").value_or("");
    if (action != "accept" && action != "reject")
        return sendError(c, "无效的操作");
    auto a = m_store.apply(jsonString(m, "rid").value_or(""));
    auto g = a ? m_store.group(a->gid) : std::nullopt;
    if (!a || !g)
        return sendError(c, "申请不存在");
    if (!ownerOrRefuse(c, *g, "只有群主可以处理入群申请"))
        return;
    if (a->status != "pending")
        return sendError(c, "该申请已处理");
    if (action == "accept" && !g->hasMember(a->fromId) && g->members.size() >= m_cfg.maxGroupMembers)
        return sendError(c, "群成员已满");
    if (!(action == "accept" ? acceptApply(*a) : rejectApply(*a)))
        sendError(c, "该申请已处理");
}

void App::onGroupRename(const ConnPtr& c, const json::object& m)
{
    auto g = groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以修改群名称"))
        return;
    std::string name = trim(jsonString(m, "name").value_or(""));
    if (auto bad = checkName(name, "群名称"))
        return sendError(c, *bad);
    m_store.renameGroup(g->id, name);
    g->name = name;
    auto e = event("group-renamed");
    e["gid"] = g->id;
    e["group"] = groupJson(*g);
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

void App::onGroupLeave(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(jsonString(m, "gid").value_or(""));
    if (!g)
        return sendError(c, "你不是该群成员");
    if (!memberOrRefuse(c, *g))
        return;
    if (g->owner == c->user.id)
        return sendError(c, "群主不能退出群聊，请解散群聊");
    m_store.removeMember(g->id, c->user.id);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已退出群聊「" + g->name + "」";
    sendTo(c->user.id, e);
    if (auto fresh = m_store.group(g->id))
        sendMemberLists(*fresh, c->user.id);
}

void App::onGroupDissolve(const ConnPtr& c, const json::object& m)
{
    auto g = groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以解散群聊"))
        return;
    m_store.deleteGroup(g->id);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "群聊「" + g->name + "」已解散";
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

void App::onGroupAddMembers(const ConnPtr& c, const json::object& m)
{
    auto g = groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以添加成员"))
        return;
    auto it = m.find("members");
    if (it == m.end() || !it->value().is_array())
        return sendError(c, "请选择要添加的成员");
    std::vector<std::string> add;
    for (const auto& v : it->value().get_array()) {
        if (!v.is_string())
            continue;
        std::string id(v.get_string());
        if (g->hasMember(id) || std::find(add.begin(), add.end(), id) != add.end())
            continue;
        auto u = m_store.userById(id);
        if (!u || u->banned)
            continue;
        // Only friends, as the app offers: nobody is put into a stranger's group.
        if (!m_store.areFriends(c->user.id, id))
            return sendError(c, "只能添加好友为群成员");
        add.push_back(id);
    }
    if (add.empty())
        return sendError(c, "没有可添加的成员");
    if (g->members.size() + add.size() > m_cfg.maxGroupMembers)
        return sendError(c, "群成员已满");
    std::vector<std::string> before;
    for (const auto& mem : g->members)
        before.push_back(mem.id);
    m_store.addMembers(g->id, add);
    auto fresh = m_store.group(g->id);
    // New members receive the group as a joined group; the others get the new member lists.
    auto joined = event("group-apply-accepted");
    joined["gid"] = fresh->id;
    joined["group"] = groupJson(*fresh);
    auto jf = std::make_shared<const std::string>(json::serialize(joined));
    for (const auto& id : add)
        m_hub.toUser(id, jf);
    auto e = event("group-member-removed");
    e["gid"] = fresh->id;
    e["group"] = groupJson(*fresh);
    e["userId"] = "";
    m_hub.toUsers(before, std::make_shared<const std::string>(json::serialize(e)));
}

void App::onGroupRemoveMember(const ConnPtr& c, const json::object& m)
{
    auto g = groupOrRefuse(c, m);
    if (!g || !ownerOrRefuse(c, *g, "只有群主可以移除成员"))
        return;
    std::string uid = jsonString(m, "userId").value_or("");
    if (uid == g->owner)
        return sendError(c, "不能移除群主");
    if (!g->hasMember(uid))
        return sendError(c, "该用户不是群成员");
    m_store.removeMember(g->id, uid);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已被移出群聊「" + g->name + "」";
    sendTo(uid, e);
    if (auto fresh = m_store.group(g->id))
        sendMemberLists(*fresh, uid);
}

}  // namespace hsrv
