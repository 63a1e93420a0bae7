// App's construction and the steps several areas share: tokens, presence, the feed, member
// lists, ending sessions, sending.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
const char* kDefaultHallName = "公共大厅";
}  // namespace

bool RateLimiter::blocked(const std::string& key, std::int64_t now)
{
    auto it = m_hits.find(key);
    if (it == m_hits.end())
        return false;
    if (now - it->second.start >= m_windowMs) {
        m_hits.erase(it);
        return false;
    }
    return it->second.count >= m_limit;
}

void RateLimiter::hit(const std::string& key, std::int64_t now)
{
    if (m_hits.size() > 100000) {
        for (auto it = m_hits.begin(); it != m_hits.end();)
            it = now - it->second.start >= m_windowMs ? m_hits.erase(it) : std::next(it);
    }
    auto& e = m_hits[key];
    if (e.count == 0 || now - e.start >= m_windowMs)
        e = {now, 0};
    ++e.count;
}

void RateLimiter::refund(const std::string& key)
{
    if (auto it = m_hits.find(key); it != m_hits.end() && it->second.count > 0)
        --it->second.count;
}

App::App(Config cfg, Store& store, Hub& hub, asio::any_io_executor io, asio::any_io_executor workers) :
    m_cfg(std::move(cfg)),
    m_store(store),
    m_hub(hub),
    m_io(std::move(io)),
    m_workers(std::move(workers)),
    m_box(m_cfg.dataDir + "/secret.key"),
    m_authFails(m_cfg.authFailLimit, m_cfg.rateWindowSec),
    m_addrFails(m_cfg.addrFailLimit, m_cfg.rateWindowSec),
    m_registers(m_cfg.registerLimit, m_cfg.rateWindowSec),
    m_posts(m_cfg.postLimit, 600),
    m_listTimer(m_io),
    m_purgeTimer(m_io)
{
    if (auto v = m_store.meta("max_online"))
        m_maxOnline = std::atoll(v->c_str());
    fs::create_directories(m_cfg.dataDir + "/uploads");
    m_hub.setHandlers([this](const std::string& uid, const LinkOp& op) { applyLinkOp(uid, op); },
                      [this] { broadcastPresence(); });
}

void App::startTokenPurge()
{
    purgeTokens();
}

// Every login leaves a row; without this the table only grows.
void App::purgeTokens()
{
    try {
        if (const auto n = m_store.purgeExpiredTokens(nowMs()); n > 0)
            logLine(LogLevel::Info, "tokens purged count=" + std::to_string(n));
    } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "tokens purge failed error=" + logField(e.what()));
    }
    m_purgeTimer.expires_after(std::chrono::hours(1));
    m_purgeTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            purgeTokens();
    });
}

App::~App()
{
    m_hub.setHandlers({}, {});
}

std::string App::hallName()
{
    return m_store.meta("hall_name").value_or(kDefaultHallName);
}

std::string App::issueToken(const std::string& userId)
{
    std::string token = newToken();
    m_store.addToken(tokenHash(token), userId, nowMs() + m_cfg.tokenLifetimeMs);
    return token;
}

HttpReply App::loginReply(const UserRec& u)
{
    json::object o;
    o["token"] = issueToken(u.id);
    o["user"] = userJson(u, true);
    return {200, "application/json", json::serialize(o)};
}

void App::sendToConn(const ConnPtr& c, const json::object& ev)
{
    c->send(std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendTo(const std::string& uid, const json::object& ev)
{
    m_hub.toUser(uid, std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendError(const ConnPtr& c, const std::string& text)
{
    sendError(c, text, m_commandClientId);
}

void App::sendError(const ConnPtr& c, const std::string& text, std::string_view clientId)
{
    if (logEnabled(LogLevel::Info))
        logLine(LogLevel::Info,
                "refused cmd=" + logField(m_command) + " user=" + logField(c->user.id)
                    + " addr=" + logField(c->remoteAddress()) + " reason=\"" + text + "\"");
    auto e = event("error");
    e["error"] = text;
    if (!clientId.empty())
        e["clientId"] = clientId;
    sendToConn(c, e);
}

void App::broadcastPresence()
{
    if (m_presencePending)
        return;
    m_presencePending = true;
    auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(m_cfg.presenceDelayMs));
    timer->async_wait([this, timer](const boost::system::error_code&) {
        m_presencePending = false;
        flushPresence();
    });
}

// Every node sends the cluster's list to its own links, so nothing here crosses the bus.
void App::flushPresence()
{
    auto online = m_hub.onlineUsers();
    auto e = event("presence");
    e["online"] = strArray(online);
    m_hub.toLocal(std::make_shared<const std::string>(json::serialize(e)));
    const auto count = static_cast<std::int64_t>(online.size());
    if (count > m_maxOnline) {
        // Raised, never set: another node may have stored a higher peak meanwhile.
        m_maxOnline = m_store.raiseMeta("max_online", count);
        auto mo = event("max-online");
        mo["maxOnline"] = m_maxOnline;
        m_hub.toLocal(std::make_shared<const std::string>(json::serialize(mo)));
    }
}

// The newest moments, newest first, as many as fit in feedBytes: a feed full of long comment
// threads must not outgrow what a link may queue.
json::array App::feedJson()
{
    json::array arr;
    std::size_t used = 0;
    for (const auto& mo : m_store.feed(m_cfg.feedSize)) {
        json::object o = momentJson(mo);
        const std::size_t size = json::serialize(o).size() + 1;
        if (used + size > std::min(m_cfg.feedBytes, m_cfg.maxQueueBytes / 4))
            break;
        used += size;
        arr.emplace_back(std::move(o));
    }
    return arr;
}

void App::broadcastMoments()
{
    m_momentsChanged = true;
    scheduleLists();
}

void App::sendFriendUpdate(const std::string& uid)
{
    m_friendsChanged.insert(uid);
    scheduleLists();
}

void App::scheduleLists()
{
    const auto now = std::chrono::steady_clock::now();
    m_listsLastChange = now;
    if (m_listsPending)
        return;
    m_listsPending = true;
    m_listsFirstChange = now;
    armListTimer(now + std::chrono::milliseconds(m_cfg.listDelayMs));
}

void App::armListTimer(std::chrono::steady_clock::time_point at)
{
    m_listTimer.expires_at(at);
    m_listTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;  // the App is going away
        const auto due = std::min(m_listsLastChange + std::chrono::milliseconds(m_cfg.listDelayMs),
                                  m_listsFirstChange + std::chrono::milliseconds(m_cfg.listMaxDelayMs));
        if (std::chrono::steady_clock::now() < due)
            return armListTimer(due);
        m_listsPending = false;
        try {
            flushLists();
        } catch (const std::exception& e) {
            logLine(LogLevel::Error, "lists not sent error=" + logField(e.what()));
        }
    });
}

// The lists as they are now: the last one a link gets is always the final state.
void App::flushLists()
{
    if (std::exchange(m_momentsChanged, false)) {
        auto e = event("moments");
        e["moments"] = feedJson();
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
    }
    for (const auto& uid : std::exchange(m_friendsChanged, {})) {
        auto e = event("friend-update");
        json::array arr;
        for (const auto& f : m_store.friendsOf(uid))
            arr.emplace_back(userJson(f, false));
        e["friends"] = std::move(arr);
        sendTo(uid, e);
    }
}

// Every member's stored group takes the new member lists from this event.
void App::sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except)
{
    auto e = event("group-member-removed");
    e["gid"] = g.id;
    e["group"] = groupJson(g);
    e["userId"] = userId;
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& m : g.members)
        if (m.id != except)
            m_hub.toUser(m.id, f);
}

