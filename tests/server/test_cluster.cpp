// Two server nodes on one PostgreSQL database and one Redis bus, as behind a load balancer:
// users on different nodes chat, see each other, and are reached by admin commands given to
// either node; a node killed outright drops out of presence in bounded time and loses nothing
// it acknowledged.
#include "crypto.h"
#include "redis_counters.h"
#include "redis_link.h"
#include "scratch_env.h"
#include "server_kit.h"

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

using namespace kit;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

class Cluster : public ::testing::Test {
protected:
    // Both nodes on a fresh database and their own Redis database number (or their own Redis).
    void startNodes(std::vector<std::string> extra = {}, scratch::Redis* redis = nullptr)
    {
        auto& env = scratch::SharedServices::get();
        static int redisDb = 0;
        database = env.postgres()->createDatabase();
        bus = redis ? redis->url() : env.redis()->url() + "/" + std::to_string(++redisDb % 16);
        std::vector<std::string> args{"--database", database, "--bus", bus};
        args.insert(args.end(), extra.begin(), extra.end());
        a = std::make_unique<ServerProcess>(args);
        b = std::make_unique<ServerProcess>(args, false);
        b->shareIdentityOf(*a);
        b->start();
    }
    void SetUp() override
    {
        NEED_POSTGRES();
        NEED_REDIS();
    }

    struct Online {
        Account acc;
        std::unique_ptr<WsClient> ws;
        json::object hello;
    };
    static Online online(const ServerProcess& node, const std::string& name)
    {
        Online o{registerUser(node, name), std::make_unique<WsClient>(node), {}};
        o.hello = o.ws->auth(o.acc.token);
        return o;
    }
    static Online relogin(const ServerProcess& node, const Account& acc)
    {
        Online o{acc, std::make_unique<WsClient>(node), {}};
        o.hello = o.ws->auth(acc.token);
        return o;
    }
    // Waits for a presence list that satisfies want; returns it (empty on time-out).
    template <typename P> static std::vector<std::string> presenceUntil(WsClient& ws, P want, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            auto p = ws.collect("presence", static_cast<int>(std::min<long>(left, 200)));
            for (const auto& e : p) {
                auto ids = strings(e.at("online"));
                if (want(ids))
                    return ids;
            }
        }
        return {};
    }

    std::string database, bus;
    std::unique_ptr<ServerProcess> a, b;
};

}  // namespace

