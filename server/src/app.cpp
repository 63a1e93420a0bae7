// App's construction and the steps several areas share: tokens, presence, the feed, member
// lists, ending sessions, sending.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

App::App(Config cfg, Store& store, Hub& hub, asio::any_io_executor io, asio::any_io_executor workers,
         StoreThreads storeThreads) :
    m_cfg(std::move(cfg)),
    m_store(store),
    m_hub(hub),
    m_io(std::move(io)),
    m_workers(std::move(workers)),
    m_storeExec{std::move(storeThreads.reads), std::move(storeThreads.writes), &store,
                std::chrono::milliseconds(m_cfg.dbTimeoutMs)},
    m_helloTurns(std::make_shared<HelloTurns>()),
    m_box(m_cfg.dataDir + "/secret.key"),
    m_counters(std::make_shared<LocalCounters>(counterLimits())),
    m_dummyHash(std::make_shared<DummyHash>(m_cfg.pwOpsLimit, m_cfg.pwMemLimit)),
    m_listTimer(m_io),
    m_purgeTimer(m_io)
{
    // Before serving: nothing waits on this yet.
    if (auto v = m_store.meta("max_online"))
        m_maxOnline = std::atoll(v->c_str());
    fs::create_directories(m_cfg.dataDir + "/uploads");
    m_hub.setHandlers([this](const std::string& uid, const LinkOp& op) { applyLinkOp(uid, op); },
                      [this] { broadcastPresence(); });
}

CounterLimits App::counterLimits() const
{
    CounterLimits l;
    l.accountFailures = m_cfg.authFailLimit;
    l.addressFailures = m_cfg.addrFailLimit;
    l.failureWindowMs = m_cfg.rateWindowSec * 1000LL;
    l.checksPerAccount = m_cfg.maxChecksPerAccount;
    l.checksPerAddress = m_cfg.maxChecksPerAddress;
    l.registrations = m_cfg.registerLimit;
    l.posts = m_cfg.postLimit;
    l.postWindowMs = 600'000;
    return l;
}

void App::startTokenPurge()
{
    spawn(purgeTokens(), "token purge");
}

const std::string& App::DummyHash::get()
{
    std::call_once(once, [this] { hash = hashPassword(newToken(), opsLimit, memLimit); });
    return hash;
}

void App::prepareLoginChecks()
{
    asio::post(m_workers, [dummy = m_dummyHash] { dummy->get(); });
}

void App::spawn(asio::awaitable<void> work, const char* what)
{
    asio::co_spawn(m_io, std::move(work), [what](const std::exception_ptr& ep) {
        if (!ep)
            return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            logLine(LogLevel::Warn, std::string(what) + " failed error=" + logField(e.what()));
        }
    });
}

// Every login and every recall leaves a row; without this the tables only grow.
asio::awaitable<void> App::purgeTokens()
{
    for (;;) {
        try {
            const auto now = nowMs();
            const auto job = [now](Store& s) {
                return std::make_pair(s.purgeExpiredTokens(now), s.purgeRecalls(now - kRecallMemoryMs));
            };
            const auto [n, recalls] = co_await db(job);
            if (n > 0)
                logLine(LogLevel::Info, "tokens purged count=" + std::to_string(n));
            if (recalls > 0)
                logLine(LogLevel::Info, "recalls forgotten count=" + std::to_string(recalls));
        } catch (const std::exception& e) {
            logLine(LogLevel::Warn, "tokens purge failed error=" + logField(e.what()));
        }
        m_purgeTimer.expires_after(std::chrono::hours(1));
        boost::system::error_code ec;
        co_await m_purgeTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;  // the App is going away
    }
}

App::~App()
{
    m_hub.setHandlers({}, {});
}

asio::awaitable<std::string> App::issueToken(const std::string& userId)
{
    std::string token = newToken();
    const auto job = [h = tokenHash(token), userId, expires = nowMs() + m_cfg.tokenLifetimeMs](Store& s) {
        s.addToken(h, userId, expires);
    };
    co_await db(job);
    co_return token;
}

