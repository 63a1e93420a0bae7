// What one user or one address can do to everyone else: flood a user's hello, hold
// connections, send huge requests. And what the log may say.
#include "server_kit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace kit;
namespace json = boost::json;

namespace {

std::string cjk(std::size_t chars)
{
    std::string s;
    for (std::size_t i = 0; i < chars; ++i)
        s += "字";
    return s;
}

// Waits until the server's log holds `needle` at least `times` times: log lines are the event
// that proves what the server did, whatever the machine's speed. The bound is only a backstop.
bool logShows(const ServerProcess& server, const std::string& needle, std::size_t times, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string log = server.log();
        std::size_t seen = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size()))
            ++seen;
        if (seen >= times)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Strangers' direct messages once made the hello larger than a link may queue, so every later
// login of the addressee was cut before the hello. The hello is now bounded.
TEST(Limits, StrangersTrafficCannotLockAUserOut)
{
    ServerProcess server({"--max-queue-bytes", "200000", "--hello-dm-rooms", "2", "--hello-room-messages", "15"});
    auto victim = registerUser(server, "flood-victim");
    const std::string text = cjk(1500);  // 4.5 KB a message
    std::vector<Account> senders;
    for (int s = 0; s < 3; ++s) {
        senders.push_back(registerUser(server, "flooder" + std::to_string(s)));
        WsClient c(server);
        c.auth(senders.back().token);
        for (int i = 0; i < 20; ++i)
            c.send({{"type", "dm"}, {"to", victim.id}, {"content", text + std::to_string(i)}});
        // Each echo is awaited on its own (not a count within a fixed time): 270 KB reached the store.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(c.waitFor("dm", 20000).at("content"), (text + std::to_string(i)).c_str()) << "echo " << i;
    }
    WsClient v(server);
    auto hello = v.auth(victim.token);
    ASSERT_TRUE(hello.contains("dmRooms")) << "the victim got a hello";
    const auto& rooms = hello.at("dmRooms").as_object();
    EXPECT_EQ(rooms.size(), 2u) << "the newest conversations only";
    std::size_t total = 0;
    for (const auto& [key, msgs] : rooms) {
        EXPECT_LE(msgs.as_array().size(), 15u);
        EXPECT_FALSE(msgs.as_array().empty()) << "each conversation gets its newest messages";
        total += json::serialize(msgs).size();
    }
    EXPECT_LE(total, 100000u) << "within half the link's queue";
    const auto& last = senders[2].id;
    const std::string key = last < victim.id ? last + "_" + victim.id : victim.id + "_" + last;
    const json::value newest = rooms.contains(key) ? rooms.at(key) : json::value();
    ASSERT_TRUE(newest.is_array()) << "the latest conversation is in";
    EXPECT_EQ(newest.as_array().back().at("content"), (text + "19").c_str()) << "ending with its newest message";
    v.send({{"type", "global"}, {"content", "still here"}});
    EXPECT_EQ(v.waitFor("global").at("content"), "still here");
}

// Idle connections that never start TLS, from one address, do not keep anyone else out.
TEST(Limits, OneAddressCannotTakeEveryConnection)
{
    ServerProcess server({"--max-connections-per-address", "8", "--handshake-timeout", "2"});
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        if (int fd = connectFrom(server, "127.0.0.2"); fd >= 0)
            idle.push_back(fd);
    ASSERT_GE(idle.size(), 30u);
    // Every connection over the address's cap is refused as it comes (the handshake time-out
    // closes the others only later): counted from the log, not from how soon sockets close.
    EXPECT_TRUE(logShows(server, "reason=\"too many from address\"", idle.size() - 8))
        << "connections over the address's cap are refused\n"
        << server.log();

    auto acc = registerUser(server, "other-address");  // from 127.0.0.1
    WsClient c(server);
    EXPECT_TRUE(c.auth(acc.token).contains("self"));

    int timedOut = 0;
    for (int fd : idle)
        timedOut += closedByPeerWithin(fd, 3000) ? 1 : 0;
    EXPECT_EQ(timedOut, static_cast<int>(idle.size())) << "no TLS within the time: closed";
    for (int fd : idle)
        ::close(fd);
    EXPECT_NE(server.log().find("reason=\"too many from address\""), std::string::npos);
}