TEST_F(Cluster, UsersOnTwoNodesChatAsOnOne)
{
    startNodes();
    auto alice = online(*a, "c-alice");
    auto bob = online(*b, "c-bob");
    auto carol = online(*b, "c-carol");

    // Presence and the peak are cluster-wide.
    auto all3 = [&](const std::vector<std::string>& ids) {
        return contains(ids, alice.acc.id) && contains(ids, bob.acc.id) && contains(ids, carol.acc.id);
    };
    EXPECT_FALSE(presenceUntil(*alice.ws, all3, 5000).empty()) << "node A's user sees node B's users";
    EXPECT_FALSE(presenceUntil(*bob.ws, all3, 5000).empty()) << "node B's user sees node A's user";
    auto dave = relogin(*a, registerUser(*b, "c-dave"));  // registered through B, online on A
    EXPECT_GE(dave.hello.at("maxOnline").as_int64(), 3);

    // Hall: everyone on both nodes, sender included, exactly once.
    alice.ws->send({{"type", "global"}, {"content", "hall from A"}});
    for (auto* u : {&alice, &bob, &carol, &dave}) {
        auto m = u->ws->waitFor("global");
        EXPECT_EQ(m.at("content"), "hall from A");
        EXPECT_EQ(m.at("fromName"), "c-alice");
    }
    bob.ws->send({{"type", "global"}, {"content", "hall from B"}});
    EXPECT_EQ(alice.ws->waitFor("global").at("content"), "hall from B");
    EXPECT_EQ(carol.ws->waitFor("global").at("content"), "hall from B");
    EXPECT_TRUE(alice.ws->collect("global", 300).empty()) << "no duplicates";

    // Direct: across nodes both ways; the third party hears nothing.
    alice.ws->send({{"type", "dm"}, {"to", bob.acc.id}, {"content", "psst"}});
    auto dm = bob.ws->waitFor("dm");
    EXPECT_EQ(dm.at("content"), "psst");
    EXPECT_EQ(dm.at("from"), alice.acc.id.c_str());
    EXPECT_EQ(alice.ws->waitFor("dm").at("content"), "psst") << "the sender's echo";
    bob.ws->send({{"type", "dm"}, {"to", alice.acc.id}, {"content", "back"}});
    auto back = alice.ws->waitFor("dm");
    EXPECT_EQ(back.at("content"), "back");
    EXPECT_TRUE(carol.ws->collect("dm", 300).empty());

    // Recall across nodes: each side is told its partner.
    alice.ws->send({{"type", "recall"}, {"id", s(back.at("id"))}});
    EXPECT_EQ(alice.ws->waitFor("error").at("error"), "只能撤回自己的消息");
    bob.ws->send({{"type", "recall"}, {"id", s(back.at("id"))}});
    EXPECT_EQ(alice.ws->waitFor("recalled").at("to"), bob.acc.id.c_str());
    EXPECT_EQ(bob.ws->waitFor("recalled").at("to"), alice.acc.id.c_str());

    // Group made through node A's admin command with members on both nodes.
    ASSERT_EQ(a->admin({"create-group", "c-group", "c-alice", "c-bob"}), 0);
    const std::string gid = s(alice.ws->waitFor("group-created").at("group").at("id"));
    EXPECT_EQ(s(bob.ws->waitFor("group-created").at("group").at("id")), gid);
    bob.ws->send({{"type", "group"}, {"gid", gid}, {"content", "to the group"}});
    EXPECT_EQ(alice.ws->waitFor("group").at("content"), "to the group");
    EXPECT_EQ(bob.ws->waitFor("group").at("content"), "to the group");
    EXPECT_TRUE(carol.ws->collect("group", 300).empty()) << "not a member";

    // One user on both nodes: a read through node A reaches the user's link on node B, and is
    // not sent back to the link that read (a reply it asks for next comes first).
    auto bobOnA = relogin(*a, bob.acc);
    const json::object dmRoom{{"type", "dm"}, {"id", alice.acc.id}};
    bobOnA.ws->send({{"type", "read"}, {"room", dmRoom}, {"upTo", dm.at("id")}});
    EXPECT_EQ(bob.ws->waitFor("read-marks").at("marks"), (json::object{{"dm:" + alice.acc.id, dm.at("id")}}));
    bobOnA.ws->send({{"type", "history"}, {"room", dmRoom}});
    bool history = false;
    while (!history) {
        auto f = bobOnA.ws->next();
        if (!f)
            break;
        EXPECT_NE(f->at("type"), "read-marks");
        history = f->at("type") == "history";
    }
    EXPECT_TRUE(history);

    // A friend request from node B reaches node A.
    carol.ws->send({{"type", "friend-request"}, {"username", "c-alice"}});
    EXPECT_EQ(carol.ws->waitFor("request-sent").at("ok"), true);
    EXPECT_EQ(alice.ws->waitFor("friend-request").at("request").at("fromName"), "c-carol");

    // Leaving is seen across nodes too.
    carol.ws.reset();
    auto noCarol = [&](const std::vector<std::string>& ids) {
        return contains(ids, alice.acc.id) && !contains(ids, carol.acc.id);
    };
    EXPECT_FALSE(presenceUntil(*alice.ws, noCarol, 5000).empty());
}

