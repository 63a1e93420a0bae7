#pragma once
// The chat server's rules: REST operations, real-time commands, admin commands. Runs on one
// I/O thread (no locks); password hashing and file writes go to a worker pool, and every store
// call to the store's threads (db()), awaited: handlers are coroutines that resume here.
//
// Where things live: the HTTP route table and its dispatch in http_routes.cpp, the REST
// handlers in rest_account.cpp and rest_content.cpp, the real-time dispatch, the hello and
// the fan-out helpers in realtime.cpp, the real-time handlers by area in rt_chat.cpp,
// rt_social.cpp, rt_groups.cpp, rt_moments.cpp and rt_hall.cpp (announcements and the
// administrator's commands), the shared guards in guards.cpp.
#include "crypto.h"
#include "hub.h"
#include "shared_counters.h"
#include "store.h"
#include "store_exec.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hsrv {

struct Config {
    std::string dataDir;
    int idleTimeoutSec = 60;
    int authTimeoutSec = 10;  // a link must send "auth" within this; pings do not count
    std::size_t maxFrameBytes = 64 * 1024;
    std::size_t maxQueueBytes = 16 * 1024 * 1024;
    std::size_t maxQueueFrames = 8192;
    int stallTimeoutSec = 30;  // a link whose send queue has not once emptied for this long is closed
    std::size_t maxMessageChars = 2000;
    std::size_t maxNameChars = 20;
    std::size_t maxMomentChars = 1000;
    std::size_t maxCommentChars = 300;
    std::size_t maxAnnouncementChars = 500;
    std::size_t maxImageBytes = 5 * 1024 * 1024;
    std::size_t maxImages = 9;
    std::size_t maxGroupMembers = 500;
    // A store call not answered within this fails with "服务器繁忙，请稍后重试" (REST: 503).
    int dbTimeoutMs = 5000;
    // Commands a link may have waiting behind the one being handled, and their bytes.
    std::size_t maxQueuedCommands = 64;
    std::size_t maxQueuedCommandBytes = 1024 * 1024;
    // HTTP: header size, the body of an ordinary request, the body of a moment with pictures.
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxPostBodyBytes = 16 * 1024 * 1024;
    // Connections: in total, per remote address, and the time to finish TLS.
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerAddress = 128;
    int handshakeTimeoutSec = 5;
    // Load balancers (CIDR) whose connections start with a PROXY v2 header naming the client:
    // per-address limits then see the client, not the balancer.
    std::vector<std::string> trustedProxies;
    // The hello: the hall's newest messages, the newest helloDmRooms direct conversations,
    // roomHistory messages per conversation or group, and at most helloHistoryBytes of
    // message history in all, so no amount of other users' traffic can keep a user out.
    int hallHistory = 500;
    int roomHistory = 200;
    int helloDmRooms = 50;
    std::size_t helloPending = 200;  // newest pending friend requests, and join applications
    std::size_t helloHistoryBytes = 4 * 1024 * 1024;
    // The feed: the newest feedSize moments, at most feedBytes of them.
    int feedSize = 200;
    std::size_t feedBytes = 4 * 1024 * 1024;
    double msgRatePerSec = 5;  // sustained commands per user, across all their links
    double msgBurst = 20;
    int authFailLimit = 10;  // failed logins or codes per account per window
    int addrFailLimit = 50;  // per remote address per window
    // Password checks running at once, per account and per address: a burst cannot take the
    // hashing pool from everyone else's logins.
    int maxChecksPerAccount = 2;
    int maxChecksPerAddress = 4;
    int registerLimit = 100;  // registrations per address per window
    int postLimit = 30;  // moments per account per 10 minutes
    int rateWindowSec = 900;
    int presenceDelayMs = 100;  // a burst of logins costs one presence update, not one per login
    // The feed and friend lists go out once changes have been quiet for listDelayMs, and at
    // least every listMaxDelayMs while they keep changing: a storm of likes costs one feed.
    int listDelayMs = 100;
    int listMaxDelayMs = 1000;
    std::int64_t tokenLifetimeMs = 30LL * 24 * 3600 * 1000;
    // Switching two-step verification takes a token at most this old: a stolen old token
    // cannot bind another authenticator.
    std::int64_t recentLoginMs = 15LL * 60 * 1000;
    // Argon2id cost of new password hashes (libsodium's interactive preset).
    unsigned long long pwOpsLimit = 2;
    std::size_t pwMemLimit = 64 * 1024 * 1024;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// Every refusal over REST: `status` with {"ok": false, "error": text} and any members more.
HttpReply errorReply(int status, const std::string& text, boost::json::object more = {});

// What the route table says of a request line, before any body byte is read.
struct RouteCheck {
    int status = 0;  // 0: known route and method; else 404 or 405
    std::size_t bodyLimit = 0;
};

// A room a real-time command names: {"type": "global" | "dm" | "group", "id": "" | peer | gid}.
struct RoomRef {
    std::string type, id;
    std::string key;  // the user's key of it: "global", "dm:<peer>", "group:<gid>"
    std::string storeRoom;  // the store's room: "", dmKey(user, peer), gid
    std::string userId;  // whose view: the peer of a direct conversation is the other user
    bool holds(const MessageRec& m) const;
};

// Where a client resuming from its cache stands in one room: the newest message it holds.
struct ResumePoint {
    std::int64_t time = 0;
    std::string id;
};
using ResumePoints = std::map<std::string, ResumePoint>;  // by room key

class App {
public:
    // Where store calls run: reads and writes on threads of their own (the store must be safe to
    // call from all of them at once).
    struct StoreThreads {
        boost::asio::any_io_executor reads, writes;
    };
    // io: the executor of the I/O thread (timers); workers: password hashing and file writes.
    App(Config cfg, Store& store, Hub& hub, boost::asio::any_io_executor io, boost::asio::any_io_executor workers,
        StoreThreads storeThreads);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Config& config() const { return m_cfg; }
    // A serving node's housekeeping: purges expired tokens and old recalls now and every hour. Not for one-off
    // users of App (the admin command line), whose executor would never run out of work.
    void startTokenPurge();
    // A serving node: makes the hash that logins for unknown names are checked against now, on
    // the worker pool, so that the first such login costs no more than any other.
    void prepareLoginChecks();
    // The attempt limits as configured, and where they are counted: this process's memory
    // until counters shared with other nodes are given.
    CounterLimits counterLimits() const;
    void shareCounters(std::shared_ptr<SharedCounters> counters) { m_counters = std::move(counters); }

