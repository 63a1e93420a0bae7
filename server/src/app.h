#pragma once
// The chat server's rules: REST operations, real-time commands, admin commands. Runs on one
// I/O thread (no locks); password hashing and file writes go to a worker pool.
//
// Where things live: the HTTP route table and its dispatch in http_routes.cpp, the REST
// handlers in rest_account.cpp and rest_content.cpp, the real-time dispatch, the hello and
// the fan-out helpers in realtime.cpp, the real-time handlers by area in rt_chat.cpp,
// rt_social.cpp, rt_groups.cpp, rt_moments.cpp and rt_hall.cpp (announcements and the
// administrator's commands), the shared guards in guards.cpp.
#include "crypto.h"
#include "hub.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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
    std::size_t maxMessageChars = 2000;
    std::size_t maxNameChars = 20;
    std::size_t maxMomentChars = 1000;
    std::size_t maxCommentChars = 300;
    std::size_t maxAnnouncementChars = 500;
    std::size_t maxImageBytes = 5 * 1024 * 1024;
    std::size_t maxImages = 9;
    std::size_t maxGroupMembers = 500;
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

// Counts failures per key in a fixed window; memory stays bounded.
class RateLimiter {
public:
    RateLimiter(int limit, int windowSec) : m_limit(limit), m_windowMs(windowSec * 1000LL) { }
    bool blocked(const std::string& key, std::int64_t now);
    void hit(const std::string& key, std::int64_t now);
    void reset(const std::string& key) { m_hits.erase(key); }
    // Gives back an attempt counted before a check that then succeeded.
    void refund(const std::string& key);

private:
    struct Entry {
        std::int64_t start = 0;
        int count = 0;
    };
    int m_limit;
    std::int64_t m_windowMs;
    std::unordered_map<std::string, Entry> m_hits;
};

class App {
public:
    // io: the executor of the I/O thread (timers); workers: password hashing and file writes.
    App(Config cfg, Store& store, Hub& hub, boost::asio::any_io_executor io, boost::asio::any_io_executor workers);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Config& config() const { return m_cfg; }
    // A serving node's housekeeping: purges expired tokens now and every hour. Not for one-off
    // users of App (the admin command line), whose executor would never run out of work.
    void startTokenPurge();

    RouteCheck route(std::string_view method, std::string_view target) const;
    // Reference parameters: see offload() in app.cpp.
    boost::asio::awaitable<HttpReply> http(const std::string& method, const std::string& target,
                                           const std::string& body, const std::string& remote);
    void wsText(const ConnPtr& c, std::string_view text);
    void wsClosed(Conn* c);

    // One admin command (the command line's arguments after "admin"); returns its output text
    // or throws std::runtime_error with the reason. pwHash carries the hashed password of
    // "create-user", hashed by the caller so this thread never does it.
    std::string admin(const std::vector<std::string>& args, const std::string& pwHash = {});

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
    using WsHandler = void (App::*)(const ConnPtr&, const boost::json::object&);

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
    HttpReply totpSwitch(const Request& r, bool disable);

    // real time, by area
    void onAuth(const ConnPtr& c, const boost::json::object& m);
    void onChat(const ConnPtr& c, const boost::json::object& m);  // rt_chat.cpp
    void onRecall(const ConnPtr& c, const boost::json::object& m);
    void flushMessages();
    void onFriendRequest(const ConnPtr& c, const boost::json::object& m);  // rt_social.cpp
    void onRequestRespond(const ConnPtr& c, const boost::json::object& m);
    void onGroupApply(const ConnPtr& c, const boost::json::object& m);  // rt_groups.cpp
    void onGroupRename(const ConnPtr& c, const boost::json::object& m);
    void onGroupLeave(const ConnPtr& c, const boost::json::object& m);
    void onGroupDissolve(const ConnPtr& c, const boost::json::object& m);
    void onGroupAddMembers(const ConnPtr& c, const boost::json::object& m);
    void onGroupRemoveMember(const ConnPtr& c, const boost::json::object& m);
    void onGroupApplyRespond(const ConnPtr& c, const boost::json::object& m);
    void onRead(const ConnPtr& c, const boost::json::object& m);  // rt_rooms.cpp
    void onHistory(const ConnPtr& c, const boost::json::object& m);
    void onMomentLike(const ConnPtr& c, const boost::json::object& m);  // rt_moments.cpp
    void onMomentComment(const ConnPtr& c, const boost::json::object& m);
    void onMomentDelete(const ConnPtr& c, const boost::json::object& m);
    void onAnnounce(const ConnPtr& c, const boost::json::object& m);  // rt_hall.cpp
    void onClearHall(const ConnPtr& c, const boost::json::object& m);
    std::string runAdminCommand(const std::vector<std::string>& args, const std::string& pwHash);

