#pragma once
// Drives a real halcyra-server process on 127.0.0.1 for the tests: start/stop/kill, HTTPS
// requests and WebSocket links that verify the server's generated development CA.
#include "store.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A test program that cannot run here exits with this (CTest's SKIP_RETURN_CODE).
constexpr int kSkipExitCode = 77;

// With HALCYRA_TEST_CLUSTER=1 in the environment, every server made here without a --database
// of its own runs as a cluster node: a fresh database in a throwaway PostgreSQL cluster and
// the Redis bus of a throwaway Redis.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> extraArgs = {}, bool startNow = true);
    ~ServerProcess();
    void start();
    void stop();  // SIGTERM, waits
    void kill9();  // SIGKILL, waits
    // Before start(): serve other's certificate and share its secret key, as a second node does.
    void shareIdentityOf(const ServerProcess& other);
    unsigned short port() const { return m_port; }
    const std::string& dataDir() const { return m_dir; }
    std::string caFile() const { return m_ca.empty() ? m_dir + "/tls/ca.crt" : m_ca; }
    // Runs `halcyra-server admin --data-dir DIR [--database URL] [--bus URL] args...`; returns the
    // exit code.
    int admin(const std::vector<std::string>& args, const std::string& input = {}, std::string* out = nullptr) const;
    // The server's own database, opened beside the running server: many rows written fast.
    std::unique_ptr<hsrv::Store> openStore() const;
    // What the server wrote to standard error (its log), so far.
    std::string log() const;
    std::size_t residentBytes() const;  // the process's resident memory now
    // Before start(): the descriptor limit (soft and hard) the server starts with.
    void setDescriptorLimit(unsigned long n) { m_noFile = n; }
    // The PostgreSQL URL the server runs on; empty for its SQLite file in the data dir.
    const std::string& database() const { return m_database; }

private:
    void endWith(int signal);  // sends it, then waits for the process to end

    std::vector<std::string> m_extra;
    std::string m_dir, m_ca, m_database, m_bus;
    std::string logFile() const { return m_dir + "/server.log"; }
    unsigned long m_noFile = 0;
    int m_pid = -1;
    unsigned short m_port = 0;
};

// Holds the server's database against message writes from this process, until destroyed
// (SQLite: a write transaction; PostgreSQL: the messages table locked in share mode). Writes of
// messages wait meanwhile; reads go on.
class WriteLock {
public:
    explicit WriteLock(const ServerProcess& s);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

struct HttpResult {
    int status = 0;
    std::string raw;
    boost::json::value json;
    const boost::json::object& obj() const { return json.as_object(); }
};

HttpResult request(const ServerProcess& s, const std::string& method, const std::string& target,
                   const std::string& body = {});
HttpResult post(const ServerProcess& s, const std::string& path, const boost::json::object& body);

// Sends a raw request head over TLS, then up to bodyBytes of body (stopping quietly when the
// server stops reading), and reads the reply; status 0 when none came.
struct RawResult : HttpResult {
    bool keepAlive = false;
};
RawResult rawRequest(const ServerProcess& s, const std::string& head, std::size_t bodyBytes = 0);

// A plain TCP connection to the server from another loopback address (127.x.y.z); -1 on failure.
int connectFrom(const ServerProcess& s, const std::string& sourceAddress);
// True when the server closes the connection within the time.
bool closedByPeerWithin(int fd, int timeoutMs);

// A JSON string as text ("<not a string>" for anything else), an array of them, and membership.
std::string s(const boost::json::value& v);
std::vector<std::string> strings(const boost::json::value& v);
bool contains(const std::vector<std::string>& v, const std::string& x);

struct Account {
    std::string id, name, token;
};
// Registers a new account (asserting success).
Account registerUser(const ServerProcess& s, const std::string& name, const std::string& password = "secret123");

// Two-step verification. Seconds since the epoch, taken clear of the last seconds of a 30 s step,
// so that a code made for now is still current when the server checks it.
std::int64_t secondsClearOfStepEnd();
// Switches it on for the account (enable, then confirm with the code of the step before `now`);
// returns the raw secret, for hsrv::totpCode.
std::string switchOnTwoStep(const ServerProcess& s, const Account& a, std::int64_t now);

class WsClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes, set before connecting (0: the system's).
    explicit WsClient(const ServerProcess& s, int receiveBuffer = 0);
    ~WsClient();
    void sendText(const std::string& text);
    void send(const boost::json::object& o) { sendText(boost::json::serialize(o)); }
    // Next JSON frame within the time, or nothing.
    std::optional<boost::json::object> next(int timeoutMs = 3000);
    // Skips frames until one of this type arrives; fails the test on time-out.
    boost::json::object waitFor(const std::string& type, int timeoutMs = 3000);
    // Frames of this type that arrive within the time (others are kept for later).
    std::vector<boost::json::object> collect(const std::string& type, int timeoutMs);
    // Frames of this type queued for this link before the server answers a command sent now (a
    // refused recall, tied to its client id). The server handles a node's commands in order, so
    // whatever an earlier command of another link sent here is read first: "nothing arrived" is
    // proved without waiting for a time. Others are kept for later.
    std::vector<boost::json::object> collectBeforeMarker(const std::string& type);
    // True when the server ends the link within the time.
    bool closedWithin(int timeoutMs);
    // The close code the server sent, once closed (0 when it sent none).
    int closeCode() const;
    // Whether the link has ended (as far as frames read so far tell).
    bool isClosed() const;
    // Opens the link and authenticates; returns the hello.
    boost::json::object auth(const std::string& token);

private:
    // The frames of this type among those `read` gives until it gives none; the others are kept
    // for later.
    std::vector<boost::json::object> sortOut(const std::string& type,
                                             const std::function<std::optional<boost::json::object>()>& read);

    struct Impl;
    std::unique_ptr<Impl> d;
};

// A suite whose cases share one server process, started before the first case and stopped after
// the last, with users online on it.
class SharedServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static ServerProcess* server;

    // A registered user with an authenticated link.
    struct Online {
        Account acc;
        std::unique_ptr<WsClient> ws;
        boost::json::object hello;
    };
    static Online online(const std::string& name);
    // A new authenticated link of an existing account.
    static Online link(const Account& acc);
    // A group made by the administrator's command line with these members (the first owns it),
    // once every member's link has heard of it; its id.
    static std::string createGroup(const std::string& name, const std::vector<Online*>& members);
};

}  // namespace kit