    RouteCheck route(std::string_view method, std::string_view target) const;
    // Reference parameters: see offload() in app.cpp.
    boost::asio::awaitable<HttpReply> http(const std::string& method, const std::string& target,
                                           const std::string& body, const std::string& remote);
    void wsText(const ConnPtr& c, std::string_view text);
    void wsClosed(Conn* c);

    // One admin command (the command line's arguments after "admin"); returns its output text
    // or throws std::runtime_error with the reason. pwHash carries the hashed password of
    // "create-user", hashed by the caller so this thread never does it.
    boost::asio::awaitable<std::string> admin(const std::vector<std::string>& args, const std::string& pwHash);

    // A request as the REST handlers see it; user and tokenHash are set for routes that
    // need a token.
    struct Request {
        std::string_view method, path, query;
        const boost::json::object* body = nullptr;
        const std::string* remote = nullptr;
        UserRec user;
        std::string tokenHash;
    };
    using RestHandler = boost::asio::awaitable<HttpReply> (App::*)(const Request&);
    using WsHandler = boost::asio::awaitable<void> (App::*)(const ConnPtr&, const boost::json::object&);

    // The text of the refusal when the store does not answer in time.
    static constexpr const char* kBusyText = "服务器繁忙，请稍后重试";
    static constexpr const char* kDefaultHallName = "公共大厅";

private:
    struct Route;
    static const Route* findRoute(std::string_view path, std::string_view method, bool& pathKnown);