TEST_F(Cluster, AdminCommandsAndAccountChangesReachLinksOnEveryNode)
{
    startNodes();
    auto victim = online(*b, "ad-victim");
    auto kicked = online(*b, "ad-kicked");
    auto promoted = online(*b, "ad-promoted");
    auto watcher = online(*a, "ad-watcher");

    ASSERT_EQ(a->admin({"set-role", "ad-promoted", "admin"}), 0);
    auto hello = promoted.ws->waitFor("hello");
    EXPECT_EQ(hello.at("isAdmin"), true) << "a fresh hello on node B";
    promoted.ws->send({{"type", "announce"}, {"content", "from B's new admin"}});
    EXPECT_EQ(watcher.ws->waitFor("announcement-update").at("announcement"), "from B's new admin")
        << "node B knows the new role";
    ASSERT_EQ(a->admin({"set-role", "ad-promoted", "user"}), 0);
    promoted.ws->waitFor("hello");
    promoted.ws->send({{"type", "clear-hall"}});
    EXPECT_EQ(promoted.ws->waitFor("error").at("error"), "只有管理员可以清空大厅") << "and the role taken away";

    ASSERT_EQ(a->admin({"kick", "ad-kicked"}), 0);
    EXPECT_TRUE(kicked.ws->waitFor("kicked").at("error").is_string());
    EXPECT_TRUE(kicked.ws->closedWithin(3000));

    ASSERT_EQ(a->admin({"ban", "ad-victim"}), 0);
    EXPECT_EQ(victim.ws->waitFor("banned").at("error"), "账号已被封禁");
    EXPECT_TRUE(victim.ws->closedWithin(3000)) << "node A's ban closes the link held by node B";
    EXPECT_EQ(post(*b, "/api/login", {{"username", "ad-victim"}, {"password", "secret123"}}).status, 403);
    WsClient again(*b);
    again.send({{"type", "auth"}, {"token", victim.acc.token}});
    again.waitFor("error");
    EXPECT_TRUE(again.closedWithin(3000)) << "the ban revoked the token for every node";

    // Logout through node A ends the link that token opened on node B, and only that one.
    auto two = registerUser(*a, "ad-two");
    auto other = post(*a, "/api/login", {{"username", "ad-two"}, {"password", "secret123"}});
    ASSERT_EQ(other.status, 200);
    const std::string otherToken(other.obj().at("token").as_string());
    auto first = relogin(*b, two);
    auto second = relogin(*b, Account{two.id, two.name, otherToken});
    ASSERT_EQ(post(*a, "/api/logout", {{"token", two.token}}).status, 200);
    EXPECT_TRUE(first.ws->closedWithin(3000));
    EXPECT_FALSE(second.ws->closedWithin(500));

    // A password change through node B ends the other logins held by node A.
    auto third = relogin(*a, Account{two.id, two.name, otherToken});
    auto fresh = post(*a, "/api/login", {{"username", "ad-two"}, {"password", "secret123"}});
    const std::string keep(fresh.obj().at("token").as_string());
    auto kept = relogin(*a, Account{two.id, two.name, keep});
    auto pw = post(
        *b, "/api/change-password",
        {{"token", keep}, {"oldPassword", "secret123"}, {"newPassword", "secret456"}, {"newPassword2", "secret456"}});
    ASSERT_EQ(pw.status, 200) << pw.raw;
    EXPECT_TRUE(third.ws->closedWithin(3000));
    EXPECT_TRUE(second.ws->closedWithin(3000));
    EXPECT_FALSE(kept.ws->closedWithin(500)) << "the login that changed it stays";
}

// With node A down, its admin command line works on the database directly and still reaches
// the links node B holds through the bus.
TEST_F(Cluster, AdminCommandWithItsNodeDownReachesTheOtherNode)
{
    startNodes();
    auto victim = online(*b, "down-victim");
    a->stop();
    std::string out;
    ASSERT_EQ(a->admin({"kick", "down-victim"}, {}, &out), 0) << out;
    EXPECT_TRUE(victim.ws->waitFor("kicked").at("error").is_string());
    EXPECT_TRUE(victim.ws->closedWithin(3000));
    WsClient again(*b);
    again.send({{"type", "auth"}, {"token", victim.acc.token}});
    again.waitFor("error");
    EXPECT_TRUE(again.closedWithin(3000)) << "the token is gone from the shared database";
}

