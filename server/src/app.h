#pragma once
// The chat server's rules: REST operations, real-time commands, admin commands. Runs on one
// I/O thread (no locks); only password hashing is sent to a worker pool.
#include "crypto.h"
#include "hub.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hsrv {

struct Config {
    std::string dataDir;
    int idleTimeoutSec = 60;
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
    int hallHistory = 500;
    int roomHistory = 500;
    int feedSize = 200;
    double msgRatePerSec = 5;  // sustained commands per link
    double msgBurst = 20;
    int authFailLimit = 10;  // failed logins or codes per account per window
    int addrFailLimit = 50;  // per remote address per window
    int registerLimit = 100;  // registrations per address per window
    int postLimit = 30;  // moments per account per 10 minutes
    int rateWindowSec = 900;
    int presenceDelayMs = 100;  // a burst of logins costs one presence update, not one per login
    std::int64_t tokenLifetimeMs = 30LL * 24 * 3600 * 1000;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// Counts failures per key in a fixed window; memory stays bounded.
class RateLimiter {
public:
    RateLimiter(int limit, int windowSec) : m_limit(limit), m_windowMs(windowSec * 1000LL) { }
    bool blocked(const std::string& key, std::int64_t now);
    void hit(const std::string& key, std::int64_t now);
    void reset(const std::string& key) { m_hits.erase(key); }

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
    // io: the executor of the I/O thread (timers); workers: where passwords are hashed.
    App(Config cfg, Store& store, Hub& hub, boost::asio::any_io_executor io, boost::asio::any_io_executor workers);

    const Config& config() const { return m_cfg; }

    // Reference parameters: see offload() in app.cpp.
    boost::asio::awaitable<HttpReply> http(const std::string& method, const std::string& target,
                                           const std::string& body, const std::string& remote);
    void wsText(const ConnPtr& c, std::string_view text);
    void wsClosed(Conn* c);

    // One admin command (the command line's arguments after "admin"); returns its output text
    // or throws std::runtime_error with the reason. pwHash carries the hashed password of
    // "create-user", hashed by the caller so this thread never does it.
    std::string admin(const std::vector<std::string>& args, const std::string& pwHash = {});

private:
    // REST
    boost::asio::awaitable<HttpReply> doRegister(const boost::json::object& b, const std::string& remote);
    boost::asio::awaitable<HttpReply> doLogin(const boost::json::object& b, const std::string& remote);
    HttpReply doLoginTotp(const boost::json::object& b, const std::string& remote);
    HttpReply doLogout(const boost::json::object& b);
    boost::asio::awaitable<HttpReply> doChangePassword(const boost::json::object& b, const std::string& remote);
    HttpReply doChangeUsername(const boost::json::object& b);
    HttpReply doMomentPost(const boost::json::object& b);
    HttpReply do2faEnable(const boost::json::object& b);
    HttpReply do2faConfirm(const boost::json::object& b, const std::string& remote, bool disable);
    HttpReply doSearch(std::string_view query);
    HttpReply doUpload(std::string_view name);

    // real time
    void onAuth(const ConnPtr& c, const boost::json::object& m);
    void onChat(const ConnPtr& c, const std::string& kind, const boost::json::object& m);
    void onRecall(const ConnPtr& c, const boost::json::object& m);
    void onFriendRequest(const ConnPtr& c, const boost::json::object& m);
    void onRequestRespond(const ConnPtr& c, const boost::json::object& m);
    void onGroupApply(const ConnPtr& c, const boost::json::object& m);
    void onGroupRename(const ConnPtr& c, const boost::json::object& m);
    void onGroupLeave(const ConnPtr& c, const boost::json::object& m);
    void onGroupDissolve(const ConnPtr& c, const boost::json::object& m);
    void onGroupAddMembers(const ConnPtr& c, const boost::json::object& m);
    void onGroupRemoveMember(const ConnPtr& c, const boost::json::object& m);
    void onMoment(const ConnPtr& c, const std::string& type, const boost::json::object& m);
    void onAnnounce(const ConnPtr& c, const boost::json::object& m);
    void onClearHall(const ConnPtr& c);

    // shared steps
    std::optional<UserRec> userFromToken(const boost::json::object& b, HttpReply& err, std::string* hashOut = nullptr);
    std::string issueToken(const std::string& userId);
    HttpReply loginReply(const UserRec& u);
    void sendHello(const ConnPtr& c);
    void broadcastPresence();  // coalesced: one update per presenceDelayMs
    void flushPresence();
    void broadcastMoments();
    void sendFriendUpdate(const std::string& uid);
    void sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except = {});
    void acceptApply(const ApplyRec& a);
    void rejectApply(const ApplyRec& a);
    void endSessions(const std::string& uid, const std::string& type, const std::string& text);
    void refreshConns(const std::string& uid);
    void sendTo(const std::string& uid, const boost::json::object& ev);
    void sendToConn(const ConnPtr& c, const boost::json::object& ev);
    void sendError(const ConnPtr& c, const std::string& text);
    std::string hallName();
    std::optional<std::string> checkName(const std::string& name) const;

    Config m_cfg;
    Store& m_store;
    Hub& m_hub;
    boost::asio::any_io_executor m_io;
    boost::asio::any_io_executor m_workers;
    bool m_presencePending = false;
    SecretBox m_box;
    RateLimiter m_authFails;
    RateLimiter m_addrFails;
    RateLimiter m_registers;
    RateLimiter m_posts;
    std::int64_t m_maxOnline = 0;
};

// JSON forms of the records, members in the order the client documents.
boost::json::object userJson(const UserRec& u, bool self);
boost::json::object messageJson(const MessageRec& m, bool withType);
boost::json::object groupJson(const GroupRec& g);
boost::json::object momentJson(const MomentRec& m);

}  // namespace hsrv
