#pragma once
// Drives a real halcyra-server process on 127.0.0.1 for the tests: start/stop/kill, HTTPS
// requests and WebSocket links that verify the server's generated development CA.
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit {

class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> extraArgs = {});
    ~ServerProcess();
    void start();
    void stop();  // SIGTERM, waits
    void kill9();  // SIGKILL, waits
    unsigned short port() const { return m_port; }
    const std::string& dataDir() const { return m_dir; }
    std::string caFile() const { return m_dir + "/tls/ca.crt"; }
    // Runs `halcyra-server admin --data-dir DIR args...`; returns the exit code.
    int admin(const std::vector<std::string>& args, const std::string& input = {}, std::string* out = nullptr) const;

private:
    std::vector<std::string> m_extra;
    std::string m_dir;
    int m_pid = -1;
    unsigned short m_port = 0;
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

struct Account {
    std::string id, name, token;
};
// Registers a new account (asserting success).
Account registerUser(const ServerProcess& s, const std::string& name, const std::string& password = "secret123");

class WsClient {
public:
    explicit WsClient(const ServerProcess& s);
    ~WsClient();
    void sendText(const std::string& text);
    void send(const boost::json::object& o) { sendText(boost::json::serialize(o)); }
    // Next JSON frame within the time, or nothing.
    std::optional<boost::json::object> next(int timeoutMs = 3000);
    // Skips frames until one of this type arrives; fails the test on time-out.
    boost::json::object waitFor(const std::string& type, int timeoutMs = 3000);
    // Frames of this type that arrive within the time (others are kept for later).
    std::vector<boost::json::object> collect(const std::string& type, int timeoutMs);
    // True when the server ends the link within the time.
    bool closedWithin(int timeoutMs);
    // Opens the link and authenticates; returns the hello.
    boost::json::object auth(const std::string& token);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kit