TEST_F(Cluster, TwoStepCodeIsAcceptedByOneNodeOnly)
{
    startNodes();
    hsrv::cryptoInit();
    auto u = registerUser(*a, "c-totp");
    auto en = post(*a, "/api/2fa/enable", {{"token", u.token}});
    ASSERT_EQ(en.status, 200);
    const std::string b32(en.obj().at("secret").as_string());
    char* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(oath_base32_decode(b32.data(), b32.size(), &out, &len), OATH_OK);
    const std::string raw(out, len);
    free(out);
    const std::int64_t now = secondsClearOfStepEnd();
    ASSERT_EQ(post(*b, "/api/2fa/confirm", {{"token", u.token}, {"code", hsrv::totpCode(raw, now - 30)}}).status, 200)
        << "node B opens the secret node A sealed";
    const std::string code = hsrv::totpCode(raw, now);
    // The same code at both nodes at the same moment: exactly one login.
    int okA = 0, okB = 0;
    std::thread ta([&] { okA = post(*a, "/api/login-totp", {{"username", "c-totp"}, {"code", code}}).status; });
    std::thread tb([&] { okB = post(*b, "/api/login-totp", {{"username", "c-totp"}, {"code", code}}).status; });
    ta.join();
    tb.join();
    EXPECT_EQ((okA == 200) + (okB == 200), 1) << "A answered " << okA << ", B answered " << okB;
    EXPECT_EQ(post(*a, "/api/login-totp", {{"username", "c-totp"}, {"code", code}}).status, 401);
    EXPECT_EQ(post(*b, "/api/login-totp", {{"username", "c-totp"}, {"code", code}}).status, 401);
}

TEST_F(Cluster, NodeWithAnotherSecretKeyRefusesToStart)
{
    startNodes();
    // Same database, but its own secret.key: it could not open the sealed secrets.
    ServerProcess stray({"--database", database, "--bus", bus}, false);
    EXPECT_THROW(stray.start(), std::runtime_error);
}

namespace {

// The attempt counts a cluster keeps in Redis, each with the milliseconds it has left.
std::map<std::string, long long> limitKeys(const std::string& url)
{
    std::string err;
    auto c = hsrv::redisConnect(hsrv::parseRedisUrl(url), 2000, 2000, err);
    if (!c)
        throw std::runtime_error(err);
    std::map<std::string, long long> out;
    auto keys = hsrv::redisRun(c.get(), {"KEYS", "halcyra:lim:*"});
    for (std::size_t i = 0; keys && i < keys->elements; ++i) {
        const std::string k = hsrv::redisReplyString(keys->element[i]);
        auto ttl = hsrv::redisRun(c.get(), {"PTTL", k});
        out[k] = ttl ? ttl->integer : -3;
    }
    return out;
}

}  // namespace