asio::awaitable<HttpReply> App::loginReply(const UserRec& u)
{
    json::object o;
    const std::string token = co_await issueToken(u.id);
    o["token"] = token;
    o["user"] = userJson(u, true);
    co_return HttpReply{200, "application/json", json::serialize(o)};
}

void App::sendToConn(const ConnPtr& c, const json::object& ev)
{
    c->deliver(std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendTo(const std::string& uid, const json::object& ev)
{
    m_hub.toUser(uid, std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendError(const ConnPtr& c, const std::string& text)
{
    sendError(c, text, c->commandClientId);
}

void App::sendError(const ConnPtr& c, const std::string& text, std::string_view clientId, std::string_view cmd)
{
    if (logEnabled(LogLevel::Info))
        logLine(LogLevel::Info,
                "refused cmd=" + logField(cmd.empty() ? c->command : cmd) + " user=" + logField(c->user.id)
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
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (ec)
            return;  // the App is going away
        m_presencePending = false;
        spawn(flushPresence(), "presence");
    });
}

// Every node sends the cluster's list to its own links, so nothing here crosses the bus.
asio::awaitable<void> App::flushPresence()
{
    auto online = m_hub.onlineUsers();
    auto e = event("presence");
    e["online"] = strArray(online);
    m_hub.toLocal(std::make_shared<const std::string>(json::serialize(e)));
    const auto count = static_cast<std::int64_t>(online.size());
    if (count > m_maxOnline) {
        // Raised, never set: another node may have stored a higher peak meanwhile.
        const auto job = [count](Store& s) { return s.raiseMeta("max_online", count); };
        const auto peak = co_await db(job);
        if (peak <= m_maxOnline)
            co_return;  // a later update got there first
        m_maxOnline = peak;
        auto mo = event("max-online");
        mo["maxOnline"] = m_maxOnline;
        m_hub.toLocal(std::make_shared<const std::string>(json::serialize(mo)));
    }
}

// The newest moments, newest first, as many as fit in feedBytes: a feed full of long comment
// threads must not outgrow what a link may queue.
json::array App::feedJson(const std::vector<MomentRec>& feed) const
{
    json::array arr;
    std::size_t used = 0;
    for (const auto& mo : feed) {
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
        spawn(flushLists(), "lists");
    });
}

// The lists as they are now: the last one a link gets is always the final state. Read in one
// store call; what changes meanwhile schedules the next round.
asio::awaitable<void> App::flushLists()
{
    const bool moments = std::exchange(m_momentsChanged, false);
    const auto uids = std::exchange(m_friendsChanged, {});
    struct Lists {
        std::vector<MomentRec> feed;
        std::vector<std::pair<std::string, std::vector<UserRec>>> friends;
    };
    Lists lists;
    try {
        const auto job = [moments, uids, feedSize = m_cfg.feedSize](Store& s) {
            Lists l;
            if (moments)
                l.feed = s.feed(feedSize);
            for (const auto& uid : uids)
                l.friends.emplace_back(uid, s.friendsOf(uid));
            return l;
        };
        lists = co_await dbRead(job);
    } catch (const std::exception&) {
        // Sent on the next round instead: nothing is lost while the store is slow.
        m_momentsChanged = m_momentsChanged || moments;
        m_friendsChanged.insert(uids.begin(), uids.end());
        scheduleLists();
        throw;
    }
    if (moments) {
        auto e = event("moments");
        e["moments"] = feedJson(lists.feed);
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
    }
    for (const auto& [uid, friends] : lists.friends) {
        auto e = event("friend-update");
        json::array arr;
        for (const auto& f : friends)
            arr.emplace_back(userJson(f, false));
        e["friends"] = std::move(arr);
        sendTo(uid, e);
    }
}

// Every member's stored group takes the new member lists from this event.
void App::sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except)
{
    std::vector<std::string> to;
    for (const auto& m : g.members)
        if (m.id != except)
            to.push_back(m.id);
    sendMemberLists(g, userId, to);
}

// "group-member-removed" carries the whole new member list; it also tells of members added
// (userId "").
void App::sendMemberLists(const GroupRec& g, const std::string& userId, const std::vector<std::string>& to)
{
    auto e = event("group-member-removed");
    e["gid"] = g.id;
    e["group"] = groupJson(g);
    e["userId"] = userId;
    m_hub.toUsers(to, std::make_shared<const std::string>(json::serialize(e)));
}

namespace {

// What settling an application found: whether it was still pending, and the group as it is now.
struct Settled {
    bool settled = false;
    std::optional<GroupRec> group;
};

}  // namespace

// Settled once: of two answers at once, the second finds it no longer pending and does nothing.
// The settling, the membership and the group's size check are one transaction.
asio::awaitable<Store::JoinOutcome> App::acceptApply(const ApplyRec& a)
{
    const auto job = [id = a.id, gid = a.gid, cap = static_cast<std::int64_t>(m_cfg.maxGroupMembers)](Store& s) {
        std::pair<Store::JoinOutcome, std::optional<GroupRec>> r{s.acceptApply(id, cap), std::nullopt};
        if (r.first == Store::JoinOutcome::Joined)
            r.second = s.group(gid);
        return r;
    };
    auto [outcome, group] = co_await db(job);
    if (outcome != Store::JoinOutcome::Joined || !group)
        co_return outcome;
    const GroupRec& g = *group;
    auto e = event("group-apply-accepted");
    e["gid"] = g.id;
    e["group"] = groupJson(g);
    sendTo(a.fromId, e);
    sendMemberLists(g, "", a.fromId);
    applyHandled(g.owner, a.id);
    co_return outcome;
}

asio::awaitable<bool> App::rejectApply(const ApplyRec& a)
{
    const auto job = [id = a.id, gid = a.gid](Store& s) {
        Settled r;
        r.settled = s.setApplyStatus(id, "rejected");
        if (r.settled)
            r.group = s.group(gid);
        return r;
    };
    auto r = co_await db(job);
    if (!r.settled)
        co_return false;
    auto e = event("group-apply-rejected");
    e["gid"] = a.gid;
    sendTo(a.fromId, e);
    if (r.group)
        applyHandled(r.group->owner, a.id);
    co_return true;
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

asio::awaitable<void> App::endSessions(const std::string& uid, const std::string& type, const std::string& text)
{
    const auto job = [uid](Store& s) { s.revokeUserTokens(uid); };
    co_await db(job);
    m_hub.linkOp(uid, {LinkOp::Kind::End, type, text, {}});
}

// Runs on every node for the links it holds: the op may come from another node.
void App::applyLinkOp(const std::string& uid, const LinkOp& op)
{
    auto conns = m_hub.connsOf(uid);
    if (conns.empty())
        return;
    if (op.kind == LinkOp::Kind::Refresh || op.kind == LinkOp::Kind::Hello)
        return spawn(reloadLinks(uid, op), "link reload");
    Frame f;
    if (op.kind == LinkOp::Kind::End) {
        auto e = event(op.type.c_str());
        e["error"] = op.text;
        f = std::make_shared<const std::string>(json::serialize(e));
    }
    for (auto& c : conns) {
        if (op.kind == LinkOp::Kind::End) {
            c->user.banned = op.type == "banned";
            c->dropHeld();  // the link ends: what waited for a hello no longer matters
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

asio::awaitable<void> App::reloadLinks(std::string uid, LinkOp op)
{
    const auto job = [uid](Store& s) { return s.userById(uid); };
    std::optional<UserRec> u;
    try {
        u = co_await dbRead(job);
    } catch (const StoreBusy&) {
        if (op.kind != LinkOp::Kind::Hello)
            throw;
        // These links may have missed events: never left as they are, they start again.
        for (auto& c : m_hub.connsOf(uid))
            tryAgainLater(c, "hello");
        co_return;
    }
    if (!u)
        co_return;
    for (auto& c : m_hub.connsOf(uid)) {
        c->user = *u;
        if (op.kind == LinkOp::Kind::Hello)
            co_await sendHello(c);  // the client learns isAdmin from hello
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