    // guards (guards.cpp): each sends the refusal itself and returns nothing / false
    std::optional<std::string> checkName(const std::string& name, const std::string& what) const;
    std::optional<GroupRec> groupOrRefuse(const ConnPtr& c, const boost::json::object& m);
    bool ownerOrRefuse(const ConnPtr& c, const GroupRec& g, const char* refusal);
    bool memberOrRefuse(const ConnPtr& c, const GroupRec& g);
    // The command's "room", when the user may read it now.
    std::optional<RoomRef> readableRoomOrRefuse(const ConnPtr& c, const boost::json::object& m);
    bool adminOrRefuse(const ConnPtr& c, const char* refusal);
    bool withinBudget(const ConnPtr& c);
    // A password or code check, counted as a failure before it runs (so checks in flight count)
    // and given back once it succeeds; holds one of the account's and the address's check slots.
    class Attempt {
    public:
        Attempt(App& app, std::string acct, std::string addr);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        void succeeded();

    private:
        App& m_app;
        // Shared: a coroutine frame may outlive the App when the server stops.
        std::shared_ptr<std::unordered_map<std::string, int>> m_inFlight;
        std::string m_acct, m_addr;
    };
    // A 429 when the account or address is over its failures or checks in flight, else nothing.
    std::optional<HttpReply> attemptRefused(const std::string& acct, const std::string& addr);
    std::optional<HttpReply> staleLoginRefused(const Request& r);
    std::optional<UserRec> userFromToken(const boost::json::object& b, HttpReply& err, std::string* hashOut);

    // shared steps (app.cpp, realtime.cpp)
    std::string issueToken(const std::string& userId);
    HttpReply loginReply(const UserRec& u);
    void sendHello(const ConnPtr& c);
    boost::json::array feedJson();
    void broadcastPresence();  // coalesced: one update per presenceDelayMs
    void flushPresence();
    void broadcastMoments();  // coalesced, with sendFriendUpdate: see listDelayMs
    void sendFriendUpdate(const std::string& uid);
    void scheduleLists();
    void armListTimer(std::chrono::steady_clock::time_point at);
    void flushLists();
    void purgeTokens();
    void sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except = {});
    // Each settles a pending application and tells everyone concerned; false when it was not
    // pending any more (answered elsewhere meanwhile).
    bool acceptApply(const ApplyRec& a);
    bool rejectApply(const ApplyRec& a);
    void applyHandled(const std::string& ownerId, const std::string& rid);
    boost::json::object readMarksJson(const std::string& userId, const std::set<std::string>& rooms);
    void endSessions(const std::string& uid, const std::string& type, const std::string& text);
    void refreshConns(const std::string& uid);
    void applyLinkOp(const std::string& uid, const LinkOp& op);
    void sendTo(const std::string& uid, const boost::json::object& ev);
    void sendToConn(const ConnPtr& c, const boost::json::object& ev);
    // The hello's "features": every protocol extension this server has.
    static const boost::json::array& helloFeatures();
    // An "error" event; it carries the "clientId" of the command it refuses when that had one.
    void sendError(const ConnPtr& c, const std::string& text);
    void sendError(const ConnPtr& c, const std::string& text, std::string_view clientId);
    void removeUploads(const std::vector<std::string>& images);
    std::string hallName();

    Config m_cfg;
    Store& m_store;
    Hub& m_hub;
    boost::asio::any_io_executor m_io;
    boost::asio::any_io_executor m_workers;
    bool m_presencePending = false;
    // Whole lists changed since they were last sent.
    bool m_listsPending = false;
    bool m_momentsChanged = false;
    std::set<std::string> m_friendsChanged;
    std::chrono::steady_clock::time_point m_listsFirstChange, m_listsLastChange;
    SecretBox m_box;
    RateLimiter m_authFails;
    RateLimiter m_addrFails;
    RateLimiter m_registers;
    RateLimiter m_posts;
    std::shared_ptr<std::unordered_map<std::string, int>> m_checksInFlight
        = std::make_shared<std::unordered_map<std::string, int>>();  // by "acct:" and "addr:" key
    boost::asio::steady_timer m_listTimer;
    boost::asio::steady_timer m_purgeTimer;
    std::int64_t m_maxOnline = 0;
    struct Budget {
        double tokens = 0;
        std::int64_t at = 0;
    };
    std::unordered_map<std::string, Budget> m_budgets;  // by user, across all their links
    std::int64_t m_budgetsPrunedAt = 0;
    std::string_view m_command;  // the real-time command being handled, for the log
    std::string_view m_commandClientId;  // its "clientId", tied to any refusal of it
    // Chat messages accepted in one turn of the event loop, committed together, then sent.
    struct PendingMessage {
        MessageRec msg;
        std::weak_ptr<Conn> sender;
        std::vector<std::string> recipients;  // empty: everyone (the hall)
    };
    std::vector<PendingMessage> m_pending;
    bool m_flushPosted = false;
};

}  // namespace hsrv
