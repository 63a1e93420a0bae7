/*
 * Keeps several server nodes in step through one Redis channel and one presence hash per node.
 * Calls on the hub are served by the local hub first, then queued for a publisher thread, which
 * sends them to Redis in pipelined batches and runs a periodic heartbeat. A subscriber thread
 * decodes what other nodes publish and posts it to the I/O thread, the only one that touches the
 * local hub and the remote presence views. Presence travels both as numbered deltas and as full
 * snapshots, so a lost delta is mended by a later snapshot.
 */
#include "redis_hub.h"

#include "log.h"
#include "redis_link.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace hsrv {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string joinIds(const std::vector<std::string>& ids)
{
    // The inverse of splitIds for ids that pass plainId: {a, b} becomes "a,b", and an empty list
    // becomes an empty string.
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty())
            out += ',';
        out += id;
    }
    return out;
}

std::vector<std::string> splitIds(std::string_view s)
{
    std::vector<std::string> out;
    // An empty input gives an empty list, not one empty id, and a trailing comma adds nothing:
    // "a,b" and "a,b," both give {a, b}.
    while (!s.empty()) {
        auto comma = s.find(',');
        out.emplace_back(s.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

// Ids travel in space- and comma-separated headers; ours never hold either.
bool plainId(std::string_view id)
{
    // A newline is barred too because it ends the header in decode, and an empty id because an
    // empty list means everyone in a resync message.
    return !id.empty() && id.find_first_of(" ,\n") == std::string_view::npos;
}

// One message on the channel: "NODE KIND VERSION ARG\nBODY".
struct BusMessage {
    std::string node;
    char kind = 0;
    std::int64_t version = 0;
    std::string arg;
    std::string body;
};

std::string encode(const std::string& node, char kind, std::int64_t version, const std::string& arg,
                   std::string_view body)
{
    std::string out;
    // The 32 spare bytes cover three spaces, the newline, the kind and a 64-bit number of up to 20
    // characters, 25 in all, so the appends below need no second allocation.
    out.reserve(node.size() + arg.size() + body.size() + 32);
    out += node;
    out += ' ';
    out += kind;
    out += ' ';
    out += std::to_string(version);
    out += ' ';
    out += arg;
    out += '\n';
    out += body;
    return out;
}

std::optional<BusMessage> decode(std::string_view s)
{
    // Only the first newline separates header and body, so the body may hold newlines of its own.
    auto nl = s.find('\n');
    if (nl == std::string_view::npos)
        return std::nullopt;
    std::string_view head = s.substr(0, nl);
    BusMessage m;
    m.body = std::string(s.substr(nl + 1));
    // The header needs three spaces, and the fourth part takes whatever is left. "n1 U 7 a,b"
    // gives n1, U, 7 and "a,b"; "n1 L 0 " with its trailing space gives an empty arg, while "n1 L
    // 0" without it is refused.
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        auto sp = i < 3 ? head.find(' ') : std::string_view::npos;
        parts[i] = head.substr(0, sp);
        if (sp == std::string_view::npos) {
            if (i < 3)
                return std::nullopt;
            break;
        }
        head.remove_prefix(sp + 1);
    }
    if (parts[1].size() != 1)
        return std::nullopt;
    m.node = std::string(parts[0]);
    m.kind = parts[1][0];
    m.version = std::atoll(std::string(parts[2]).c_str());
    m.arg = std::string(parts[3]);
    return m;
}

std::string encodeOp(const LinkOp& op)
{
    json::object o;
    // The kind crosses the wire as the enum's number, so nodes that share a channel must agree on
    // the order of LinkOp::Kind.
    o["k"] = static_cast<int>(op.kind);
    o["t"] = op.type;
    o["x"] = op.text;
    o["h"] = op.tokenHash;
    return json::serialize(o);
}

std::optional<LinkOp> decodeOp(const std::string& s)
{
    boost::system::error_code ec;
    auto v = json::parse(s, ec);
    if (ec || !v.is_object())
        return std::nullopt;
    const auto& o = v.get_object();
    // The range is checked before the cast, so a number past CloseOtherTokens, say from a node
    // that knows more kinds, is refused instead of becoming an enum value without a name.
    auto k = o.if_contains("k");
    if (!k || !k->is_int64() || k->get_int64() < 0 || k->get_int64() > static_cast<int>(LinkOp::Kind::CloseOtherTokens))
        return std::nullopt;
    LinkOp op;
    op.kind = static_cast<LinkOp::Kind>(k->get_int64());
    op.type = jsonString(o, "t").value_or("");
    op.text = jsonString(o, "x").value_or("");
    op.tokenHash = jsonString(o, "h").value_or("");
    // An End operation is accepted only with one of these two types; with another type, or none,
    // the whole operation is discarded.
    if (op.kind == LinkOp::Kind::End && op.type != "banned" && op.type != "kicked")
        return std::nullopt;
    return op;
}

void log(const std::string& line)
{
    logLine(LogLevel::Warn, "bus " + line);
}

}  // namespace

// ---------------------------------------------------------------- state

struct RedisHub::Impl : std::enable_shared_from_this<RedisHub::Impl> {
    // What the publisher thread is asked to do, in order.
    struct Item {
        enum class Type { Publish, Online, Offline, Leave } type = Type::Publish;
        std::string payload;  // Publish: the message
        std::string uid;  // Online/Offline
        // Set for Online and Offline only. A Publish item carries its number inside the payload,
        // drawn from a separate counter.
        std::int64_t version = 0;
    };
    // Another node's users, as last heard.
    struct View {
        // Number of the newest presence change applied. It starts at 0 and a node's first change
        // is 1, so the first delta from a node gets through.
        std::int64_t version = 0;
        std::set<std::string> users;
        // When the last delta from this node came in. Snapshots leave it alone, so a view built
        // from snapshots alone keeps the clock's epoch and goes with the first snapshot that lacks
        // the node.
        Clock::time_point touched;
    };
    struct Snapshot {
        // Taken before the first read from Redis, so a delta that arrives during the reading
        // counts as later than the snapshot.
        Clock::time_point takenAt;
        std::map<std::string, View> nodes;
    };

    // Raw back pointer, used to reach the hub's m_onLinkOp and m_onPresence callbacks.
    RedisHub* owner;
    RedisHubSettings settings;
    RedisAddress addr;
    asio::any_io_executor io;
    std::string node, prefix, channel, nodesKey, nodeKey;

    // I/O thread only
    LocalHub local;
    // Numbers this node's own presence changes, one step for each user going online or offline
    // here.
    std::int64_t version = 0;
    std::map<std::string, View> remote;

    // shared with the publisher thread
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Item> queue;
    // Sum of the payload sizes of the queued Publish items. It must change together with the queue
    // under mu: enqueue, requeue and the resync message add to it, and taking a batch subtracts.
    std::size_t queueBytes = 0;
    std::size_t dropped = 0;
    // Whose events were dropped since the last resync was sent: their links on other nodes get a
    // fresh hello once the queue has drained.
    bool missedAll = false;
    std::set<std::string> missedUsers;
    bool resyncNow = true;
    bool draining = false;
    Clock::time_point drainDeadline;

    // subscriber thread
    std::mutex subMu;
    bool subStop = false;
    // Socket of the current subscription, or -1 when there is none to interrupt. The subscriber's
    // context owns it; stop() only borrows the number, under subMu.
    int subFd = -1;

    std::thread publisher, subscriber;

    Impl(RedisHub* o, RedisHubSettings s, asio::any_io_executor e) :
        owner(o),
        settings(std::move(s)),
        addr(parseRedisUrl(settings.url)),
        io(std::move(e))
    {
        node = randomId('n', 12);
        // Redis pub/sub ignores the selected database, so the number goes into the channel name to
        // keep clusters on different databases of one server apart.
        prefix = "halcyra:" + std::to_string(addr.db) + ":";
        channel = prefix + "bus";
        nodesKey = prefix + "nodes";
        nodeKey = prefix + "node:" + node;
    }

    void start()
    {
        publisher = std::thread([this] { publishLoop(); });
        if (settings.subscribe)
            subscriber = std::thread([this] { subscribeLoop(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(mu);
            if (settings.subscribe) {
                // Queued behind the pending events, so other nodes get those before they hear that
                // this node has left. A publish-only hub announced no presence and has nothing to
                // take back.
                Item leave;
                leave.type = Item::Type::Leave;
                queue.push_back(std::move(leave));
            }
            draining = true;
            // Past this moment the publisher gives up at its next check of the queue, and what
            // still waits is lost.
            drainDeadline = Clock::now() + 2s;
        }
        wake.notify_all();
        if (publisher.joinable())
            publisher.join();
        {
            std::lock_guard lock(subMu);
            // The subscriber checks subStop and stores subFd under this same lock, so either it
            // sees the stop after connecting or the socket is visible here to be shut down. The
            // descriptor is not closed here because the subscriber's context still owns it.
            subStop = true;
            if (subFd >= 0)
                ::shutdown(subFd, SHUT_RDWR);  // wakes the blocked read
        }
        if (subscriber.joinable())
            subscriber.join();
    }

    // ---- I/O thread side

    // False when the event was dropped.
    bool enqueue(Item item)
    {
        {
            std::lock_guard lock(mu);
            // Only events count against the limit; presence changes and the leave message are
            // always queued, since losing one would leave the stored presence wrong. With a limit
            // of 100 and 90 bytes waiting, a payload of 10 still fits and one of 11 is dropped.
            if (item.type == Item::Type::Publish) {
                if (queueBytes + item.payload.size() > settings.maxQueueBytes) {
                    if (dropped++ == 0)
                        log("dropping reason=\"Redis cannot keep up\"");
                    return false;
                }
                queueBytes += item.payload.size();
            }
            queue.push_back(std::move(item));
        }
        wake.notify_one();
        return true;
    }

    void publish(char kind, const std::string& arg, std::string_view body)
    {
        Item it;
        // A dropped event has used up its number. The gap does no harm, since receivers only ask
        // whether a number is higher than the last one seen.
        it.payload = encode(node, kind, ++published, arg, body);
        if (enqueue(std::move(it)))
            return;
        std::lock_guard lock(mu);
        // The size is tested before the ids go in, so one event with many ids can take the set
        // past 10000; the next drop then sets missedAll.
        if (kind == 'U' && missedUsers.size() < 10000) {
            for (auto& id : splitIds(arg))
                missedUsers.insert(std::move(id));
        } else {
            missedAll = true;  // the hall, an account change, or too many to list
        }
    }

    // Links that may have missed events get a fresh hello, from which the client replaces its
    // lists: uids empty means every link of this node.
    void resyncLinks(const std::vector<std::string>& uids, const char* reason)
    {
        // Runs on the I/O thread, as it reads the local hub. Users without a link on this node are
        // passed over, so a list that names users of the whole cluster is fine.
        const auto users = uids.empty() ? local.onlineUsers() : uids;
        std::size_t links = 0;
        for (const auto& uid : users) {
            const auto n = local.connsOf(uid).size();
            if (n == 0 || !owner->m_onLinkOp)
                continue;
            links += n;
            owner->m_onLinkOp(uid, {LinkOp::Kind::Hello, {}, {}, {}});
        }
        log("resync links=" + std::to_string(links) + " reason=" + reason);
    }

    void presence(bool online, const std::string& uid)
    {
        // A publish-only hub holds no presence in Redis, so it must not create its hash or
        // announce users.
        if (!settings.subscribe)
            return;
        Item it;
        it.type = online ? Item::Type::Online : Item::Type::Offline;
        it.uid = uid;
        it.version = ++version;
        enqueue(std::move(it));
    }

    void presenceChanged()
    {
        if (owner->m_onPresence)
            owner->m_onPresence();
    }

    void onMessage(const BusMessage& m, const Frame& frame)
    {
        // Runs on the I/O thread through post(). The frame is filled only for kinds A and U; the
        // others work from arg and body.
        switch (m.kind) {
        case 'A':
            local.toAll(frame);
            break;
        case 'U':
            local.toUsers(splitIds(m.arg), frame);
            break;
        case 'O':
            if (auto op = decodeOp(m.body); op && owner->m_onLinkOp)
                owner->m_onLinkOp(m.arg, *op);
            break;
        case 'R':
            resyncLinks(m.arg.empty() ? std::vector<std::string>{} : splitIds(m.arg), "dropped");
            break;
        case '+':
        case '-': {
            // Creates an empty view for a node heard for the first time, and marks it as touched
            // even when the delta proves stale, which protects it from a snapshot that began
            // earlier.
            auto& v = remote[m.node];
            v.touched = Clock::now();
            if (m.version <= v.version)
                return;  // older than what a resync already brought
            v.version = m.version;
            // Listeners are told only when the set really changed, so a delta that repeats what a
            // snapshot brought stays silent.
            const bool changed = m.kind == '+' ? v.users.insert(m.arg).second : v.users.erase(m.arg) > 0;
            if (changed)
                presenceChanged();
            break;
        }
        case 'L': {
            auto it = remote.find(m.node);
            if (it == remote.end())
                return;
            const bool had = !it->second.users.empty();
            // The version goes with the entry, so a later delta or snapshot from that node starts
            // a fresh view.
            remote.erase(it);
            if (had)
                presenceChanged();
            break;
        }
        default:
            break;
        }
    }

    void onSnapshot(const Snapshot& s)
    {
        bool changed = false;
        for (const auto& [n, snap] : s.nodes) {
            auto& v = remote[n];
            // An equal version is still compared, which mends a view that missed a delta. With the
            // view at 7, a snapshot at 6 is skipped, while one at 7 or 8 replaces the users.
            if (snap.version < v.version)
                continue;  // a newer delta already arrived
            if (v.users != snap.users) {
                v.users = snap.users;
                changed = true;
            }
            v.version = snap.version;
        }
        // Gone from Redis: the node stopped renewing its presence (or left).
        for (auto it = remote.begin(); it != remote.end();) {
            // A node may have announced itself after the set of nodes was read; its delta is then
            // newer than takenAt and the view stays until a later snapshot decides.
            if (!s.nodes.contains(it->first) && it->second.touched < s.takenAt) {
                changed = changed || !it->second.users.empty();
                it = remote.erase(it);
            } else {
                ++it;
            }
        }
        if (changed)
            presenceChanged();
    }

    template <typename F> void post(F&& f)
    {
        // The handler holds only a weak pointer, so one that is still queued when the hub goes
        // away does nothing and does not keep the state alive.
        asio::post(io, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
            if (auto self = weak.lock())
                f(*self);
        });
    }

    // ---- publisher thread

    RedisContext pub;
    // Atomic because both the I/O thread, in publish(), and the publisher thread, for resync
    // messages, draw numbers from it.
    std::atomic<std::int64_t> published{0};  // what this node has published, numbered
    std::unordered_map<std::string, std::int64_t> lastPublished;  // by node; the subscriber's thread only
    // Changed only after Redis has answered for the item, so announce() writes the confirmed state
    // and changes still queued are sent after it.
    std::set<std::string> mirror;  // this node's online users, as published
    std::int64_t mirrorVersion = 0;
    // Lets an outage be logged once when it starts and once when it ends, not at each attempt.
    bool unreachable = false;

    void publishLoop()
    {
        auto nextBeat = Clock::now();
        for (;;) {
            std::vector<Item> batch;
            bool beat = false;
            {
                std::unique_lock lock(mu);
                wake.wait_until(lock, draining ? drainDeadline : nextBeat,
                                [&] { return draining || !queue.empty() || resyncNow; });
                // While draining, the loop ends as soon as the queue is empty, or at the deadline
                // with items left.
                if (draining && (queue.empty() || Clock::now() >= drainDeadline))
                    break;
                // The batch is cut at 512 items, so a long queue goes out in rounds and the
                // heartbeat gets its turn in between.
                while (!queue.empty() && batch.size() < 512) {
                    if (queue.front().type == Item::Type::Publish)
                        queueBytes -= queue.front().payload.size();
                    batch.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
                // Waits for an empty queue so that the resync message goes out behind the events
                // that did get in, and the fresh hello reflects them.
                if (dropped > 0 && queue.empty()) {
                    log("dropped events=" + std::to_string(dropped));
                    dropped = 0;
                    // Every node then re-sends a hello to the links that missed something.
                    Item resync;
                    resync.payload
                        = encode(node, 'R', ++published,
                                 missedAll ? std::string() : joinIds({missedUsers.begin(), missedUsers.end()}), {});
                    queueBytes += resync.payload.size();
                    queue.push_back(std::move(resync));
                    missedAll = false;
                    missedUsers.clear();
                }
                beat = settings.subscribe && !draining && (resyncNow || Clock::now() >= nextBeat);
                if (beat)
                    resyncNow = false;
            }
            if (!pub && !connectPublisher()) {
                // Nothing was sent, so the whole batch goes back to the front. New events do not
                // cut the pause below short, which keeps the attempts to reconnect apart.
                requeue(batch);
                std::unique_lock lock(mu);
                wake.wait_for(lock, 500ms, [&] { return draining && Clock::now() >= drainDeadline; });
                continue;
            }
            std::size_t done = send(batch);
            if (done < batch.size()) {
                // Unanswered items go back in front of newer ones, which keeps the order. The
                // connection is dropped because replies still due on it would be taken for answers
                // to later commands.
                requeue({batch.begin() + static_cast<std::ptrdiff_t>(done), batch.end()});
                dropPublisher();
                continue;
            }
            if (beat) {
                if (!heartbeat())
                    dropPublisher();
                // Set even after a failed heartbeat; dropPublisher has then set resyncNow, so the
                // next pass does not wait for this time.
                nextBeat = Clock::now() + std::chrono::milliseconds(settings.resyncMs);
            }
        }
    }

    void requeue(std::vector<Item> items)
    {
        std::lock_guard lock(mu);
        // Walking backwards while pushing to the front restores the order: a batch {a, b} put back
        // before c gives a, b, c. The size limit is not applied again, so items accepted once are
        // not dropped here.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->type == Item::Type::Publish)
                queueBytes += it->payload.size();
            queue.push_front(std::move(*it));
        }
    }

    bool connectPublisher()
    {
        std::string err;
        pub = redisConnect(addr, 2000, 5000, err);
        if (!pub) {
            if (!unreachable)
                log("unreachable addr=" + logField(addr.host) + ":" + std::to_string(addr.port) + " error=\""
                    + logField(err) + "\"");
            unreachable = true;
            return false;
        }
        if (unreachable)
            log("reachable addr=" + logField(addr.host) + ":" + std::to_string(addr.port));
        unreachable = false;
        // The hash is rewritten before any queued change goes out; otherwise a change applied to
        // an expired hash would leave one that lists a single user.
        if (settings.subscribe && !announce()) {
            dropPublisher();
            return false;
        }
        return true;
    }

    void dropPublisher()
    {
        // Must be called without mu held, since it takes the lock itself.
        pub.reset();
        std::lock_guard lock(mu);
        resyncNow = true;
    }

    std::vector<std::string> presenceCommand(const std::string& uid, bool online, std::int64_t v) const
    {
        // Going online writes the user and the version in one command. HDEL cannot set a field, so
        // send() adds a separate HSET for the version when a user goes offline.
        if (online)
            return {"HSET", nodeKey, "u:" + uid, "1", "v", std::to_string(v)};
        return {"HDEL", nodeKey, "u:" + uid};
    }

    // This node's whole presence, written afresh (after a reconnect, or when Redis lost it).
    bool announce()
    {
        std::vector<std::string> hset{"HSET", nodeKey, "v", std::to_string(mirrorVersion)};
        for (const auto& u : mirror) {
            hset.push_back("u:" + u);
            hset.push_back("1");
        }
        // The DEL clears users left over from before, and since it also removes the expiry,
        // PEXPIRE has to follow the HSET. The node joins the set last, when its hash can already
        // be read.
        std::vector<std::vector<std::string>> cmds{{"DEL", nodeKey},
                                                   hset,
                                                   {"PEXPIRE", nodeKey, std::to_string(settings.presenceTtlMs)},
                                                   {"SADD", nodesKey, node}};
        return run(cmds);
    }

    // Pipelined; true when every command was answered.
    bool run(const std::vector<std::vector<std::string>>& cmds)
    {
        // All commands are written before the first reply is read, and Redis answers in the order
        // sent.
        for (const auto& c : cmds)
            if (!redisAppend(pub.get(), c))
                return false;
        for (std::size_t i = 0; i < cmds.size(); ++i)
            if (!redisNextReply(pub.get()))
                return false;
        return true;
    }

    // Sends a batch pipelined; returns how many items were answered.
    std::size_t send(const std::vector<Item>& batch)
    {
        // Publish takes one command, Online three and Offline four. For a batch of Publish,
        // Offline, Publish, that is 1, 4, 1: if the connection fails after four replies, only the
        // first item is done and the other two are sent again.
        std::vector<std::size_t> replies;  // commands per item
        for (const auto& it : batch) {
            std::vector<std::vector<std::string>> cmds;
            switch (it.type) {
            case Item::Type::Publish:
                cmds.push_back({"PUBLISH", channel, it.payload});
                break;
            case Item::Type::Online:
            case Item::Type::Offline: {
                const bool on = it.type == Item::Type::Online;
                cmds.push_back(presenceCommand(it.uid, on, it.version));
                if (!on)
                    cmds.push_back({"HSET", nodeKey, "v", std::to_string(it.version)});
                // Renewed with each change, because an HSET on a hash that has expired creates it
                // again without any expiry.
                cmds.push_back({"PEXPIRE", nodeKey, std::to_string(settings.presenceTtlMs)});
                cmds.push_back({"PUBLISH", channel, encode(node, on ? '+' : '-', it.version, it.uid, {})});
                break;
            }
            case Item::Type::Leave:
                cmds.push_back({"DEL", nodeKey});
                cmds.push_back({"SREM", nodesKey, node});
                cmds.push_back({"PUBLISH", channel, encode(node, 'L', 0, {}, {})});
                break;
            }
            for (const auto& c : cmds)
                if (!redisAppend(pub.get(), c))
                    return 0;
            // No reply has been read when an append above fails, so the 0 returned there sends the
            // whole batch back to the queue.
            replies.push_back(cmds.size());
        }
        std::size_t done = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            for (std::size_t k = 0; k < replies[i]; ++k)
                if (!redisNextReply(pub.get()))
                    return done;
            const auto& it = batch[i];
            if (it.type == Item::Type::Online)
                mirror.insert(it.uid);
            else if (it.type == Item::Type::Offline)
                mirror.erase(it.uid);
            if (it.type == Item::Type::Online || it.type == Item::Type::Offline)
                mirrorVersion = std::max(mirrorVersion, it.version);
            ++done;
        }
        return done;
    }

    // Renews this node's presence and reads every other node's.
    bool heartbeat()
    {
        Snapshot snap;
        snap.takenAt = Clock::now();
        auto renewed = redisRun(pub.get(), {"PEXPIRE", nodeKey, std::to_string(settings.presenceTtlMs)});
        if (!renewed)
            return false;
        // PEXPIRE answers 0 when the key does not exist.
        if (renewed->type == REDIS_REPLY_INTEGER && renewed->integer == 0 && !announce())
            return false;  // Redis lost it (restarted, say): write it again
        auto members = redisRun(pub.get(), {"SMEMBERS", nodesKey});
        if (!members || members->type != REDIS_REPLY_ARRAY)
            return false;
        std::vector<std::string> others;
        for (std::size_t i = 0; i < members->elements; ++i) {
            std::string n = redisReplyString(members->element[i]);
            if (n != node)
                others.push_back(std::move(n));
        }
        // Another node removes this one from the set when it finds its hash missing, so membership
        // is checked at each beat and restored.
        if (std::find_if(members->element, members->element + members->elements,
                         [&](const redisReply* r) { return redisReplyString(r) == node; })
            == members->element + members->elements) {
            if (!redisRun(pub.get(), {"SADD", nodesKey, node}))
                return false;
        }
        for (const auto& n : others)
            if (!redisAppend(pub.get(), {"HGETALL", prefix + "node:" + n}))
                return false;
        std::vector<std::string> dead;
        for (const auto& n : others) {
            auto r = redisNextReply(pub.get());
            if (!r)
                return false;
            // Redis answers HGETALL on a missing key with an empty array, which here means that
            // the node let its presence expire.
            if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
                dead.push_back(n);
                continue;
            }
            View v;
            // The reply is a flat list of fields and values: v, 9, u:x, 1 gives version 9 and the
            // user x. The u: prefix keeps a user whose id is "v" apart from the version field.
            for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
                std::string field = redisReplyString(r->element[i]);
                if (field == "v")
                    v.version = std::atoll(redisReplyString(r->element[i + 1]).c_str());
                else if (field.starts_with("u:"))
                    v.users.insert(field.substr(2));
            }
            snap.nodes.emplace(n, std::move(v));
        }
        // Done only after all the pipelined replies have been read, as the answer to a command
        // sent earlier would come behind them. A node removed wrongly puts itself back at its next
        // heartbeat.
        for (const auto& n : dead)
            if (!redisRun(pub.get(), {"SREM", nodesKey, n}))
                return false;
        // Handed over because remote belongs to the I/O thread. A heartbeat that fails earlier
        // posts nothing, so the last known views stay in force.
        post([snap = std::move(snap)](Impl& self) { self.onSnapshot(snap); });
        return true;
    }

    // ---- subscriber thread

    void subscribeLoop()
    {
        bool lost = false;
        for (;;) {
            std::string err;
            RedisContext c = redisConnect(addr, 2000, 0, err);
            {
                std::lock_guard lock(subMu);
                if (subStop)
                    return;
                if (c)
                    subFd = c->fd;
            }
            if (c) {
                auto r = redisRun(c.get(), {"SUBSCRIBE", channel});
                if (r && r->type == REDIS_REPLY_ARRAY) {
                    if (lost) {
                        // Events published meanwhile reached only their own node.
                        log("subscribed again");
                        // Redis keeps no messages for a subscriber that is away, so links here may
                        // have missed events and are sent a fresh hello.
                        post([](Impl& self) { self.resyncLinks({}, "resubscribed"); });
                    }
                    lost = false;
                    {
                        std::lock_guard lock(mu);
                        resyncNow = true;  // presence may have changed while away
                    }
                    wake.notify_all();
                    // Stays here until the connection fails or stop() shuts the socket down.
                    while (auto msg = redisNextReply(c.get()))
                        handle(msg.get());
                }
                std::lock_guard lock(subMu);
                // Cleared before the context closes the socket, so stop() cannot shut down a
                // descriptor number that has since been given to something else.
                subFd = -1;
                if (subStop)
                    return;
            }
            if (!lost)
                log("subscription lost addr=" + logField(addr.host) + ":" + std::to_string(addr.port));
            lost = true;
            c.reset();
            std::this_thread::sleep_for(500ms);
        }
    }

    void handle(const redisReply* r)
    {
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || redisReplyString(r->element[0]) != "message")
            return;
        const redisReply* p = r->element[2];
        // The length comes from the reply, not from a terminator, so a body with zero bytes
        // arrives whole.
        auto m = decode(std::string_view(p->str ? p->str : "", p->len));
        if (!m || m->node == node)
            return;  // ours were delivered here at once
        // A batch whose answer did not come in time is published again, though Redis may have
        // taken it already: what a node publishes is numbered, and a number seen is a repeat.
        if (m->version > 0 && (m->kind == 'A' || m->kind == 'U' || m->kind == 'O' || m->kind == 'R')) {
            // A node not seen before starts at 0 and its numbers start at 1. After 5, a second 5
            // is dropped and 8 is accepted. Presence deltas have their own numbering and are
            // checked in onMessage.
            auto& last = lastPublished[m->node];
            if (m->version <= last)
                return;
            last = m->version;
        }
        if (m->kind == 'L')
            lastPublished.erase(m->node);
        Frame frame;
        // The text is moved into one shared frame for all the links here. An O message keeps its
        // body, which onMessage still has to decode.
        if (m->kind == 'A' || m->kind == 'U')
            frame = std::make_shared<const std::string>(std::move(m->body));
        post([m = std::move(*m), frame = std::move(frame)](Impl& self) { self.onMessage(m, frame); });
    }
};