    // REST (rest_account.cpp, rest_content.cpp)
    boost::asio::awaitable<HttpReply> doRegister(const Request& r);
    boost::asio::awaitable<HttpReply> doLogin(const Request& r);
    boost::asio::awaitable<HttpReply> doLoginTotp(const Request& r);
    boost::asio::awaitable<HttpReply> doLogout(const Request& r);
    boost::asio::awaitable<HttpReply> doChangePassword(const Request& r);
    boost::asio::awaitable<HttpReply> doChangeUsername(const Request& r);
    boost::asio::awaitable<HttpReply> do2faEnable(const Request& r);
    boost::asio::awaitable<HttpReply> do2faConfirm(const Request& r);
    boost::asio::awaitable<HttpReply> do2faDisable(const Request& r);
    boost::asio::awaitable<HttpReply> doMomentPost(const Request& r);
    boost::asio::awaitable<HttpReply> doSearch(const Request& r);
    boost::asio::awaitable<HttpReply> doUpload(const Request& r);
    boost::asio::awaitable<HttpReply> totpSwitch(const Request& r, bool disable);
    boost::asio::awaitable<bool> claimTotpCode(const UserRec& u, const std::string& code, std::int64_t now);

    // real time, by area
    boost::asio::awaitable<void> runCommands(ConnPtr c);
    boost::asio::awaitable<void> command(const ConnPtr& c, const std::string& text);
    boost::asio::awaitable<void> onAuth(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onChat(const ConnPtr& c, const boost::json::object& m);  // rt_chat.cpp
    boost::asio::awaitable<void> onRecall(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> flushMessages();
    boost::asio::awaitable<void> onFriendRequest(const ConnPtr& c, const boost::json::object& m);  // rt_social.cpp
    boost::asio::awaitable<void> onRequestRespond(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupApply(const ConnPtr& c, const boost::json::object& m);  // rt_groups.cpp
    boost::asio::awaitable<void> onGroupRename(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupLeave(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupDissolve(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupAddMembers(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupRemoveMember(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onGroupApplyRespond(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onRead(const ConnPtr& c, const boost::json::object& m);  // rt_rooms.cpp
    boost::asio::awaitable<void> onHistory(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onMomentLike(const ConnPtr& c, const boost::json::object& m);  // rt_moments.cpp
    boost::asio::awaitable<void> onMomentComment(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onMomentDelete(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<void> onAnnounce(const ConnPtr& c, const boost::json::object& m);  // rt_hall.cpp
    boost::asio::awaitable<void> onClearHall(const ConnPtr& c, const boost::json::object& m);
    boost::asio::awaitable<std::string> runAdminCommand(const std::vector<std::string>& args,
                                                        const std::string& pwHash);

    // Runs f(store) on the store's threads and resumes here with its result; throws StoreBusy
    // when the call could not start within the time-out (then it never runs). f must own what it
    // uses: capture by value, never this or references. Pass a named job, never a lambda written
    // in the awaited expression: GCC 12 destroys temporaries of an awaited expression twice.
    template <typename F> boost::asio::awaitable<StoreValue<F>> db(const F& f)
    {
        return onStore(m_storeExec, f, Access::Write);
    }
    // The same for a job that only reads: it queues apart from writes, so a write waiting on a
    // lock never holds it up.
    template <typename F> boost::asio::awaitable<StoreValue<F>> dbRead(const F& f)
    {
        return onStore(m_storeExec, f, Access::Read);
    }
    // Runs a handler's coroutine on its own; a store that does not answer only costs a log line.
    void spawn(boost::asio::awaitable<void> work, const char* what);

    // guards (guards.cpp): each sends the refusal itself and returns nothing / false
    std::optional<std::string> checkName(const std::string& name, const std::string& what) const;
    boost::asio::awaitable<std::optional<GroupRec>> groupOrRefuse(const ConnPtr& c, const boost::json::object& m);
    bool ownerOrRefuse(const ConnPtr& c, const GroupRec& g, const char* refusal);
    bool memberOrRefuse(const ConnPtr& c, const GroupRec& g);
    // The command's "room", when the user may read it now.
    boost::asio::awaitable<std::optional<RoomRef>> readableRoomOrRefuse(const ConnPtr& c, const boost::json::object& m);
    bool adminOrRefuse(const ConnPtr& c, const char* refusal);
    bool withinBudget(const ConnPtr& c);
    // A password or code check, counted as a failure before it runs (so checks in flight count)
    // and given back once it succeeds; holds one of the account's and the address's check slots
    // until it goes.
    class Attempt {
    public:
        Attempt(App& app, std::string acct, std::string addr);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        // A 429 when the account or address is over its failures or checks running; else
        // nothing, and the check is counted.
        boost::asio::awaitable<std::optional<HttpReply>> begin();
        void succeeded();

    private:
        // Shared: a coroutine frame may outlive the App when the server stops.
        std::shared_ptr<SharedCounters> m_counters;
        CheckKeys m_keys;
        std::optional<CheckTicket> m_ticket;
    };
    boost::asio::awaitable<std::optional<HttpReply>> staleLoginRefused(const Request& r);
    // The account a live token belongs to, banned or not: REST and the link each refuse a ban in
    // their own form.
    boost::asio::awaitable<std::optional<UserRec>> tokenOwner(const std::string& hash);
    boost::asio::awaitable<std::optional<UserRec>> userFromToken(const boost::json::object& b, HttpReply& err,
                                                                 std::string* hashOut);

    // shared steps (app.cpp, realtime.cpp)
    boost::asio::awaitable<std::string> issueToken(const std::string& userId);
    boost::asio::awaitable<HttpReply> loginReply(const UserRec& u);
    // The bytes of message history one frame may carry (the hello's, a "history" page's): never
    // more than a link may queue, so it always goes out.
    std::size_t historyBudget() const { return std::min(m_cfg.helloHistoryBytes, m_cfg.maxQueueBytes / 2); }
    // Sends the link a hello; one that cannot be built in time closes the link to try again.
    // With resume points, the rooms named carry only what the client lacks (the "resume" feature).
    boost::asio::awaitable<void> sendHello(const ConnPtr& c, ResumePoints resume = {});
    // The well-formed entries of an "auth"'s "resume", no more than a hello carries rooms.
    ResumePoints resumePoints(const boost::json::object& auth) const;
    void tryAgainLater(const ConnPtr& c, const char* what);
    // Turns to build a hello, first come first served (on the I/O thread): a whole node's links
    // reconnecting at once wait here in turn, not in the store's queue where they would time
    // out. Shared: a waiting coroutine may outlive the App when the server stops.
    struct HelloTurns {
        std::size_t free = 4;
        std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
    };
    class HelloTurn {
    public:
        explicit HelloTurn(std::shared_ptr<HelloTurns> turns) : m_turns(std::move(turns)) { }
        ~HelloTurn();
        HelloTurn(const HelloTurn&) = delete;
        HelloTurn& operator=(const HelloTurn&) = delete;
        boost::asio::awaitable<void> wait(boost::asio::any_io_executor io);

    private:
        std::shared_ptr<HelloTurns> m_turns;
        bool m_has = false;
    };
    boost::json::array feedJson(const std::vector<MomentRec>& feed) const;
    void broadcastPresence();  // coalesced: one update per presenceDelayMs
    boost::asio::awaitable<void> flushPresence();
    void broadcastMoments();  // coalesced, with sendFriendUpdate: see listDelayMs
    void sendFriendUpdate(const std::string& uid);
    void scheduleLists();
    void armListTimer(std::chrono::steady_clock::time_point at);
    boost::asio::awaitable<void> flushLists();
    boost::asio::awaitable<void> purgeTokens();
    void sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except = {});
    void sendMemberLists(const GroupRec& g, const std::string& userId, const std::vector<std::string>& to);
    // Each settles a pending application and tells everyone concerned; rejectApply is false and
    // acceptApply NotPending when it was not pending any more (answered elsewhere meanwhile).
    boost::asio::awaitable<Store::JoinOutcome> acceptApply(const ApplyRec& a);
    boost::asio::awaitable<bool> rejectApply(const ApplyRec& a);
    void applyHandled(const std::string& ownerId, const std::string& rid);
    boost::asio::awaitable<void> endSessions(const std::string& uid, const std::string& type, const std::string& text);
    void refreshConns(const std::string& uid);
    void applyLinkOp(const std::string& uid, const LinkOp& op);
    boost::asio::awaitable<void> reloadLinks(std::string uid, LinkOp op);  // spawned: by value
    void sendTo(const std::string& uid, const boost::json::object& ev);
    void sendToConn(const ConnPtr& c, const boost::json::object& ev);
    // The hello's "features": every protocol extension this server has.
    static const boost::json::array& helloFeatures();
    // An "error" event; it carries the "clientId" of the command it refuses when that had one.
    void sendError(const ConnPtr& c, const std::string& text);
    // cmd: the refused command when it is not the one the link is running now (for the log).
    void sendError(const ConnPtr& c, const std::string& text, std::string_view clientId, std::string_view cmd = {});
    void removeUploads(const std::vector<std::string>& images);

    Config m_cfg;
    Store& m_store;
    Hub& m_hub;
    boost::asio::any_io_executor m_io;
    boost::asio::any_io_executor m_workers;
    StoreExec m_storeExec;
    std::shared_ptr<HelloTurns> m_helloTurns;
    bool m_presencePending = false;
    // Whole lists changed since they were last sent.
    bool m_listsPending = false;
    bool m_momentsChanged = false;
    std::set<std::string> m_friendsChanged;
    std::chrono::steady_clock::time_point m_listsFirstChange, m_listsLastChange;
    SecretBox m_box;
    std::shared_ptr<SharedCounters> m_counters;
    // The hash a login for an unknown name is checked against: a random password's, with the
    // configured cost, made once on the worker pool. Shared with the jobs that use it.
    struct DummyHash {
        DummyHash(unsigned long long ops, std::size_t mem) : opsLimit(ops), memLimit(mem) { }
        unsigned long long opsLimit;
        std::size_t memLimit;
        std::once_flag once;
        std::string hash;
        const std::string& get();
    };
    std::shared_ptr<DummyHash> m_dummyHash;
    boost::asio::steady_timer m_listTimer;
    boost::asio::steady_timer m_purgeTimer;
    std::int64_t m_maxOnline = 0;
    struct Budget {
        double tokens = 0;
        std::int64_t at = 0;
    };
    std::unordered_map<std::string, Budget> m_budgets;  // by user, across all their links
    std::int64_t m_budgetsPrunedAt = 0;
    // Chat messages accepted in one turn of the event loop, committed together, then sent.
    struct PendingMessage {
        MessageRec msg;
        std::weak_ptr<Conn> sender;
        std::vector<std::string> recipients;  // empty: everyone (the hall)
    };
    std::vector<PendingMessage> m_pending;
    // Messages being committed now: a repeat of one of their client ids is not a new message.
    std::vector<PendingMessage> m_committing;
    bool m_flushPosted = false;
    // (sender, client id) of messages whose commit had no answer: stored or not, nobody was sent
    // them. Bounded: past it, a repeat is only echoed, as it is for any stored message.
    std::set<std::pair<std::string, std::string>> m_unsettled;
    static constexpr std::size_t kMaxUnsettled = 100000;
};

}  // namespace hsrv
