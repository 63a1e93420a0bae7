// The real-time link: command dispatch, authentication and the hello snapshot.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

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
        "login-two-step",  // "/api/login" asks an account with two-step verification for its code
        "resume",  // "auth" may name what the client holds; the hello then carries only what it lacks
    };
    return features;
}

void App::wsText(const ConnPtr& c, std::string_view text)
{
    if (text == "ping" || c->gone)
        return;
    if (c->commands.size() >= m_cfg.maxQueuedCommands || c->commandBytes + text.size() > m_cfg.maxQueuedCommandBytes) {
        // Refused at once, tied to the command's own id: a link cannot queue without bound
        // while its earlier commands wait on the store.
        boost::system::error_code ec;
        json::value v = json::parse(text, ec);
        std::string clientId;
        if (!ec && v.is_object())
            if (auto cid = jsonString(v.get_object(), "clientId"); cid && cid->size() <= 128)
                clientId = *cid;
        sendError(c, "操作太频繁，请稍后再试", clientId);
        return;
    }
    c->commands.emplace_back(text);
    c->commandBytes += text.size();
    if (!c->handling) {
        c->handling = true;
        spawn(runCommands(c), "commands");
    }
}

// One link's commands, one after another: per-link order holds while other links go on.
asio::awaitable<void> App::runCommands(ConnPtr c)
{
    while (!c->commands.empty() && !c->gone) {
        const std::string text = std::move(c->commands.front());
        c->commands.pop_front();
        c->commandBytes -= text.size();
        co_await command(c, text);
    }
    c->commands.clear();
    c->commandBytes = 0;
    c->handling = false;
}

asio::awaitable<void> App::command(const ConnPtr& c, const std::string& text)
{
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object())
        co_return;  // garbage is dropped; the link stays
    const json::object& m = v.get_object();
    auto it = m.find("type");
    if (it == m.end() || !it->value().is_string())
        co_return;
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
    c->command = type;
    // Same bounds as a message's own id: anything else ties nothing.
    c->commandClientId.clear();
    if (auto cid = m.find("clientId"); cid != m.end() && cid->value().is_string()) {
        const std::string_view id = cid->value().get_string();
        if (!id.empty() && id.size() <= 128)
            c->commandClientId = id;
    }
    try {
        if (type == "auth") {
            co_await onAuth(c, m);
        } else if (!handler) {
            // unknown commands are ignored, as the client ignores unknown events
        } else if (!c->authed) {
            sendError(c, "请先登录");
        } else if (!c->user.banned && withinBudget(c)) {
            co_await (this->*handler)(c, m);
        }
    } catch (const StoreBusy&) {
        sendError(c, kBusyText);
    } catch (const std::exception& e) {
        logLine(LogLevel::Error, "command failed cmd=" + logField(type) + " error=" + logField(e.what()));
        sendError(c, "服务器内部错误，请稍后重试");
    }
    c->command.clear();
    c->commandClientId.clear();
}

void App::wsClosed(Conn* c)
{
    c->gone = true;
    if (!c->authed)
        return;
    if (m_hub.detach(c))
        broadcastPresence();
}

asio::awaitable<void> App::onAuth(const ConnPtr& c, const json::object& m)
{
    if (c->authed)
        co_return;
    auto token = jsonString(m, "token");
    std::optional<UserRec> u;
    std::string h;
    if (token && !token->empty()) {
        h = tokenHash(*token);
        try {
            u = co_await tokenOwner(h);
        } catch (const StoreBusy&) {
            co_return tryAgainLater(c, "auth");
        }
    }
    if (c->gone)
        co_return;  // closed while the token was checked
    if (!u) {
        sendError(c, "登录已失效，请重新登录");
        c->closeWith(kCloseLoginEnded);
        co_return;
    }
    if (u->banned) {
        logLine(LogLevel::Info, "refused cmd=auth user=" + logField(u->id) + " reason=banned");
        auto e = event("banned");
        e["error"] = "账号已被封禁";
        sendToConn(c, e);
        c->close();
        co_return;
    }
    c->authed = true;
    c->user = *u;
    c->tokenHash = h;
    logLine(LogLevel::Info, "link auth user=" + logField(u->id) + " addr=" + logField(c->remoteAddress()));
    // Attached before the snapshot is read, so whatever happens meanwhile reaches the link; it
    // waits until the hello has gone out (see Conn::deliver).
    c->hold();
    if (m_hub.attach(c))
        broadcastPresence();
    co_await sendHello(c, resumePoints(m));
}