// Guesses sent to both nodes behind a balancer meet one count: at most the limit is checked
// in all, then either node refuses even the right password. The counts expire and name nobody.
// With Redis gone, each node limits on its own and logins go on.
TEST_F(Cluster, AttemptLimitsHoldAcrossNodes)
{
    auto redis = std::make_unique<scratch::Redis>();
    startNodes({}, redis.get());
    constexpr int kLimit = 10;  // failed checks per account, the default
    auto bystander = registerUser(*a, "lim-bystander", "bystander-pw");
    const auto login = [](const ServerProcess& node, const std::string& name, const std::string& pw) {
        return post(node, "/api/login", {{"username", name}, {"password", pw}}).status;
    };
    struct Case {
        const char* what;
        const char* account;
        bool together;  // all at once, else one after another
    } cases[] = {{"one by one, alternating nodes", "lim-serial", false},
                 {"all at once, spread over both nodes", "lim-burst", true}};
    for (const auto& c : cases) {
        registerUser(*b, c.account, "right-password");
        std::map<int, int> statuses;
        std::vector<std::future<int>> burst;
        for (int i = 0; i < 40; ++i) {
            const ServerProcess& node = i % 2 ? *b : *a;
            const std::string pw = "wrong-" + std::to_string(i);
            if (c.together)
                burst.push_back(std::async(std::launch::async, [&, pw] { return login(node, c.account, pw); }));
            else
                ++statuses[login(node, c.account, pw)];
        }
        for (auto& f : burst)
            ++statuses[f.get()];
        if (c.together)
            EXPECT_LE(statuses[401], kLimit) << c.what << ": at most the limit is checked in all";
        else
            EXPECT_EQ(statuses[401], kLimit) << c.what << ": the limit is checked in all, not per node";
        EXPECT_EQ(statuses[401] + statuses[429], 40) << c.what;
        EXPECT_EQ(login(*a, c.account, "right-password"), 429) << c.what << ": node A";
        EXPECT_EQ(login(*b, c.account, "right-password"), 429) << c.what << ": node B";
    }
    EXPECT_EQ(login(*a, bystander.name, "bystander-pw"), 200) << "the address is not locked for others";
    EXPECT_EQ(login(*b, bystander.name, "bystander-pw"), 200);

    const auto keys = limitKeys(redis->url());
    EXPECT_FALSE(keys.empty());
    for (const auto& [key, ttl] : keys) {
        EXPECT_GT(ttl, 0) << key << " never expires";
        for (const char* plain : {"lim-", "127.0.0.1"})
            EXPECT_EQ(key.find(plain), std::string::npos) << key;
    }

    // Redis hung: a login waits for it only as long as the counters' time-out.
    auto victim = registerUser(*a, "lim-after", "right-password");
    redis->freeze(true);
    EXPECT_EQ(login(*a, bystander.name, "bystander-pw"), 200);
    EXPECT_NE(a->log().find("limits local-only"), std::string::npos) << a->log();
    redis->freeze(false);

    // Redis gone: logins still work, and a node's own count still stops guessing.
    redis.reset();
    EXPECT_EQ(login(*b, bystander.name, "bystander-pw"), 200);
    EXPECT_NE(b->log().find("limits local-only"), std::string::npos) << b->log();
    std::map<int, int> statuses;
    for (int i = 0; i < kLimit + 5; ++i)
        ++statuses[login(*a, victim.name, "wrong-" + std::to_string(i))];
    EXPECT_EQ(statuses[401], kLimit);
    EXPECT_EQ(statuses[429], 5);
    EXPECT_EQ(login(*a, victim.name, "right-password"), 429);
}