// Out of descriptors, the acceptor keeps going and serves again once some are free.
TEST(Limits, AcceptorSurvivesRunningOutOfDescriptors)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime opens a pipe to check a type it has not seen yet; with every descriptor
    // taken that check fails and reports a fault that is not there.
    GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
    ServerProcess server({"--max-connections-per-address", "1000", "--handshake-timeout", "1"}, false);
    server.setDescriptorLimit(64);
    server.start();
    std::vector<int> idle;
    for (int i = 0; i < 120; ++i)
        if (int fd = connectFrom(server, "127.0.0.3"); fd >= 0)
            idle.push_back(fd);
    // The acceptor has run out (it says so), then the descriptors come free; a connection made
    // after that waits in the backlog until the acceptor takes it.
    EXPECT_TRUE(logShows(server, "reason=\"out of descriptors\"", 1)) << server.log();
    for (int fd : idle)
        ::close(fd);
    auto acc = registerUser(server, "after-emfile");
    WsClient c(server);
    EXPECT_TRUE(c.auth(acc.token).contains("self"));
}

// The route and the body's size are judged from the headers: nothing of a refused body is
// kept, and every refusal is the JSON error form.
TEST(Limits, RequestsAreRoutedBeforeTheirBodyIsRead)
{
    ServerProcess server;
    struct Case {
        const char* what;
        std::string head;
        std::size_t bodyBytes;
        int status;
    } cases[] = {
        {"unknown route", "POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n\r\n", 0, 404},
        {"body over the route's limit", "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n\r\n", 0,
         413},
        {"picture route takes more, but not this much",
         "POST /api/moment-post HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n", 0, 413},
        {"chunked body over the limit",
         "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n", 0x20000, 413},
        {"wrong method", "DELETE /api/login HTTP/1.1\r\nHost: x\r\n\r\n", 0, 405},
        {"header too large",
         "GET /api/search-groups HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 0, 431},
    };
    for (const auto& c : cases) {
        auto r = rawRequest(server, c.head, c.bodyBytes);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(r.json.is_object() && r.json.as_object().contains("error")) << c.what << ": " << r.raw;
        EXPECT_FALSE(r.keepAlive) << c.what << ": the body was not read, so the connection ends";
    }

    // Unauthenticated oversized posts, body and all, leave the server's memory flat.
    const std::size_t before = server.residentBytes();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rawRequest(server, "POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n\r\n",
                             4 * 1024 * 1024)
                      .status,
                  404);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rawRequest(server, "POST /api/moment-post HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n",
                             16000000)
                      .status,
                  400)
            << "read within the picture route's limit, then refused as no JSON";
    const std::size_t after = server.residentBytes();
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine: resident size says nothing
    EXPECT_LT(after, before + 24 * 1024 * 1024) << "before " << before << ", after " << after;
#else
    (void)before;
    (void)after;
#endif
}

// One line per request and per link event, and never a password, token, code or message text.
TEST(Limits, LogSaysWhatHappenedAndNothingSecret)
{
    ServerProcess server;
    auto a = registerUser(server, "log-a", "pass-word-77");
    auto b = registerUser(server, "log-b");
    ASSERT_EQ(post(server, "/api/login?x=1", {{"username", "log-a"}, {"password", "pass-word-77"}}).status, 200);
    {
        WsClient c(server);
        c.auth(a.token);
        c.send({{"type", "dm"}, {"to", b.id}, {"content", "very-private-words"}});
        c.waitFor("dm");
        c.send({{"type", "announce"}, {"content", "x"}});
        c.waitFor("error");
    }
    // The link's close is the last line the session writes.
    EXPECT_TRUE(logShows(server, "link close user=", 1));
    const std::string log = server.log();
    for (const char* expected :
         {"http method=POST path=/api/login status=200 ms=", "http method=POST path=/api/register status=200",
          "link open addr=127.0.0.1", "link auth user=", "link close user=", "refused cmd=announce user="})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    for (const std::string& secret :
         {std::string("pass-word-77"), a.token, std::string("very-private-words"), std::string("x=1")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
