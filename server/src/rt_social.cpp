// Real time, friends: requests and answers.
#include "app.h"

#include "json_forms.h"
#include "util.h"

#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

asio::awaitable<void> App::onFriendRequest(const ConnPtr& c, const json::object& m)
{
    // Answers go to the asking link alone. The error field is present only on refusal.
    auto reply = [&](bool ok, const std::string& err) {
        auto e = event("request-sent");
        e["ok"] = ok;
        if (!ok)
            e["error"] = err;
        sendToConn(c, e);
    };
    std::string name = trim(jsonString(m, "username").value_or(""));
    if (name.empty())
        co_return reply(false, "请输入用户名");
    // One store call: the checks and the request go in together. The store keeps one pending
    // request per pair, so a second sent at once from another link is refused like a repeat.
    struct Outcome {
        // Points at string literals, so it stays valid after the job has finished. Null means that
        // the request was accepted.
        const char* refusal = nullptr;
        std::optional<FriendRequestRec> stored;
    };
    FriendRequestRec r;
    r.id = randomId('r', 16);
    r.fromId = c->user.id;
    r.time = nowMs();
    // Mutable because the recipient is known only once the name has been looked up, and toId is
    // filled in on the job's own copy of r. The checks run from unknown name to self, existing
    // friendship and pending request, and the first that applies gives the reason. An insert the
    // store turns down reads as a repeat.
    const auto job = [name, r](Store& s) mutable {
        Outcome o;
        auto to = s.userByName(name);
        if (!to)
            o.refusal = "用户不存在";
        else if (to->id == r.fromId)
            o.refusal = "不能添加自己为好友";
        else if (s.areFriends(r.fromId, to->id))
            o.refusal = "你们已经是好友了";
        else if (r.toId = to->id; s.pendingRequestBetween(r.fromId, r.toId) || !s.addFriendRequest(r))
            o.refusal = "已发送过请求，请等待对方处理";
        else
            o.stored = s.friendRequest(r.id);
        return o;
    };
    auto out = co_await db(job);
    if (out.refusal)
        co_return reply(false, out.refusal);
    reply(true, "");
    // The sender already has a positive answer; without a record read back there is just nothing
    // to show the recipient.
    if (!out.stored)
        co_return;
    auto e = event("friend-request");
    e["request"] = friendRequestJson(*out.stored);
    sendTo(out.stored->toId, e);
}

asio::awaitable<void> App::onRequestRespond(const ConnPtr& c, const json::object& m)
{
    std::string action = jsonString(m, "action").value_or("");
    const std::string me = c->user.id;
    // Answered only while pending: of two answers at once, the second is refused.
    const auto job = [id = jsonString(m, "requestId").value_or(""), action, me](Store& s) {
        auto req = s.friendRequest(id);
        bool done = false;
        // Only the addressee may answer, so senders can't accept their own requests. An unknown
        // action matches neither branch, leaves done false and is reported as a failure.
        if (req && req->toId == me && req->status == "pending") {
            if (action == "accept")
                done = s.acceptFriendRequest(id);
            else if (action == "reject")
                done = s.setFriendRequestStatus(id, "rejected");
        }
        // req was read before the change, so its status still says pending; the code below uses
        // only its names and ids.
        return std::make_pair(req, done);
    };
    auto [r, settled] = co_await db(job);
    auto e = event("request-respond");
    if (!settled) {
        e["ok"] = false;
        e["action"] = action;
        // The name is filled in only for a request addressed to this user; somebody else's request
        // looks like one that doesn't exist.
        e["fromName"] = r && r->toId == me ? r->fromName : "";
        co_return sendToConn(c, e);
    }
    e["ok"] = true;
    e["action"] = action;
    e["fromName"] = r->fromName;
    // Success is sent by user id, so it isn't tied to the answering link as the failure above is.
    sendTo(c->user.id, e);
    // Both sides gained a friend and both get an update. After a rejection the sender is told
    // nothing from here.
    if (action == "accept") {
        sendFriendUpdate(c->user.id);
        sendFriendUpdate(r->fromId);
    }
}

}  // namespace hsrv
