// Real time, friends: requests and answers.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;

void App::onFriendRequest(const ConnPtr& c, const json::object& m)
{
    auto reply = [&](bool ok, const std::string& err) {
        auto e = event("request-sent");
        e["ok"] = ok;
        if (!ok)
            e["error"] = err;
        sendToConn(c, e);
    };
    std::string name = trim(jsonString(m, "username").value_or(""));
    if (name.empty())
        return reply(false, "请输入用户名");
    auto to = m_store.userByName(name);
    if (!to)
        return reply(false, "用户不存在");
    if (to->id == c->user.id)
        return reply(false, "不能添加自己为好友");
    if (m_store.areFriends(c->user.id, to->id))
        return reply(false, "你们已经是好友了");
    if (m_store.pendingRequestBetween(c->user.id, to->id))
        return reply(false, "已发送过请求，请等待对方处理");
    FriendRequestRec r;
    r.id = randomId('r', 16);
    r.fromId = c->user.id;
    r.toId = to->id;
    r.time = nowMs();
    m_store.addFriendRequest(r);
    reply(true, "");
    auto stored = m_store.friendRequest(r.id);
    auto e = event("friend-request");
    e["request"] = friendRequestJson(*stored);
    sendTo(to->id, e);
}

void App::onRequestRespond(const ConnPtr& c, const json::object& m)
{
    std::string action = jsonString(m, "action").value_or("");
    auto r = m_store.friendRequest(jsonString(m, "requestId").value_or(""));
    auto e = event("request-respond");
    if (!r || r->toId != c->user.id || r->status != "pending" || (action != "accept" && action != "reject")) {
        e["ok"] = false;
        e["action"] = action;
        e["fromName"] = r && r->toId == c->user.id ? r->fromName : "";
        return sendToConn(c, e);
    }
    if (action == "accept")
        m_store.acceptFriendRequest(r->id);
    else
        m_store.setFriendRequestStatus(r->id, "rejected");
    e["ok"] = true;
    e["action"] = action;
    e["fromName"] = r->fromName;
    sendTo(c->user.id, e);
    if (action == "accept") {
        sendFriendUpdate(c->user.id);
        sendFriendUpdate(r->fromId);
    }
}

}  // namespace hsrv