// ---------------------------------------------------------------- RedisHub

RedisHub::RedisHub(RedisHubSettings settings, asio::any_io_executor io) :
    d(std::make_shared<Impl>(this, std::move(settings), std::move(io)))
{
    logLine(LogLevel::Info,
            "bus start node=" + d->node + " addr=" + logField(d->addr.host) + ":" + std::to_string(d->addr.port)
                + " db=" + std::to_string(d->addr.db) + (d->settings.subscribe ? "" : " publish-only"));
    // Started here and not in Impl's constructor because post() needs weak_from_this, which works
    // only once the shared pointer owns the object.
    d->start();
}

RedisHub::~RedisHub()
{
    // Joins both threads, which use the state through a plain pointer, before it can be destroyed.
    d->stop();
}

const std::string& RedisHub::nodeId() const
{
    return d->node;
}

bool RedisHub::attach(const ConnPtr& c)
{
    const bool first = d->local.attach(c);
    // Other nodes hear only of a user's first link here and, in detach, of the last one; links in
    // between cause no traffic.
    if (first)
        d->presence(true, c->user.id);
    return first;
}

bool RedisHub::detach(Conn* c)
{
    const bool last = d->local.detach(c);
    // The id is read after the local hub has let go of the link, so the caller must keep the
    // connection alive through this call.
    if (last)
        d->presence(false, c->user.id);
    return last;
}