// The link cannot be served now (the database is busy): told so and closed with "try again
// later", so the client reconnects instead of waiting for a hello that will not come.
void App::tryAgainLater(const ConnPtr& c, const char* what)
{
    if (c->gone)
        return;
    if (c->authed) {
        c->authed = false;
        if (m_hub.detach(c.get()))
            broadcastPresence();
    }
    c->dropHeld();
    sendError(c, kBusyText, {}, what);
    c->closeWith(Conn::kCloseTryAgain);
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

// The id a read mark is shown by: its own message when it is still there, else the newest one
// before it by (time, id); when none is, every message here is newer and the mark stays.
std::string markInWindow(const ReadMark& mark, const std::vector<MessageRec>* msgs)
{
    if (!msgs)
        return mark.msgId;
    const MessageRec* best = nullptr;
    for (const auto& m : *msgs) {
        if (m.id == mark.msgId)
            return m.id;
        const bool before = m.time < mark.time || (m.time == mark.time && m.id < mark.msgId);
        if (before && (!best || best->time < m.time || (best->time == m.time && best->id < m.id)))
            best = &m;
    }
    return best ? best->id : mark.msgId;
}

// Resuming: a client may name at most this many groups (the hall and --hello-dm-rooms direct
// conversations besides); ids and keys longer than any the server makes name nothing.
constexpr std::size_t kMaxResumeGroups = 1000;
constexpr std::size_t kMaxResumeIdBytes = 64;
// Recalls told from this long before the resume point on: nodes' clocks may differ by that much.
constexpr std::int64_t kRecallSlackMs = 10LL * 60 * 1000;
// Recalled ids a hello carries per room and in all; a room with more is reset instead.
constexpr std::size_t kMaxRecalledPerRoom = 200;
constexpr std::size_t kMaxRecalledIds = 5000;

// What a resumed room says beside its messages.
struct RoomResume {
    std::string kind, room;  // the store's
    bool gap = false;  // more came than the room's window: the window, and a hole before it
    bool reset = false;  // what changed cannot all be told: the window, the cached copies to go
    std::vector<std::string> recalled;
    std::int64_t clearedAt = -1;  // the hall was cleared up to here at or after the point
};

// Resuming from cached copies, on the store's thread: which recalls the client missed, and the
// messages it lacks (after its point, or the newest window when more than that came).
struct Resumer {
    Store& s;
    std::int64_t forgetBefore;  // recalls from before this may be forgotten already
    std::size_t recalledLeft = kMaxRecalledIds;
    std::map<std::string, RoomResume> rooms;

    // False when the room's recalls cannot all be told: it is reset.
    bool recalls(const std::string& key, const std::string& kind, const std::string& room, const ResumePoint& p)
    {
        RoomResume& r = rooms[key];
        r.kind = kind;
        r.room = room;
        const std::int64_t since = p.time - kRecallSlackMs;
        if (since < forgetBefore) {
            r.reset = true;
            return false;
        }
        const std::size_t limit = std::min(kMaxRecalledPerRoom, recalledLeft) + 1;
        auto recs = s.recallsSince(kind, room, since, p.time, p.id, static_cast<int>(limit));
        if (recs.size() >= limit) {
            r.reset = true;
            return false;
        }
        for (auto& rec : recs) {
            if (!rec.msgId.empty())
                r.recalled.push_back(std::move(rec.msgId));
            else if (rec.msgTime >= p.time)
                r.clearedAt = std::max(r.clearedAt, rec.msgTime);
        }
        recalledLeft -= r.recalled.size();
        return true;
    }
    std::vector<MessageRec> messages(const std::string& key, const std::string& kind, const std::string& room,
                                     const ResumePoint& p, int window)
    {
        if (!recalls(key, kind, room, p))
            return s.roomPage(kind, room, 0, "", window);
        // One more than the window tells a gap: then the window, as a hello without resume has it.
        auto after = s.roomAfter(kind, room, p.time, p.id, window + 1);
        if (after.size() > static_cast<std::size_t>(window)) {
            rooms[key].gap = true;
            return s.roomPage(kind, room, 0, "", window);
        }
        return after;
    }
};

// The newest n by time, oldest first: everyone may ask, so the hello must not grow with them.
template <typename Rec> std::vector<Rec> newest(std::vector<Rec> recs, std::size_t n)
{
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.time < b.time; });
    if (recs.size() > n)
        recs.erase(recs.begin(), recs.end() - static_cast<std::ptrdiff_t>(n));
    return recs;
}