bool App::acceptApply(const ApplyRec& a)
{
    if (!m_store.setApplyStatus(a.id, "accepted"))
        return false;
    m_store.addMembers(a.gid, {a.fromId});
    auto g = m_store.group(a.gid);
    if (!g)
        return true;
    auto e = event("group-apply-accepted");
    e["gid"] = g->id;
    e["group"] = groupJson(*g);
    sendTo(a.fromId, e);
    sendMemberLists(*g, "", a.fromId);
    applyHandled(g->owner, a.id);
    return true;
}

bool App::rejectApply(const ApplyRec& a)
{
    if (!m_store.setApplyStatus(a.id, "rejected"))
        return false;
    auto e = event("group-apply-rejected");
    e["gid"] = a.gid;
    sendTo(a.fromId, e);
    if (auto g = m_store.group(a.gid))
        applyHandled(g->owner, a.id);
    return true;
}

// However it was answered (in the app, by an administrator, by the group's policy), the
// application leaves the list of every link of the owner.
void App::applyHandled(const std::string& ownerId, const std::string& rid)
{
    auto e = event("group-apply-handled");
    e["rid"] = rid;
    sendTo(ownerId, e);
}

void App::refreshConns(const std::string& uid)
{
    m_hub.linkOp(uid, {LinkOp::Kind::Refresh, {}, {}, {}});
}

void App::endSessions(const std::string& uid, const std::string& type, const std::string& text)
{
    m_store.revokeUserTokens(uid);
    m_hub.linkOp(uid, {LinkOp::Kind::End, type, text, {}});
}

// Runs on every node for the links it holds: the op may come from another node.
void App::applyLinkOp(const std::string& uid, const LinkOp& op)
{
    auto conns = m_hub.connsOf(uid);
    if (conns.empty())
        return;
    if (op.kind == LinkOp::Kind::Refresh || op.kind == LinkOp::Kind::Hello) {
        auto u = m_store.userById(uid);
        if (!u)
            return;
        for (auto& c : conns) {
            c->user = *u;
            if (op.kind == LinkOp::Kind::Hello)
                sendHello(c);  // the client learns isAdmin from hello
        }
        return;
    }
    Frame f;
    if (op.kind == LinkOp::Kind::End) {
        auto e = event(op.type.c_str());
        e["error"] = op.text;
        f = std::make_shared<const std::string>(json::serialize(e));
    }
    for (auto& c : conns) {
        if (op.kind == LinkOp::Kind::End) {
            c->user.banned = op.type == "banned";
            c->send(f);
        } else {
            const bool sameToken = c->tokenHash == op.tokenHash;
            if ((op.kind == LinkOp::Kind::CloseToken && !sameToken)
                || (op.kind == LinkOp::Kind::CloseOtherTokens && sameToken))
                continue;
        }
        c->close();
    }
}

// Pictures of a deleted moment go on the worker pool: file system work never waits on the
// I/O thread.
void App::removeUploads(const std::vector<std::string>& images)
{
    std::vector<std::string> paths;
    for (const auto& img : images) {
        std::string_view n = img;
        if (n.starts_with("/uploads/") && isUploadName(n.substr(9)))
            paths.push_back(m_cfg.dataDir + img);
    }
    if (paths.empty())
        return;
    asio::post(m_workers, [paths = std::move(paths)] {
        for (const auto& p : paths)
            ::unlink(p.c_str());
    });
}

}  // namespace hsrv
