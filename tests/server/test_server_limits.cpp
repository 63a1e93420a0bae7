// What one user or one address can do to everyone else: flood a user's hello, hold
// connections, send huge requests. And what the log may say.
#include "crypto.h"
#include "server_kit.h"

#include "util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>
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

// chars code points of four UTF-8 bytes each: the most bytes a message of that length holds.
std::string wide(std::size_t chars)
{
    std::string s;
    for (std::size_t i = 0; i < chars; ++i)
        s += "\xF0\x9F\x98\x80";
    return s;
}

// What follows the last '#' of a message's content: the tag the tests number messages by.
std::string tagOf(const json::object& ev)
{
    const std::string content = s(ev.at("content"));
    return content.substr(content.rfind('#') + 1);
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

// The like state of one moment in a "moments" event or a hello.
std::vector<std::string> likesOf(const json::object& ev, const std::string& mid)
{
    for (const auto& m : ev.at("moments").as_array())
        if (m.at("id") == mid.c_str())
            return strings(m.at("likes"));
    return {"<moment missing>"};
}

// A PROXY v2 header for a TCP over IPv4 connection from client.
std::string proxyHeader(const std::string& client)
{
    std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    in_addr a{};
    inet_pton(AF_INET, client.c_str(), &a);
    h.append(reinterpret_cast<const char*>(&a), 4);
    inet_pton(AF_INET, "127.0.0.1", &a);
    h.append(reinterpret_cast<const char*>(&a), 4);
    h += std::string("\xc3\x50\x20\xfb", 4);  // ports 50000 and 8443
    return h;
}

int connectWith(const ServerProcess& server, const std::string& from, const std::string& bytes)
{
    const int fd = connectFrom(server, from);
    if (fd >= 0) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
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

// Guesses sent all at once used to pass the "blocked?" check together, each taking a slot of
// the hashing pool. Now each is counted before it is checked, and only a few run at a time.
TEST(Limits, ParallelGuessesAreCountedBeforeTheyAreChecked)
{
    ServerProcess server;
    auto bystander = registerUser(server, "guess-bystander", "bystander-pw");
    struct Case {
        const char* what;
        const char* account;
        const char* path;
        std::function<json::object(const Account&, const std::string& pw)> body;
        int wrongStatus;
    } cases[] = {
        {"login", "guess-login", "/api/login",
         [](const Account& a, const std::string& pw) {
             return json::object{{"username", a.name}, {"password", pw}};
         },
         401},
        {"password change", "guess-pw-change", "/api/change-password",
         [](const Account& a, const std::string& pw) {
             return json::object{{"token", a.token},
                                 {"oldPassword", pw},
                                 {"newPassword", "new-secret-1"},
                                 {"newPassword2", "new-secret-1"}};
         },
         400},
    };
    for (const auto& c : cases) {
        auto victim = registerUser(server, c.account, "right-password");
        std::vector<std::future<int>> burst;
        for (int i = 0; i < 40; ++i)
            burst.push_back(std::async(std::launch::async, [&, i] {
                return post(server, c.path, c.body(victim, "wrong-" + std::to_string(i))).status;
            }));
        std::map<int, int> statuses;
        for (auto& f : burst)
            ++statuses[f.get()];
        EXPECT_LE(statuses[c.wrongStatus], 10) << c.what << ": at most the limit is checked";
        EXPECT_EQ(statuses[c.wrongStatus] + statuses[429], 40) << c.what << ": the rest are refused unchecked";
        EXPECT_EQ(post(server, c.path, c.body(victim, "right-password")).status, 429)
            << c.what << ": the account stays locked, even for the right password";
    }
    EXPECT_EQ(post(server, "/api/login", {{"username", bystander.name}, {"password", "bystander-pw"}}).status, 200)
        << "another account logs in from the same address";
}

// A wrong two-step code with the right password is a failed login like a wrong password: after
// the limit even the right password and code are refused. Being asked for the code (the right
// password alone) is no failure, however often.
TEST(Limits, WrongTwoStepCodesCountAsFailedLogins)
{
    ServerProcess server;
    auto acc = registerUser(server, "code-guesser", "right-password");
    const std::int64_t now = secondsClearOfStepEnd();
    const std::string raw = switchOnTwoStep(server, acc, now);
    auto login = [&](std::optional<std::string> code) {
        json::object body{{"username", "code-guesser"}, {"password", "right-password"}};
        if (code)
            body["code"] = *code;
        return post(server, "/api/login", body).status;
    };
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(login(std::nullopt), 401) << "asked for the code, attempt " << i;
    std::map<int, int> statuses;
    for (int i = 0; i < 12; ++i)
        ++statuses[login(hsrv::totpCode(raw, now + 1200 + 30 * i))];
    EXPECT_EQ(statuses[401], 10) << "the limit of failures";
    EXPECT_EQ(statuses[429], 2);
    EXPECT_EQ(login(hsrv::totpCode(raw, now)), 429) << "the account stays locked, even for the right code";
}

// A link that never sends "auth" only holds a connection: it goes within the auth time, pings
// or not, while a logged-in link that pings stays.
TEST(Limits, LinksThatNeverLogInAreClosed)
{
    ServerProcess server({"--idle-timeout", "60"});
    auto acc = registerUser(server, "auth-deadline");
    WsClient authed(server);
    authed.auth(acc.token);
    WsClient pinging(server);
    WsClient silent(server);
    bool pingingClosed = false;
    for (int i = 0; i < 20 && !pingingClosed; ++i) {
        pinging.sendText("ping");
        authed.sendText("ping");
        pingingClosed = pinging.closedWithin(1000);
    }
    EXPECT_TRUE(pingingClosed) << "pings do not count before auth";
    EXPECT_TRUE(silent.closedWithin(3000));
    authed.send({{"type", "global"}, {"content", "still here"}});
    EXPECT_EQ(authed.waitFor("global").at("content"), "still here");
    EXPECT_NE(server.log().find("reason=\"no auth\""), std::string::npos);
}

// One account on four links toggling a like as fast as it may, against a feed of long moments,
// while another user reads nothing: that user stays connected, gets a few feeds rather than one
// per like, and the last feed it gets is the final state. Budgets are per user, not per link.
TEST(Limits, LikeStormCannotFloodOrDropOthers)
{
    ServerProcess server({"--max-queue-bytes", "2000000"});
    std::vector<Account> authors;
    for (int a = 0; a < 6; ++a)
        authors.push_back(registerUser(server, "storm-author" + std::to_string(a)));
    std::string mid;
    for (int i = 0; i < 160; ++i) {
        auto r = post(
            server, "/api/moment-post",
            {{"token", authors[i % 6].token}, {"text", cjk(900) + std::to_string(i)}, {"images", json::array{}}});
        ASSERT_EQ(r.status, 200) << i;
        mid = s(r.obj().at("moment").at("id"));
    }
    auto stormer = registerUser(server, "storm-liker");
    auto watcher = registerUser(server, "storm-watcher");
    auto bystander = registerUser(server, "storm-bystander");
    WsClient slow(server);
    const auto hello = slow.auth(watcher.token);
    const std::size_t feedBytes = json::serialize(hello.at("moments")).size();
    ASSERT_GT(feedBytes, 300000u) << "every feed is large";
    WsClient reading(server);
    reading.auth(bystander.token);

    std::vector<std::unique_ptr<WsClient>> links;
    for (int l = 0; l < 4; ++l) {
        links.push_back(std::make_unique<WsClient>(server));
        links.back()->auth(stormer.token);
    }
    // Paced so the storm lasts: each link sends 50 likes, far over a budget shared by all four.
    const auto stormStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        for (auto& l : links)
            l->send({{"type", "moment-like"}, {"mid", mid}});
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const double stormSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - stormStart).count();
    std::size_t refusals = 0;
    for (auto& l : links)
        refusals += l->collect("error", 1000).size();
    EXPECT_GE(refusals, 100u) << "the four links share one budget";

    // The final state, as a fresh login sees it once the storm has settled.
    reading.send({{"type", "global"}, {"content", "after the storm"}});
    EXPECT_EQ(reading.waitFor("global", 5000).at("content"), "after the storm") << "the bystander stays";
    const auto feeds = slow.collect("moments", 4000);
    WsClient fresh(server);
    const auto finalLikes = likesOf(fresh.auth(bystander.token), mid);
    ASSERT_FALSE(feeds.empty());
    EXPECT_EQ(likesOf(feeds.back(), mid), finalLikes) << "the last feed is the final state";
    EXPECT_LE(static_cast<double>(feeds.size()), 5 * stormSec + 5)
        << feeds.size() << " feeds of " << feedBytes << " bytes in " << stormSec << " s";
    RecordProperty("watcherFeeds", static_cast<int>(feeds.size()));
    RecordProperty("stormMs", static_cast<int>(stormSec * 1000));
    EXPECT_EQ(slow.waitFor("global", 5000).at("content"), "after the storm");
    slow.send({{"type", "global"}, {"content", "watcher too"}});
    EXPECT_EQ(slow.waitFor("global", 5000).at("content"), "watcher too") << "the slow watcher was not dropped";
    EXPECT_EQ(server.log().find("send queue full"), std::string::npos);
}

// A refusal sent before the body is read, to a client that sends its whole body before it
// reads: every route's refusal arrives whole, as the JSON error, instead of a reset.
TEST(Limits, RefusalsBeforeTheBodyAreRead)
{
    ServerProcess server;
    const std::size_t tenMb = 10 * 1024 * 1024;
    for (const char* route :
         {"POST /api/register", "POST /api/login", "POST /api/login-totp", "POST /api/logout",
          "POST /api/change-password", "POST /api/change-username", "POST /api/2fa/enable", "POST /api/2fa/confirm",
          "POST /api/2fa/disable", "GET /api/search-groups", "GET /uploads/x.png", "POST /api/moment-post"}) {
        const std::size_t body = std::string_view(route).ends_with("moment-post") ? 3 * tenMb : tenMb;
        auto r = rawRequest(
            server, std::string(route) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n",
            body);
        EXPECT_EQ(r.status, 413) << route;
        EXPECT_TRUE(r.json.is_object() && r.json.as_object().contains("error")) << route << ": " << r.raw;
    }

    // Asked first, the server answers at once: 100 to go on, or the refusal.
    struct Case {
        const char* what;
        std::size_t length;
        int status;
    } cases[] = {
        {"a body within the limit", 100, 100},
        {"a body over the limit", tenMb, 413},
    };
    for (const auto& c : cases) {
        auto r = rawRequest(server,
                            "POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
                                + std::to_string(c.length) + "\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

// What other users can send one user is bounded in the hello, and nobody is put into a group
// by someone who is not their friend.
TEST(Limits, OthersCannotGrowOnesHello)
{
    ServerProcess server({"--hello-pending", "3"});
    auto target = registerUser(server, "hello-target");
    ASSERT_EQ(server.admin({"create-group", "hello-group", "hello-target"}), 0);
    std::string gid;
    {
        WsClient t(server);
        gid = s(t.auth(target.token).at("groups").as_array().at(0).at("id"));
    }
    ASSERT_EQ(server.admin({"set-join-policy", gid, "approve"}), 0);
    std::vector<Account> askers;
    for (int i = 0; i < 5; ++i) {
        askers.push_back(registerUser(server, "hello-asker" + std::to_string(i)));
        WsClient c(server);
        c.auth(askers.back().token);
        c.send({{"type", "friend-request"}, {"username", "hello-target"}});
        EXPECT_EQ(c.waitFor("request-sent").at("ok"), true);
        c.send({{"type", "group-apply"}, {"gid", gid}});
        c.waitFor("group-apply-sent");
    }
    WsClient t(server);
    const auto hello = t.auth(target.token);
    for (const char* key : {"pendingRequests", "groupApplyRequests"}) {
        const auto& list = hello.at(key).as_array();
        ASSERT_EQ(list.size(), 3u) << key;
        EXPECT_EQ(list.front().at("from"), askers[2].id.c_str()) << key << ": the newest are kept";
        EXPECT_EQ(list.back().at("from"), askers[4].id.c_str()) << key;
    }

    t.send({{"type", "group-add-members"}, {"gid", gid}, {"members", json::array{askers[0].id.c_str()}}});
    EXPECT_EQ(t.waitFor("error").at("error"), "只能添加好友为群成员");
}

// Switching two-step verification takes a recent login: an old token, stolen or not, cannot.
TEST(Limits, TwoStepSwitchNeedsARecentLogin)
{
    ServerProcess server({"--recent-login", "1"});
    auto acc = registerUser(server, "stale-token");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the token is now older than that
    for (const char* path : {"/api/2fa/enable", "/api/2fa/confirm", "/api/2fa/disable"}) {
        auto r = post(server, path, {{"token", acc.token}, {"code", "123456"}});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.obj().at("error"), "请重新登录后再试") << path;
    }
}

// Behind a balancer the per-address limit sees the client a PROXY header names, and only a
// trusted balancer may name one.
TEST(Limits, ProxyHeaderNamesTheClientOnlyForTrustedBalancers)
{
    ServerProcess server(
        {"--trusted-proxy", "127.0.0.5/32", "--max-connections-per-address", "2", "--handshake-timeout", "20"});
    std::vector<int> open;
    for (int i = 0; i < 2; ++i)
        open.push_back(connectWith(server, "127.0.0.5", proxyHeader("198.51.100.7")));
    for (int i = 1; i <= 4; ++i)
        open.push_back(connectWith(server, "127.0.0.5", proxyHeader("198.51.100." + std::to_string(10 + i))));
    const int third = connectWith(server, "127.0.0.5", proxyHeader("198.51.100.7"));
    EXPECT_TRUE(closedByPeerWithin(third, 10000)) << "a third connection of one client is over its cap";
    for (int fd : open)
        EXPECT_FALSE(closedByPeerWithin(fd, 0)) << "the balancer itself is not held to one address's cap";

    const int untrusted = connectWith(server, "127.0.0.6", proxyHeader("198.51.100.8"));
    EXPECT_TRUE(closedByPeerWithin(untrusted, 10000)) << "from anyone else a header is just not TLS";
    const int garbled = connectWith(server, "127.0.0.5", std::string("\r\n\r\n\0\r\nQUIT\n\x31\x11\x00\x00", 16));
    EXPECT_TRUE(closedByPeerWithin(garbled, 10000));
    const std::string log = server.log();
    EXPECT_NE(log.find("connection refused addr=198.51.100.7 reason=\"too many from address\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("reason=\"bad proxy header\""), std::string::npos) << log;
    EXPECT_EQ(log.find("198.51.100.8"), std::string::npos) << "an untrusted header names nobody";
    for (int fd : open)
        ::close(fd);
    for (int fd : {third, untrusted, garbled})
        ::close(fd);
}

// A client that logs in and then reads nothing, not even its hello, while it keeps pinging (so it
// never idles) and another user floods the hall: once its send queue has not emptied for the stall
// time-out it is closed, and everyone else goes on receiving every message.
TEST(Limits, ClientThatStopsReadingIsClosedAsStalled)
{
    ServerProcess server({"--stall-timeout", "2"});
    const auto stuckAcc = registerUser(server, "stall-stuck");
    const auto watcherAcc = registerUser(server, "stall-watcher");
    const auto flooderAcc = registerUser(server, "stall-flooder");
    {
        // A hall as full as a hello carries, about 4 MB: more than the kernel holds for a client
        // with a small receive buffer that reads nothing.
        auto store = server.openStore();
        std::vector<hsrv::MessageRec> hall;
        const std::int64_t start = hsrv::nowMs() - 1000000;
        for (int i = 0; i < 500; ++i) {
            hsrv::MessageRec m;
            m.id = hsrv::randomId('m', 16);
            m.kind = "global";
            m.fromId = flooderAcc.id;
            m.content = wide(2000);
            m.time = start + i;
            hall.push_back(std::move(m));
        }
        store->addMessages(hall);
    }
    WsClient watcher(server);
    watcher.auth(watcherAcc.token);
    WsClient flooder(server);
    flooder.auth(flooderAcc.token);
    WsClient stuck(server, 4096);
    stuck.send({{"type", "auth"}, {"token", stuckAcc.token}});

    // The watcher's presence updates say when the stuck user came and went; flood messages are
    // tallied as they arrive.
    std::set<std::string> got;
    bool cameOnline = false, wentOffline = false;
    const auto readWatcher = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            auto o = watcher.next(static_cast<int>(left.count()));
            if (!o)
                return;
            if (o->at("type") == "presence") {
                const bool on = contains(strings(o->at("online")), stuckAcc.id);
                cameOnline = cameOnline || on;
                wentOffline = wentOffline || (cameOnline && !on);
            } else if (o->at("type") == "global") {
                got.insert(tagOf(*o));
            }
        }
    };
    // Paced within the sender's budget; the bound is only a backstop (today's code never closes it).
    const std::string text = wide(1990);
    int sent = 0;
    for (; !wentOffline && sent < 240; ++sent) {
        const auto roundEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        flooder.send({{"type", "global"}, {"content", text + "#" + std::to_string(sent)}});
        stuck.sendText("ping");
        watcher.sendText("ping");
        const auto echo = flooder.waitFor("global", 10000);
        ASSERT_FALSE(echo.empty()) << "the flooder's echo of message " << sent;
        EXPECT_EQ(tagOf(echo), std::to_string(sent));
        readWatcher(250);
        std::this_thread::sleep_until(roundEnd);
    }
    EXPECT_TRUE(cameOnline) << "the stuck client had logged in";
    ASSERT_TRUE(wentOffline) << "the stuck client was closed";
    const std::string log = server.log();
    const auto closed = log.find("link close user=" + stuckAcc.id);
    ASSERT_NE(closed, std::string::npos);
    EXPECT_NE(log.substr(closed, log.find('\n', closed) - closed).find("reason=\"stalled\""), std::string::npos)
        << log.substr(closed, 200);

    // Everyone else kept receiving: the watcher, in order, has every message before this one.
    flooder.send({{"type", "global"}, {"content", "after the stall #after"}});
    for (int i = 0; i < 100 && !got.contains("after"); ++i)
        readWatcher(100);
    ASSERT_TRUE(got.contains("after"));
    for (int i = 0; i < sent; ++i)
        EXPECT_TRUE(got.contains(std::to_string(i))) << "message " << i;
    watcher.send({{"type", "global"}, {"content", "watcher too"}});
    EXPECT_EQ(flooder.waitFor("global").at("content"), "after the stall #after");
    EXPECT_EQ(flooder.waitFor("global").at("content"), "watcher too");
    const std::string finalLog = server.log();
    EXPECT_EQ(finalLog.find("reason=\"stalled\""), finalLog.rfind("reason=\"stalled\"")) << "one link stalled";
    EXPECT_EQ(finalLog.find("send queue full"), std::string::npos);
}

// Messages sent at once by several users are committed, and go to every link, as one batch; a
// batch three times a link's queue bound reaches links that read, every message, and drops none:
// the bound is soft.
TEST(Limits, BurstOverTheQueueBoundReachesLinksThatRead)
{
    ServerProcess server({"--max-queue-bytes", "65536", "--db-timeout", "60"});
    const auto readerAcc = registerUser(server, "burst-reader");
    WsClient reader(server);
    reader.auth(readerAcc.token);
    std::vector<std::unique_ptr<WsClient>> senders;
    for (int i = 0; i < 4; ++i) {
        const auto acc = registerUser(server, "burst-sender" + std::to_string(i));
        senders.push_back(std::make_unique<WsClient>(server));
        senders.back()->auth(acc.token);
    }
    const std::string text = wide(1990);  // 8 KB a message; 24 of them pass the bound in any two batches
    std::set<std::string> sent;
    {
        // Whatever is sent while the lock is held waits for the commit, then goes out together.
        WriteLock lock(server);
        for (std::size_t s = 0; s < senders.size(); ++s)
            for (int i = 0; i < 6; ++i) {
                const std::string tag = std::to_string(s) + "." + std::to_string(i);
                senders[s]->send({{"type", "global"}, {"content", text + "#" + tag}});
                sent.insert(tag);
            }
        // A link's commands run in order: the answer to each sender's marker means its messages
        // are waiting for the commit.
        for (auto& c : senders)
            EXPECT_TRUE(c->collectBeforeMarker("error").empty()) << "no message refused";
    }
    const auto readAll = [&](WsClient& c, const std::string& who) {
        std::set<std::string> got;
        while (got.size() < sent.size()) {
            const auto o = c.waitFor("global", 20000);
            if (o.empty())
                break;
            got.insert(tagOf(o));
        }
        EXPECT_EQ(got, sent) << who;
    };
    readAll(reader, "reader");
    for (std::size_t s = 0; s < senders.size(); ++s)
        readAll(*senders[s], "sender " + std::to_string(s));
    reader.send({{"type", "global"}, {"content", "still here"}});
    EXPECT_EQ(reader.waitFor("global").at("content"), "still here") << "the reader was not dropped";
    EXPECT_EQ(senders[0]->waitFor("global").at("content"), "still here");
    EXPECT_EQ(server.log().find("send queue full"), std::string::npos);
}