// The hello's account of a resume: what to drop from the cache, and where holes are.
void resumeMembers(json::object& e, const std::map<std::string, RoomResume>& rooms, const std::set<std::string>& cut)
{
    json::object recalled;
    json::array gaps, resets;
    for (const auto& [key, r] : rooms) {
        if (r.reset) {
            resets.emplace_back(key);
            continue;
        }
        if (r.gap || cut.contains(key))
            gaps.emplace_back(key);
        if (!r.recalled.empty()) {
            json::array ids;
            for (const auto& id : r.recalled)
                ids.emplace_back(id);
            recalled[key] = std::move(ids);
        }
        if (key == "global" && r.clearedAt >= 0)
            e["hallClearedAt"] = r.clearedAt;
    }
    e["resumed"] = true;
    e["recalledIds"] = std::move(recalled);
    e["resumeGaps"] = std::move(gaps);
    e["resumeReset"] = std::move(resets);
}

}  // namespace

App::HelloTurn::~HelloTurn()
{
    if (!m_has)
        return;
    if (m_turns->waiting.empty()) {
        ++m_turns->free;
        return;
    }
    // Handed straight to the next in line.
    auto next = std::move(m_turns->waiting.front());
    m_turns->waiting.pop_front();
    next->cancel();
}

asio::awaitable<void> App::HelloTurn::wait(asio::any_io_executor io)
{
    if (m_turns->free > 0) {
        --m_turns->free;
        m_has = true;
        co_return;
    }
    auto turn = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    m_turns->waiting.push_back(turn);
    boost::system::error_code ec;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    m_has = true;
}

ResumePoints App::resumePoints(const json::object& auth) const
{
    ResumePoints out;
    const auto it = auth.find("resume");
    if (it == auth.end() || !it->value().is_object())
        return out;
    const auto idOk = [](std::string_view id) {
        return !id.empty() && id.size() <= kMaxResumeIdBytes && id.find('_') == std::string_view::npos;
    };
    std::size_t dms = 0, groups = 0;
    for (const auto& [key, v] : it->value().get_object()) {
        if (!v.is_object())
            continue;
        const auto& o = v.get_object();
        const auto id = jsonString(o, "id");
        const auto t = o.find("time");
        if (!id || !idOk(*id) || t == o.end() || !t->value().is_int64() || t->value().get_int64() < 0)
            continue;
        const std::string_view k = key;
        if (k == "global") {
        } else if (k.starts_with("dm:") && idOk(k.substr(3))) {
            if (dms >= static_cast<std::size_t>(std::max(m_cfg.helloDmRooms, 0)) || out.contains(std::string(k)))
                continue;
            ++dms;
        } else if (k.starts_with("group:") && idOk(k.substr(6))) {
            if (groups >= kMaxResumeGroups || out.contains(std::string(k)))
                continue;
            ++groups;
        } else {
            continue;
        }
        out[std::string(k)] = {t->value().get_int64(), *id};
    }
    return out;
}

