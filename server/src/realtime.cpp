// The real-time link: command dispatch, authentication and the hello snapshot.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace hsrv {

namespace json = boost::json;

namespace {

// Sent after the "error" when "auth" is refused: the login is over, reconnecting cannot help.
constexpr std::uint16_t kCloseLoginEnded = 4401;

}  // namespace

// What this server does beyond the base protocol, announced in the hello so a client uses each
// only when its server has it. The one list of them.
const json::array& App::helloFeatures()
{
    static const json::array features{
        "client-ids",  // a message's "clientId" is echoed, and a repeat of it is stored once
        "error-client-id",  // a refusal of a command that carried a "clientId" carries it too
        "auth-close-4401",  // a refused "auth" closes the link with code 4401
        "read-marks",  // "read" keeps how far a user read each room; the hello carries "readMarks"
        "history",  // "history" pages back through a room
        "apply-respond",  // a group's owner answers join applications with "group-apply-respond"
    };
    return features;
}

void App::wsText(const ConnPtr& c, std::string_view text)
{
    if (text == "ping")
        return;
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object())
        return;  // garbage is dropped; the link stays
    const json::object& m = v.get_object();
    auto it = m.find("type");
    if (it == m.end() || !it->value().is_string())
        return;
    const std::string_view type = it->value().get_string();

    // clang-format off
    static const std::pair<std::string_view, WsHandler> commands[] = {
        {"global", &App::onChat}, {"dm", &App::onChat}, {"group", &App::onChat}, {"recall", &App::onRecall},
        {"friend-request", &App::onFriendRequest}, {"request-respond", &App::onRequestRespond},
        {"group-apply", &App::onGroupApply}, {"group-rename", &App::onGroupRename},
        {"group-leave", &App::onGroupLeave}, {"group-dissolve", &App::onGroupDissolve},
        {"group-add-members", &App::onGroupAddMembers}, {"group-remove-member", &App::onGroupRemoveMember},
        {"group-apply-respond", &App::onGroupApplyRespond}, {"read", &App::onRead}, {"history", &App::onHistory},
        {"moment-like", &App::onMomentLike}, {"moment-comment", &App::onMomentComment},
        {"moment-delete", &App::onMomentDelete},
        {"announce", &App::onAnnounce}, {"clear-hall", &App::onClearHall},
    };
    // clang-format on
    WsHandler handler = nullptr;
    for (const auto& [name, fn] : commands)
        if (name == type)
            handler = fn;
    m_command = type;
    // Same bounds as a message's own id: anything else ties nothing.
    m_commandClientId = {};
    if (auto cid = m.find("clientId"); cid != m.end() && cid->value().is_string()) {
        const std::string_view id = cid->value().get_string();
        if (!id.empty() && id.size() <= 128)
            m_commandClientId = id;
    }
    try {
        if (type == "auth") {
            onAuth(c, m);
        } else if (!handler) {
            // unknown commands are ignored, as the client ignores unknown events
        } else if (!c->authed) {
            sendError(c, "请先登录");
        } else if (!c->user.banned && withinBudget(c)) {
            (this->*handler)(c, m);
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "command failed cmd=" + logField(type) + " error=" + logField(e.what()));
        sendError(c, "服务器内部错误，请稍后重试");
    }
    m_command = {};
    m_commandClientId = {};
}

void App::wsClosed(Conn* c)
{
    if (!c->authed)
        return;
    if (m_hub.detach(c))
        broadcastPresence();
}

void App::onAuth(const ConnPtr& c, const json::object& m)
{
    if (c->authed)
        return;
    auto token = jsonString(m, "token");
    std::optional<UserRec> u;
    std::string h;
    if (token && !token->empty()) {
        h = tokenHash(*token);
        if (auto uid = m_store.userForToken(h, nowMs()))
            u = m_store.userById(*uid);
    }
    if (!u) {
        sendError(c, "登录已失效，请重新登录");
        c->closeWith(kCloseLoginEnded);
        return;
    }
    if (u->banned) {
        logLine(LogLevel::Info, "refused cmd=auth user=" + logField(u->id) + " reason=banned");
        auto e = event("banned");
        e["error"] = "账号已被封禁";
        sendToConn(c, e);
        c->close();
        return;
    }
    c->authed = true;
    c->user = *u;
    c->tokenHash = h;
    logLine(LogLevel::Info, "link auth user=" + logField(u->id) + " addr=" + logField(c->remoteAddress()));
    m_hub.attach(c);
    sendHello(c);
    broadcastPresence();
}

namespace {

// One conversation's history, newest last, with the size of each message's JSON.
struct History {
    std::vector<json::object> msgs;
    std::vector<std::size_t> sizes;
    std::size_t keep = 0;  // how many of the newest go into the hello