void RedisHub::toUser(const std::string& uid, const Frame& f)
{
    d->local.toUser(uid, f);
    // An id that cannot travel in the header is served on this node only.
    if (plainId(uid))
        d->publish('U', uid, *f);
}

void RedisHub::toUserExcept(const std::string& uid, const Conn* except, const Frame& f)
{
    d->local.toUserExcept(uid, except, f);
    // The excepted link belongs to this node, so the others get an ordinary event for all links of
    // the user.
    if (plainId(uid))
        d->publish('U', uid, *f);
}

void RedisHub::toUsers(const std::vector<std::string>& uids, const Frame& f)
{
    d->local.toUsers(uids, f);
    std::vector<std::string> ids;
    for (const auto& u : uids)
        if (plainId(u))
            ids.push_back(u);
    // With no id left there is nobody to reach elsewhere, so nothing is queued.
    if (!ids.empty())
        d->publish('U', joinIds(ids), *f);
}

void RedisHub::toAll(const Frame& f)
{
    d->local.toAll(f);
    d->publish('A', {}, *f);
}

void RedisHub::toLocal(const Frame& f)
{
    d->local.toAll(f);
}

void RedisHub::linkOp(const std::string& uid, const LinkOp& op)
{
    // Carried out here directly, because handle() skips messages that come from this node.
    if (m_onLinkOp)
        m_onLinkOp(uid, op);
    if (plainId(uid))
        d->publish('O', uid, encodeOp(op));
}

std::vector<std::string> RedisHub::onlineUsers() const
{
    // Must run on the I/O thread, as it reads remote without a lock. Local users come first, and a
    // user online on several nodes is listed once.
    auto out = d->local.onlineUsers();
    std::unordered_set<std::string> seen(out.begin(), out.end());
    for (const auto& [n, v] : d->remote)
        for (const auto& u : v.users)
            if (seen.insert(u).second)
                out.push_back(u);
    return out;
}

std::vector<ConnPtr> RedisHub::connsOf(const std::string& uid) const
{
    // Only links held by this node; those on other nodes can be reached through events and link
    // operations alone.
    return d->local.connsOf(uid);
}

std::size_t RedisHub::nodesHolding(const std::string& uid) const
{
    // Counts nodes, not links: each remote node that lists the user adds one, however many links
    // it holds. It reads remote, so it too belongs on the I/O thread.
    std::size_t n = d->local.nodesHolding(uid);
    for (const auto& [node, v] : d->remote)
        n += v.users.contains(uid) ? 1 : 0;
    return n;
}

}  // namespace hsrv