asio::awaitable<void> App::sendHello(const ConnPtr& c, ResumePoints resume)
{
    // Events wait from before the snapshot is read until the hello has gone out.
    c->hold();
    HelloTurn turn(m_helloTurns);
    co_await turn.wait(m_io);
    if (c->gone)
        co_return;
    // Everything in one store call: one trip to the database, one time-out.
    struct Snapshot {
        std::optional<std::string> announcement, hallName;
        std::vector<MessageRec> hall;
        std::vector<std::pair<GroupRec, std::vector<MessageRec>>> groups;
        std::map<std::string, std::vector<MessageRec>> dms;
        std::vector<UserRec> friends;
        std::vector<FriendRequestRec> requests;
        std::vector<ApplyRec> applies;
        std::vector<MomentRec> feed;
        std::vector<ReadMark> marks;
        bool resumed = false;
        std::map<std::string, RoomResume> resume;  // by room key
    };
    // The frame is built where the snapshot is read, off the I/O thread: a node's users
    // reconnecting at once must not queue everyone's messages behind their hellos. It reads only
    // the App's settings, which never change, and the store's threads end before the App does.
    const auto frameOf = [app = static_cast<const App*>(this), u = c->user, maxOnline = m_maxOnline](
                             Snapshot& snap) -> std::string {
        auto e = event("hello");
        e["features"] = helloFeatures();
        e["self"] = userJson(u, true);
        e["maxOnline"] = maxOnline;
        e["isAdmin"] = u.role == "admin";
        e["hallName"] = snap.hallName.value_or(kDefaultHallName);
        e["announcement"] = snap.announcement.value_or("");

        History hall(snap.hall);
        json::array groups;
        std::vector<std::pair<std::string, History>> groupHist;
        for (const auto& [g, msgs] : snap.groups) {
            groups.emplace_back(groupJson(g));
            groupHist.emplace_back(g.id, History(msgs));
        }
        std::vector<std::pair<std::string, History>> dmHist;
        for (auto& [key, msgs] : snap.dms)
            dmHist.emplace_back(key, History(msgs));
        std::vector<History*> all{&hall};
        for (auto& [k, h] : groupHist)
            all.push_back(&h);
        for (auto& [k, h] : dmHist)
            all.push_back(&h);
        shareBudget(all, app->historyBudget());
        // A resumed room whose newest messages alone fit has a hole before them, as a gap has.
        std::set<std::string> cut;
        if (snap.resumed) {
            if (hall.keep < hall.msgs.size())
                cut.insert("global");
            for (const auto& [gid, h] : groupHist)
                if (h.keep < h.msgs.size())
                    cut.insert("group:" + gid);
            for (const auto& [key, h] : dmHist)
                if (h.keep < h.msgs.size())
                    cut.insert("dm:" + std::string(dmPeer(key, u.id)));
        }

        e["globalMsgs"] = hall.take();
        e["groups"] = std::move(groups);
        json::array friends;
        for (const auto& f : snap.friends)
            friends.emplace_back(userJson(f, false));
        e["friends"] = std::move(friends);
        json::array reqs;
        for (const auto& r : newest(std::move(snap.requests), app->m_cfg.helloPending))
            reqs.emplace_back(friendRequestJson(r));
        e["pendingRequests"] = std::move(reqs);
        json::array applies;
        for (const auto& a : newest(std::move(snap.applies), app->m_cfg.helloPending))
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
        e["moments"] = app->feedJson(snap.feed);
        // The marks of the rooms the hello carries (the hall, the user's groups now, the direct
        // conversations it lists), so they grow no more than the hello does.
        std::set<std::string> rooms{"global"};
        for (const auto& [gid, h] : groupHist)
            rooms.insert("group:" + gid);
        for (const auto& [key, h] : dmHist)
            if (const auto peer = dmPeer(key, u.id); !peer.empty())
                rooms.insert("dm:" + std::string(peer));
        // A mark names the newest message read; when that one has been recalled since, the newest
        // message before it stands in, so the client counts from the same place.
        std::map<std::string, const std::vector<MessageRec>*> roomMsgs{{"global", &snap.hall}};
        for (const auto& [g, msgs] : snap.groups)
            roomMsgs["group:" + g.id] = &msgs;
        for (const auto& [key, msgs] : snap.dms)
            if (const auto peer = dmPeer(key, u.id); !peer.empty())
                roomMsgs["dm:" + std::string(peer)] = &msgs;
        json::object marks;
        for (const auto& mark : snap.marks)
            if (rooms.contains(mark.room))
                marks[mark.room] = markInWindow(mark, roomMsgs[mark.room]);
        e["readMarks"] = std::move(marks);
        if (snap.resumed)
            resumeMembers(e, snap.resume, cut);
        return json::serialize(e);
    };
    const auto uid = c->user.id;
    const auto job = [uid, hallN = m_cfg.hallHistory, roomN = m_cfg.roomHistory, dmN = m_cfg.helloDmRooms,
                      feedN = m_cfg.feedSize, resume = std::move(resume), now = nowMs(), frameOf](Store& s) {
        Snapshot d;
        d.announcement = s.meta("announcement");
        d.hallName = s.meta("hall_name");
        if (resume.empty()) {
            d.hall = s.hallMessages(hallN);
            for (const auto& gid : s.groupIdsOf(uid))
                if (auto g = s.group(gid))
                    d.groups.emplace_back(std::move(*g), s.groupMessages(gid, roomN));
            d.dms = s.dmRooms(uid, dmN, roomN);
        } else {
            // Rooms named get what the client lacks; the others their window, as without resume.
            Resumer r{s, std::max(s.recallsKeptSince(), now - kRecallMemoryMs), kMaxRecalledIds, {}};
            const auto point = [&](const std::string& key) -> const ResumePoint* {
                const auto it = resume.find(key);
                return it == resume.end() ? nullptr : &it->second;
            };
            const auto* hall = point("global");
            d.hall = hall ? r.messages("global", "global", "", *hall, hallN) : s.hallMessages(hallN);
            for (const auto& gid : s.groupIdsOf(uid))
                if (auto g = s.group(gid)) {
                    const std::string key = "group:" + gid;
                    const auto* p = point(key);
                    d.groups.emplace_back(std::move(*g),
                                          p ? r.messages(key, "group", gid, *p, roomN) : s.groupMessages(gid, roomN));
                }
            std::set<std::string> carried;
            for (const auto& dk : s.dmRoomKeys(uid, dmN)) {
                const std::string key = "dm:" + std::string(dmPeer(dk, uid));
                carried.insert(key);
                const auto* p = point(key);
                d.dms[dk] = p ? r.messages(key, "dm", dk, *p, roomN) : s.roomPage("dm", dk, 0, "", roomN);
            }
            // A conversation the hello does not carry still has its recalls told.
            for (const auto& [key, p] : resume)
                if (key.starts_with("dm:") && !carried.contains(key))
                    r.recalls(key, "dm", dmKey(uid, key.substr(3)), p);
            d.resumed = !r.rooms.empty();
            d.resume = std::move(r.rooms);
        }
        d.friends = s.friendsOf(uid);
        d.requests = s.pendingRequestsTo(uid);
        d.applies = s.pendingAppliesForOwner(uid);
        d.feed = s.feed(feedN);
        d.marks = s.readMarks(uid);
        // A mark on a message recalled since names the one before it, as a whole window would.
        for (auto& mark : d.marks) {
            const auto it = d.resume.find(mark.room);
            if (it == d.resume.end())
                continue;
            const auto& r = it->second;
            if (std::find(r.recalled.begin(), r.recalled.end(), mark.msgId) == r.recalled.end())
                continue;
            if (auto before = s.roomPage(r.kind, r.room, mark.time, mark.msgId, 1); !before.empty())
                mark = {mark.room, before.back().id, before.back().time};
        }
        return frameOf(d);
    };
    std::string frame;
    try {
        frame = co_await dbRead(job);
    } catch (const StoreBusy&) {
        co_return tryAgainLater(c, "hello");
    }
    if (c->gone)
        co_return;
    c->release(std::make_shared<const std::string>(std::move(frame)));
}

}  // namespace hsrv