// One user with links on both nodes: each node gives that user an even share of the budget, so
// a flood sent through both gets about one budget through in all, not one per node. Every
// command is answered (its reply or the refusal), so answers are awaited, not a time.
TEST_F(Cluster, BudgetOfAUserOnTwoNodesIsOneBudget)
{
    startNodes();
    auto watcherA = online(*a, "bud-watcher-a");
    auto watcherB = online(*b, "bud-watcher-b");
    auto onA = online(*a, "bud-flooder");
    auto onANode = [&](const std::vector<std::string>& ids) { return contains(ids, onA.acc.id); };
    ASSERT_FALSE(presenceUntil(*watcherB.ws, onANode, 5000).empty()) << "node B knows node A holds the user";
    auto onB = relogin(*b, onA.acc);
    // Node B tells node A of its new link before anything it publishes later.
    watcherB.ws->send({{"type", "global"}, {"content", "after the second link"}});
    EXPECT_EQ(watcherA.ws->waitFor("global").at("content"), "after the second link");

    constexpr int kEach = 30;
    const json::object history{{"type", "history"}, {"room", json::object{{"type", "global"}, {"id", ""}}}};
    const auto start = Clock::now();
    for (int i = 0; i < kEach; ++i) {
        onA.ws->send(history);
        onB.ws->send(history);
    }
    std::size_t passed = 0;
    for (auto* link : {onA.ws.get(), onB.ws.get()}) {
        for (int answers = 0; answers < kEach;) {
            auto o = link->next(20000);
            ASSERT_TRUE(o) << "answer " << answers;
            if (o->at("type") == "history") {
                ++passed;
                ++answers;
            } else if (o->at("type") == "error") {
                EXPECT_EQ(o->at("error"), "操作太频繁，请稍后再试");
                ++answers;
            }  // other events (presence, the hall) are not answers
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(passed, 19u) << "a burst of about 20 gets through";
    EXPECT_LE(double(passed), 20 + 5 * seconds + 2) << "after " << seconds << " s, on two nodes";
}

// Check slots as two nodes' counters hold them in one Redis: a check that ends frees its slot at
// once; the slots of a node that died mid-check hold against every node for a while, then free
// themselves, so the account is not locked for good.
TEST(SharedCounters, CheckSlotsAreClusterWideAndFreeThemselvesWhenANodeDies)
{
    NEED_REDIS();
    namespace asio = boost::asio;
    using Verdict = hsrv::CheckTicket::Verdict;
    scratch::Redis redis;
    asio::io_context io;
    const auto await = [&io](asio::awaitable<hsrv::CheckTicket> a) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    hsrv::CounterLimits limits;
    limits.accountFailures = 1000;  // only the slots decide here
    limits.checksPerAccount = 2;
    const hsrv::RedisCounterSettings settings{redis.url(), 1500, 3000};
    auto keys = [](int i) {
        return hsrv::CheckKeys{"acct:slots", "addr:10.0.0." + std::to_string(i), "slot-" + std::to_string(i)};
    };
    hsrv::RedisCounters alive(settings, limits, io.get_executor());
    {
        auto dying = std::make_unique<hsrv::RedisCounters>(settings, limits, io.get_executor());
        const auto first = keys(1), second = keys(2);
        const auto t1 = await(dying->beginCheck(first));
        EXPECT_EQ(t1.verdict, Verdict::Go);
        EXPECT_TRUE(t1.shared) << "Redis answered";
        EXPECT_EQ(await(alive.beginCheck(second)).verdict, Verdict::Go);
        const auto third = keys(3);
        EXPECT_EQ(await(alive.beginCheck(third)).verdict, Verdict::TooManyRunning) << "two running, on two nodes";
        // The living node's check ends: its slot is free for the next one at once.
        alive.endCheck(second, {Verdict::Go, true});
        EXPECT_EQ(await(alive.beginCheck(third)).verdict, Verdict::Go);
        alive.endCheck(third, {Verdict::Go, true});
        dying.reset();  // dies with the first check still running
    }
    const auto probe = keys(4);
    const auto t = await(alive.beginCheck(probe));
    EXPECT_EQ(t.verdict, Verdict::Go) << "one slot left beside the dead node's";
    EXPECT_TRUE(t.shared);
    const auto another = keys(5);
    EXPECT_EQ(await(alive.beginCheck(another)).verdict, Verdict::TooManyRunning) << "the dead node's slot holds";
    alive.endCheck(probe, t);
    // The dead node's slot lapses; a slot lasts 3 s here, the bound only a backstop.
    bool freed = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 6; !freed && Clock::now() < deadline; i += 2) {
        // Both slots free: two at once go.
        const auto x = keys(i), y = keys(i + 1);
        const auto tx = await(alive.beginCheck(x));
        const auto ty = await(alive.beginCheck(y));
        freed = tx.verdict == Verdict::Go && ty.verdict == Verdict::Go;
        alive.endCheck(x, tx);
        alive.endCheck(y, ty);
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(freed) << "the dead node's slot never lapsed";
}

TEST_F(Cluster, KilledNodeDropsOutOfPresenceInBoundedTimeAndLosesNothing)
{
    constexpr int kTtlSec = 2;
    startNodes({"--presence-ttl", std::to_string(kTtlSec)});
    auto alice = online(*a, "k-alice");
    auto bob = online(*b, "k-bob");
    auto both
        = [&](const std::vector<std::string>& ids) { return contains(ids, alice.acc.id) && contains(ids, bob.acc.id); };
    ASSERT_FALSE(presenceUntil(*alice.ws, both, 5000).empty());

    // Everything node B acknowledged is in the database.
    std::vector<std::string> acked;
    for (int i = 0; i < 5; ++i) {
        bob.ws->send({{"type", "global"}, {"content", "before the crash " + std::to_string(i)}});
        acked.push_back(s(bob.ws->waitFor("global").at("id")));
    }
    bob.ws->send({{"type", "dm"}, {"to", alice.acc.id}, {"content", "last words"}});
    bob.ws->waitFor("dm");

    b->kill9();
    const auto killedAt = Clock::now();
    auto onlyAlice = [&](const std::vector<std::string>& ids) {
        return contains(ids, alice.acc.id) && !contains(ids, bob.acc.id);
    };
    // The bound: the presence lifetime, one resync, one presence delay, and some slack.
    const int boundMs = kTtlSec * 1000 + 1000;
    ASSERT_FALSE(presenceUntil(*alice.ws, onlyAlice, boundMs + 2000).empty()) << "node B's user never went offline";
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt).count();
    EXPECT_LE(tookMs, boundMs + 500);

    // Bob reconnects through the surviving node and finds it all.
    alice.ws->send({{"type", "dm"}, {"to", bob.acc.id}, {"content", "while you were away"}});
    alice.ws->waitFor("dm");
    auto again = relogin(*a, bob.acc);
    std::vector<std::string> hall;
    for (const auto& m : again.hello.at("globalMsgs").as_array())
        hall.push_back(s(m.at("id")));
    for (const auto& id : acked)
        EXPECT_TRUE(contains(hall, id)) << id;
    std::vector<std::string> dms;
    for (const auto& [key, msgs] : again.hello.at("dmRooms").as_object())
        for (const auto& m : msgs.as_array())
            dms.push_back(s(m.at("content")));
    EXPECT_TRUE(contains(dms, "last words"));
    EXPECT_TRUE(contains(dms, "while you were away"));
}

TEST_F(Cluster, NodesCarryOnAfterRedisRestarts)
{
    scratch::Redis redis;
    startNodes({"--presence-ttl", "2"}, &redis);
    auto alice = online(*a, "r-alice");
    auto bob = online(*b, "r-bob");
    auto both
        = [&](const std::vector<std::string>& ids) { return contains(ids, alice.acc.id) && contains(ids, bob.acc.id); };
    ASSERT_FALSE(presenceUntil(*alice.ws, both, 5000).empty());

    redis.restart();  // subscriptions, presence hashes: all gone
    // Said while the bus was away: it reaches bob in the fresh hello his node sends once it has
    // subscribed again, since whatever was published meanwhile is lost to it.
    alice.ws->send({{"type", "global"}, {"content", "while the bus was away"}});
    EXPECT_EQ(alice.ws->waitFor("global").at("content"), "while the bus was away");
    auto saidMeanwhile = [](const json::object& hello) {
        for (const auto& m : hello.at("globalMsgs").as_array())
            if (m.at("content") == "while the bus was away")
                return true;
        return false;
    };
    EXPECT_TRUE(saidMeanwhile(bob.ws->waitFor("hello", 15000)));
    EXPECT_TRUE(saidMeanwhile(alice.ws->waitFor("hello", 15000))) << "every link of a node gets one";
    EXPECT_NE(b->log().find("resync links=1 reason=resubscribed"), std::string::npos) << b->log();
    // The nodes reconnect, subscribe again and write their presence afresh.
    bool through = false;
    for (int i = 0; i < 40 && !through; ++i) {
        alice.ws->send({{"type", "global"}, {"content", "probe " + std::to_string(i)}});
        alice.ws->waitFor("global");
        through = !bob.ws->collect("global", 250).empty();
    }
    EXPECT_TRUE(through) << "node B never heard node A again";
    auto carol = online(*b, "r-carol");
    auto all3 = [&](const std::vector<std::string>& ids) { return both(ids) && contains(ids, carol.acc.id); };
    EXPECT_FALSE(presenceUntil(*alice.ws, all3, 5000).empty());
    // Bob stays online for alice: node B wrote its presence back, so it does not expire.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    carol.ws.reset();
    auto bobStays = [&](const std::vector<std::string>& ids) { return both(ids) && !contains(ids, carol.acc.id); };
    EXPECT_FALSE(presenceUntil(*alice.ws, bobStays, 5000).empty());
    b.reset();  // before their Redis goes
    a.reset();
}

// The password comes from the environment, as the README advises, never from the URL.
TEST_F(Cluster, BusWithAPassword)
{
    scratch::Redis redis("bus-secret-for-the-test");
    ::setenv("HALCYRA_BUS_PASSWORD", "bus-secret-for-the-test", 1);
    startNodes({}, &redis);
    ::unsetenv("HALCYRA_BUS_PASSWORD");
    auto alice = online(*a, "pw-alice");
    auto bob = online(*b, "pw-bob");
    alice.ws->send({{"type", "global"}, {"content", "through an authenticated bus"}});
    EXPECT_EQ(bob.ws->waitFor("global").at("content"), "through an authenticated bus");
    b.reset();  // before their Redis goes
    a.reset();
}

// A database that stops answering (every PostgreSQL process stopped, connections left open)
// freezes nothing: links stay, presence goes on, whatever needs the database is refused within
// the time-out with the busy text, and all of it works again once the database answers.
TEST_F(Cluster, ADatabaseThatStopsAnsweringFreezesNothing)
{
    scratch::Postgres pg;
    ServerProcess node({"--database", pg.createDatabase(), "--db-timeout", "1"});
    auto alice = online(node, "st-alice");
    auto bob = online(node, "st-bob");
    auto both
        = [&](const std::vector<std::string>& ids) { return contains(ids, alice.acc.id) && contains(ids, bob.acc.id); };
    ASSERT_FALSE(presenceUntil(*alice.ws, both, 5000).empty());
    const std::string busy = "服务器繁忙，请稍后重试";

    pg.freeze(true);
    alice.ws->send({{"type", "global"}, {"content", "into the void"}, {"clientId", "st-1"}});
    auto refused = alice.ws->waitFor("error", 5000);
    EXPECT_EQ(refused.at("error"), busy.c_str());
    EXPECT_EQ(refused.at("clientId"), "st-1");
    bob.ws->send({{"type", "moment-like"}, {"mid", "p-anything"}});
    EXPECT_EQ(bob.ws->waitFor("error", 5000).at("error"), busy.c_str());
    auto login = post(node, "/api/login", {{"username", "st-alice"}, {"password", "secret123"}});
    EXPECT_EQ(login.status, 503);
    EXPECT_EQ(login.obj().at("error"), busy.c_str());
    // A link whose login cannot be checked is told so and closed, to try again on a new one.
    WsClient carol(node);
    carol.send({{"type", "auth"}, {"token", alice.acc.token}});
    EXPECT_EQ(carol.waitFor("error", 5000).at("error"), busy.c_str());
    // Pings and presence need no database.
    alice.ws->sendText("ping");
    bob.ws.reset();
    auto aliceAlone = [&](const std::vector<std::string>& ids) {
        return contains(ids, alice.acc.id) && !contains(ids, bob.acc.id);
    };
    EXPECT_FALSE(presenceUntil(*alice.ws, aliceAlone, 5000).empty());

    pg.freeze(false);
    bool through = false;
    for (int i = 0; i < 20 && !through; ++i) {
        alice.ws->send({{"type", "global"}, {"content", "back again"}, {"clientId", "st-2"}});
        while (auto f = alice.ws->next(3000)) {
            if (f->at("type") == "global" && f->at("content") == "back again") {
                through = true;
                break;
            }
            if (f->at("type") == "error")
                break;  // a call stuck before the database answered again: try once more
        }
    }
    EXPECT_TRUE(through) << "chat never came back";
    WsClient again(node);
    auto hello = again.auth(alice.acc.token);
    EXPECT_EQ(hello.at("self").at("id"), alice.acc.id.c_str()) << "a new link logs in once the database answers";
}