    explicit History(const std::vector<MessageRec>& recs)
    {
        msgs.reserve(recs.size());
        for (const auto& r : recs) {
            msgs.push_back(messageJson(r, false));
            sizes.push_back(json::serialize(msgs.back()).size() + 1);
        }
    }
    json::array take()
    {
        json::array a;
        for (std::size_t i = msgs.size() - keep; i < msgs.size(); ++i)
            a.emplace_back(std::move(msgs[i]));
        return a;
    }
};

// Shares the byte budget fairly: every conversation gets its newest message before any gets
// its second, and so on, until the budget or the history runs out.
void shareBudget(std::vector<History*>& all, std::size_t budget)
{
    std::size_t used = 0;
    std::vector<bool> full(all.size(), false);
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            History& h = *all[i];
            if (full[i] || h.keep == h.msgs.size())
                continue;
            const std::size_t size = h.sizes[h.msgs.size() - 1 - h.keep];
            if (used + size > budget) {
                full[i] = true;
                continue;
            }
            used += size;
            ++h.keep;
            progress = true;
        }
    }
}

// The newest n by time, oldest first: everyone may ask, so the hello must not grow with them.
// The other user of a direct conversation's key (dmKey: the two ids joined by "_", ids never
// holding one).
std::string dmPeer(const std::string& key, const std::string& self)
{
    if (key.starts_with(self + "_"))
        return key.substr(self.size() + 1);
    if (key.ends_with("_" + self))
        return key.substr(0, key.size() - self.size() - 1);
    return key;
}

template <typename Rec> std::vector<Rec> newest(std::vector<Rec> recs, std::size_t n)
{
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.time < b.time; });
    if (recs.size() > n)
        recs.erase(recs.begin(), recs.end() - static_cast<std::ptrdiff_t>(n));
    return recs;
}

}  // namespace

void App::sendHello(const ConnPtr& c)
{
    const UserRec& u = c->user;
    auto e = event("hello");
    e["features"] = helloFeatures();
    e["self"] = userJson(u, true);
    e["maxOnline"] = m_maxOnline;
    e["isAdmin"] = u.role == "admin";
    e["hallName"] = hallName();
    e["announcement"] = m_store.meta("announcement").value_or("");

    History hall(m_store.hallMessages(m_cfg.hallHistory));
    json::array groups;
    std::vector<std::pair<std::string, History>> groupHist;
    for (const auto& gid : m_store.groupIdsOf(u.id)) {
        auto g = m_store.group(gid);
        if (!g)
            continue;
        groups.emplace_back(groupJson(*g));
        groupHist.emplace_back(gid, History(m_store.groupMessages(gid, m_cfg.roomHistory)));
    }
    std::vector<std::pair<std::string, History>> dmHist;
    for (auto& [key, msgs] : m_store.dmRooms(u.id, m_cfg.helloDmRooms, m_cfg.roomHistory))
        dmHist.emplace_back(key, History(msgs));
    std::vector<History*> all{&hall};
    for (auto& [k, h] : groupHist)
        all.push_back(&h);
    for (auto& [k, h] : dmHist)
        all.push_back(&h);
    // Never more than the link may queue: the hello must always go out.
    shareBudget(all, std::min(m_cfg.helloHistoryBytes, m_cfg.maxQueueBytes / 2));

    e["globalMsgs"] = hall.take();
    e["groups"] = std::move(groups);
    json::array friends;
    for (const auto& f : m_store.friendsOf(u.id))
        friends.emplace_back(userJson(f, false));
    e["friends"] = std::move(friends);
    json::array reqs;
    for (const auto& r : newest(m_store.pendingRequestsTo(u.id), m_cfg.helloPending))
        reqs.emplace_back(friendRequestJson(r));
    e["pendingRequests"] = std::move(reqs);
    json::array applies;
    for (const auto& a : newest(m_store.pendingAppliesForOwner(u.id), m_cfg.helloPending))
        applies.emplace_back(applyJson(a));
    e["groupApplyRequests"] = std::move(applies);
    json::object dms;
    for (auto& [key, h] : dmHist)
        if (h.keep > 0)
            dms[key] = h.take();
    e["dmRooms"] = std::move(dms);
    json::object groupMsgs;
    for (auto& [gid, h] : groupHist)
        groupMsgs[gid] = h.take();
    e["groupMsgs"] = std::move(groupMsgs);
    e["moments"] = feedJson();
    std::set<std::string> rooms{"global"};
    for (const auto& [gid, h] : groupHist)
        rooms.insert("group:" + gid);
    for (const auto& [key, h] : dmHist)
        rooms.insert("dm:" + dmPeer(key, u.id));
    e["readMarks"] = readMarksJson(u.id, rooms);
    sendToConn(c, e);
}

}  // namespace hsrv
