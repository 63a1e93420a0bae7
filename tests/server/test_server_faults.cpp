// The database or the bus stalls, made with real means: another process holding SQLite's write
// lock, tables of PostgreSQL locked by another connection, Redis stopped with SIGSTOP. Whatever a
// user is told holds: a command refused as busy was not applied, one that was applied reached
// everyone it concerns, and no link is left open without its hello.
#include "scratch_env.h"
#include "server_kit.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

using namespace kit;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBusy = "服务器繁忙，请稍后重试";
constexpr int kTryAgainLater = 1013;  // the close code of a link whose login could not be served in time
// Only a backstop for events that must come: no check here waits it out when the server is right.
constexpr int kBackstopMs = 20000;

// Another process holding SQLite's write lock on a database file (an open BEGIN IMMEDIATE) until
// released. Readers go on under WAL; every writer waits for it.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const std::string& path)
    {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            // Only the two pipe ends stay open here: a link the test closes must close for the server.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != go[0])
                    ::close(fd);
            sqlite3* db = nullptr;
            const char ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
                && sqlite3_busy_timeout(db, 30000) == SQLITE_OK
                && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            (void)!::write(ready[1], &ok, 1);
            char c = 0;
            (void)!::read(go[0], &c, 1);  // returns when the test releases the lock, or ends
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ::_exit(ok ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        m_release = go[1];
        char ok = 0;
        const bool told = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!told || !ok) {
            release();
            throw std::runtime_error("could not take the write lock of " + path);
        }
    }
    ~SqliteWriteLock() { release(); }
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

    // Ends the transaction; returns once the lock is gone with the process.
    void release()
    {
        if (m_release < 0)
            return;
        ::close(m_release);
        m_release = -1;
        int st = 0;
        while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) { }
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

using Pred = std::function<bool(const json::object&)>;

bool is(const json::object& f, const char* type)
{
    return f.contains("type") && f.at("type") == type;
}

std::string field(const json::object& f, const char* key)
{
    return f.contains(key) ? s(f.at(key)) : std::string();
}

// A link and every frame read from it so far, so that one awaited event does not hide another.
struct Seen {
    Account acc;
    std::unique_ptr<WsClient> ws;
    std::vector<json::object> frames;

    // The first frame, read so far or arriving within the backstop, that `want` accepts.
    std::optional<json::object> await(const Pred& want, int timeoutMs = kBackstopMs)
    {
        for (const auto& f : frames)
            if (want(f))
                return f;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            auto f = ws->next(static_cast<int>(left));
            if (!f)
                return std::nullopt;  // closed, or nothing within the time
            frames.push_back(*f);
            if (want(*f))
                return f;
        }
    }
    std::size_t count(const Pred& want) const
    {
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), want));
    }
    // Sends a command that is always answered ("history" of the hall) and reads up to its answer:
    // the link runs its commands in order, so whatever an earlier one did has been sent by then.
    // The answer (kept out of the frames), or nothing when the link ended or stayed silent first.
    std::optional<json::object> marker()
    {
        static int counter = 0;
        const std::string id = "marker-" + std::to_string(++counter);
        ws->send({{"type", "history"}, {"room", {{"type", "global"}, {"id", ""}}}, {"limit", 1}, {"clientId", id}});
        while (auto f = ws->next(kBackstopMs)) {
            // Only the marker's "history" is outstanding; a refusal of it carries its id.
            if (is(*f, "history") || (is(*f, "error") && field(*f, "clientId") == id))
                return f;
            frames.push_back(*f);
        }
        return std::nullopt;
    }
    const json::object& hello() const
    {
        static const json::object none;
        for (const auto& f : frames)
            if (is(f, "hello"))
                return f;
        ADD_FAILURE() << acc.name << " has no hello";
        return none;
    }
};

Seen login(const ServerProcess& server, const Account& acc)
{
    Seen u{acc, std::make_unique<WsClient>(server), {}};
    u.ws->send({{"type", "auth"}, {"token", acc.token}});
    EXPECT_TRUE(u.await([](const json::object& f) { return is(f, "hello"); })) << acc.name << " got no hello";
    return u;
}

json::object hall()
{
    return {{"type", "global"}, {"id", ""}};
}

Pred byClientId(const char* type, const std::string& clientId)
{
    return [type, clientId](const json::object& f) { return is(f, type) && field(f, "clientId") == clientId; };
}

// The contents of the hall's newest messages, as a fresh "history" page shows them.
std::vector<std::string> hallContents(Seen& u)
{
    u.ws->send({{"type", "history"}, {"room", hall()}, {"limit", 100}});
    std::vector<std::string> out;
    // Taken out of the frames: the next page asked for is its own.
    auto page = u.ws->waitFor("history", kBackstopMs);
    if (page.contains("messages"))
        for (const auto& m : page.at("messages").as_array())
            out.push_back(s(m.at("content")));
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Waits until the server's log holds `needle` `times` times: the log line is the event that tells
// where the server is. False when it never does (the caller then only loses the case it set up).
bool logShows(const ServerProcess& server, const std::string& needle, std::size_t times, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (occurrences(server.log(), needle) < times) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// SQLite's write lock held by another process while users write, read and log in: each write is
// either truly refused (busy, tied to its client id, and not in the database after the lock is
// gone) or done in full (everyone concerned hears of it). Reads go on meanwhile, and a login gets
// its hello or is refused and closed so that the client reconnects.
TEST(Faults, SqliteWriteLockHeldByAnotherProcess)
{
    ServerProcess server({"--db-timeout", "1"});
    const auto acc = [&](const char* name) { return registerUser(server, name); };
    auto alice = login(server, acc("f-alice"));
    auto bob = login(server, acc("f-bob"));
    auto owner = login(server, acc("f-owner"));
    auto ownerSecond = login(server, owner.acc);
    auto applicant = login(server, acc("f-applicant"));
    auto reader = login(server, acc("f-reader"));
    auto readerSecond = login(server, reader.acc);
    std::vector<Seen> readers;
    for (int i = 1; i <= 4; ++i)
        readers.push_back(login(server, acc(("f-reader" + std::to_string(i)).c_str())));
    auto pager = login(server, acc("f-pager"));
    const auto lateAcc = acc("f-late");

    ASSERT_EQ(server.admin({"create-group", "f-group", "f-owner"}), 0);
    auto created = owner.await([](const json::object& f) { return is(f, "group-created"); });
    ASSERT_TRUE(created);
    const std::string gid = s(created->at("group").at("id"));
    ASSERT_EQ(server.admin({"set-join-policy", gid, "approve"}), 0);
    applicant.ws->send({{"type", "group-apply"}, {"gid", gid}});
    auto request = owner.await([](const json::object& f) { return is(f, "group-apply-request"); });
    ASSERT_TRUE(request);
    const std::string rid = s(request->at("apply").at("id"));

    std::vector<std::string> before;
    for (int i = 1; i <= 3; ++i) {
        const std::string text = "before the lock " + std::to_string(i);
        bob.ws->send({{"type", "global"}, {"content", text}});
        auto echo = bob.await([&](const json::object& f) { return is(f, "global") && field(f, "content") == text; });
        ASSERT_TRUE(echo);
        before.push_back(s(echo->at("id")));
    }
    const std::string upTo = before.back();

    SqliteWriteLock lock(server.dataDir() + "/halcyra.db");
    // The first write waits on the lock; the others queue behind it.
    const std::vector<std::string> held{"held 1", "held 2", "held 3"};
    const auto say = [&](const std::string& text) {
        alice.ws->send({{"type", "global"}, {"content", text}, {"clientId", "cid " + text}});
    };
    say(held[0]);
    owner.ws->send({{"type", "group-apply-respond"}, {"rid", rid}, {"action", "accept"}, {"clientId", "accept-held"}});
    reader.ws->send({{"type", "read"}, {"room", hall()}, {"upTo", upTo}, {"clientId", "read-held"}});
    say(held[1]);
    say(held[2]);
    for (std::size_t i = 0; i < readers.size(); ++i)
        readers[i].ws->send(
            {{"type", "read"}, {"room", hall()}, {"upTo", upTo}, {"clientId", "read-" + std::to_string(i)}});
    // Reads need no write lock: the fifth user's page comes while all those writes wait.
    pager.ws->send({{"type", "history"}, {"room", hall()}, {"limit", 10}});
    Seen late{lateAcc, std::make_unique<WsClient>(server), {}};
    late.ws->send({{"type", "auth"}, {"token", lateAcc.token}});

    auto page = pager.await([](const json::object& f) { return is(f, "history") || is(f, "error"); });
    ASSERT_TRUE(page);
    EXPECT_TRUE(is(*page, "history")) << "a read waited behind the writes: " << json::serialize(*page);
    if (is(*page, "history")) {
        std::vector<std::string> ids;
        for (const auto& m : page->at("messages").as_array())
            ids.push_back(s(m.at("id")));
        EXPECT_TRUE(contains(ids, upTo));
    }
    auto lateFirst = late.await([](const json::object& f) { return is(f, "hello") || is(f, "error"); });
    ASSERT_TRUE(lateFirst) << "the login while the lock is held got no answer";
    // The lock goes while some writes may still be in flight: each must still end one way or the other.
    ASSERT_TRUE(alice.await([&](const json::object& f) {
        return (is(f, "global") || is(f, "error")) && field(f, "clientId").starts_with("cid held");
    })) << "no write ran into the lock";
    lock.release();

    // Each command's outcome, as its sender was told.
    std::map<std::string, bool> refused;
    for (const auto& text : held) {
        auto o = alice.await([&](const json::object& f) {
            return (is(f, "global") || is(f, "error")) && field(f, "clientId") == "cid " + text;
        });
        ASSERT_TRUE(o) << text << ": neither echoed nor refused";
        refused[text] = is(*o, "error");
        if (refused[text]) {
            EXPECT_EQ(field(*o, "error"), kBusy) << text;
        }
    }
    auto answer = owner.await([&](const json::object& f) {
        return byClientId("error", "accept-held")(f) || (is(f, "group-apply-handled") && field(f, "rid") == rid);
    });
    ASSERT_TRUE(answer) << "the accept was neither done nor refused";
    const bool acceptRefused = is(*answer, "error");
    if (acceptRefused) {
        EXPECT_EQ(field(*answer, "error"), kBusy);
    }
    // A read that moves the mark answers nothing: the next command's answer tells it is over.
    const auto readRefused = [](Seen& u, const std::string& clientId) {
        EXPECT_TRUE(u.marker()) << u.acc.name << ": the link did not answer";
        auto refusal = u.await(byClientId("error", clientId), 0);
        if (refusal) {
            EXPECT_EQ(field(*refusal, "error"), kBusy) << u.acc.name;
        }
        return refusal.has_value();
    };
    const bool readHeldRefused = readRefused(reader, "read-held");
    std::vector<bool> readersRefused;
    for (std::size_t i = 0; i < readers.size(); ++i)
        readersRefused.push_back(readRefused(readers[i], "read-" + std::to_string(i)));
    std::string outcomes;
    for (const auto& text : held)
        outcomes += text + (refused[text] ? ": refused, " : ": done, ");
    outcomes += std::string("accept: ") + (acceptRefused ? "refused" : "done") + ", reads refused:";
    for (bool r : readersRefused)
        outcomes += r ? " yes" : " no";
    outcomes += std::string(", login: ") + (is(*lateFirst, "hello") ? "hello" : "refused");
    std::printf("outcomes while the lock was held: %s\n", outcomes.c_str());

    // A login while the lock was held got its hello, or was refused and closed to come back.
    if (is(*lateFirst, "error")) {
        EXPECT_EQ(field(*lateFirst, "error"), kBusy);
        EXPECT_FALSE(late.marker()) << "refused, yet the link stays open";
        EXPECT_TRUE(late.ws->isClosed());
        EXPECT_EQ(late.ws->closeCode(), kTryAgainLater);
        auto again = login(server, lateAcc);
    } else {
        EXPECT_TRUE(late.marker()) << "the link with its hello stays";
    }

    // A write after the lock: whatever was going to be written before it has been.
    bob.ws->send({{"type", "global"}, {"content", "after the lock"}, {"clientId", "after-lock"}});
    ASSERT_TRUE(bob.await(byClientId("global", "after-lock")));

    // Refused means not done; done means everyone concerned heard of it.
    const auto stored = hallContents(pager);
    for (const auto& text : held)
        EXPECT_EQ(std::count(stored.begin(), stored.end(), text), refused[text] ? 0 : 1)
            << text << (refused[text] ? " was refused, yet stored" : " was echoed");
    auto ownerLater = login(server, owner.acc);
    std::vector<std::string> pending;
    for (const auto& a : ownerLater.hello().at("groupApplyRequests").as_array())
        pending.push_back(s(a.at("id")));
    auto applicantLater = login(server, applicant.acc);
    std::vector<std::string> groups;
    for (const auto& g : applicantLater.hello().at("groups").as_array())
        groups.push_back(s(g.at("id")));
    if (acceptRefused) {
        EXPECT_TRUE(contains(pending, rid)) << "the accept was refused, yet the application is settled";
        EXPECT_FALSE(contains(groups, gid)) << "the accept was refused, yet the applicant is a member";
    } else {
        EXPECT_FALSE(contains(pending, rid));
        EXPECT_TRUE(contains(groups, gid));
        EXPECT_TRUE(applicant.await([&](const json::object& f) { return is(f, "group-apply-accepted"); }));
        EXPECT_TRUE(ownerSecond.await(
            [&](const json::object& f) { return is(f, "group-apply-handled") && field(f, "rid") == rid; }));
    }
    const auto markOf = [&](const Account& a) {
        auto later = login(server, a);
        const auto& marks = later.hello().at("readMarks").as_object();
        return marks.contains("global") ? s(marks.at("global")) : std::string();
    };
    EXPECT_EQ(markOf(reader.acc), readHeldRefused ? "" : upTo) << (readHeldRefused ? "refused, yet moved" : "");
    if (!readHeldRefused) {
        EXPECT_TRUE(readerSecond.await([&](const json::object& f) { return is(f, "read-marks"); }))
            << "the mark moved, the user's other link never heard";
    }
    for (std::size_t i = 0; i < readers.size(); ++i)
        EXPECT_EQ(markOf(readers[i].acc), readersRefused[i] ? "" : upTo) << readers[i].acc.name;

    // Sent again with its client id, a refused message is new: it reaches bob once.
    for (const auto& text : held) {
        if (!refused[text])
            continue;
        alice.ws->send({{"type", "global"}, {"content", text}, {"clientId", "cid " + text}});
        const auto isEcho
            = [&](const json::object& f) { return is(f, "global") && field(f, "clientId") == "cid " + text; };
        EXPECT_TRUE(alice.await(isEcho)) << text << " sent again";
    }
    alice.ws->send({{"type", "global"}, {"content", "last of all"}});
    ASSERT_TRUE(
        bob.await([](const json::object& f) { return is(f, "global") && field(f, "content") == "last of all"; }));
    for (const auto& text : held)
        EXPECT_EQ(bob.count([&](const json::object& f) { return is(f, "global") && field(f, "content") == text; }), 1u)
            << text << (refused[text] ? " (refused, sent again)" : " (echoed at once)");
}

// A table the hello reads, locked by another connection: a login gets its hello, or the busy
// refusal and the link closed with 1013. Never an open link without a hello, and nothing said
// meanwhile reaches the link before its hello.
TEST(Faults, PostgresTableLockedByAnotherConnection)
{
    NEED_POSTGRES();
    const std::string database = scratch::SharedServices::get().postgres()->createDatabase();
    ServerProcess node({"--database", database, "--db-timeout", "1"});
    const auto victim = registerUser(node, "pl-victim");
    auto alice = login(node, registerUser(node, "pl-alice"));
    const std::string authLine = "link auth user=" + victim.id;
    for (const char* table : {"messages", "groups", "friends"}) {
        SCOPED_TRACE(table);
        pqxx::connection holder(database);
        pqxx::work tx(holder);
        tx.exec(std::string("LOCK TABLE ") + table + " IN ACCESS EXCLUSIVE MODE");
        const auto lockedAt = Clock::now();

        Seen link{victim, std::make_unique<WsClient>(node), {}};
        const std::size_t authsBefore = occurrences(node.log(), authLine);
        link.ws->send({{"type", "auth"}, {"token", victim.token}});
        // Said once the token is checked and the hello is being read: in the hello or after it.
        const std::string said = std::string("while ") + table + " is locked";
        const bool midLogin = std::string(table) != "messages" && logShows(node, authLine, authsBefore + 1, 5000);
        if (midLogin)
            alice.ws->send({{"type", "global"}, {"content", said}, {"clientId", said}});
        auto first = link.await([](const json::object& f) { return is(f, "hello") || is(f, "error"); });
        ASSERT_TRUE(first) << "the login got no answer";
        // The lock outlasts the time-out, whenever the login was answered.
        std::this_thread::sleep_until(lockedAt + std::chrono::seconds(3));
        tx.abort();

        for (const auto& f : link.frames) {
            if (is(f, "hello"))
                break;
            EXPECT_FALSE(is(f, "global")) << "an event reached the link before its hello";
        }
        if (is(*first, "hello")) {
            EXPECT_TRUE(link.marker()) << "the link with its hello stays";
        } else {
            EXPECT_EQ(field(*first, "error"), kBusy);
            auto answer = link.marker();
            EXPECT_FALSE(answer) << "refused, yet the link stays open"
                                 << (answer && is(*answer, "history") ? " and logged in without a hello" : "");
            EXPECT_TRUE(link.ws->isClosed());
            EXPECT_EQ(link.ws->closeCode(), kTryAgainLater);
        }
        auto again = login(node, victim);
        EXPECT_TRUE(again.marker());
        if (!midLogin)
            continue;
        // Alice's message: refused and not stored, or stored and with everyone.
        auto outcome = alice.await(
            [&](const json::object& f) { return (is(f, "global") || is(f, "error")) && field(f, "clientId") == said; });
        ASSERT_TRUE(outcome) << "alice's message was neither echoed nor refused";
        const auto inHello = [&](const json::object& hello) {
            if (!hello.contains("globalMsgs"))
                return false;
            const auto& msgs = hello.at("globalMsgs").as_array();
            return std::any_of(msgs.begin(), msgs.end(),
                               [&](const json::value& m) { return s(m.at("content")) == said; });
        };
        if (is(*outcome, "error")) {
            EXPECT_EQ(field(*outcome, "error"), kBusy);
            EXPECT_FALSE(inHello(again.hello())) << "refused, yet stored";
        } else {
            EXPECT_TRUE(inHello(again.hello()));
            if (is(*first, "hello")) {
                EXPECT_TRUE(inHello(link.hello()) || link.count([&](const json::object& f) {
                    return is(f, "global") && field(f, "content") == said;
                }) == 1)
                    << "the link that logged in meanwhile never got it";
            }
        }
    }
}

// Redis stopped between two nodes while users on both talk: once it runs again, every link has
// every message said meanwhile, live (once) or in a fresh hello, or was closed with 1013 and has
// them in the hello of its reconnect. None is left stale, also when the hello that the bus's gap
// calls for cannot be read in time.
TEST(Faults, BusStoppedBetweenTwoNodes)
{
    NEED_POSTGRES();
    NEED_REDIS();
    struct Case {
        const char* what;
        bool restart;  // after the pause Redis is killed and started again, empty: the links must be told afresh
        const char* lockedTable;  // locked while the nodes come back to the bus (the hello reads it)
    } cases[] = {
        {"paused", false, nullptr},
        {"paused, then restarted while the database is slow", true, "groups"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch::Redis redis;
        const std::string database = scratch::SharedServices::get().postgres()->createDatabase();
        const std::vector<std::string> args{"--database", database, "--bus", redis.url(), "--db-timeout", "1"};
        auto a = std::make_unique<ServerProcess>(args);
        auto b = std::make_unique<ServerProcess>(args, false);
        b->shareIdentityOf(*a);
        b->start();
        struct Link {
            const ServerProcess* node;
            Seen u;
            std::set<std::string> had;
            std::map<std::string, int> live;
            int reconnects = 0;
            bool refreshed = false;  // a hello came after the bus was back, or the link was closed for one
        };
        std::vector<Link> links;
        for (const auto& [node, name] : std::vector<std::pair<ServerProcess*, const char*>>{
                 {a.get(), "bp-alice"}, {a.get(), "bp-carol"}, {b.get(), "bp-bob"}, {b.get(), "bp-dave"}})
            links.push_back({node, login(*node, registerUser(*node, name)), {}, {}, 0, false});
        auto& alice = links[0].u;
        auto& dave = links[3].u;
        // The bus carries both ways before it stops.
        for (auto* sender : {&alice, &dave}) {
            const std::string text = "ready from " + sender->acc.name;
            sender->ws->send({{"type", "global"}, {"content", text}});
            for (auto& l : links)
                ASSERT_TRUE(l.u.await([&](const json::object& f) {
                    return is(f, "global") && field(f, "content") == text;
                })) << l.u.acc.name;
        }

        redis.freeze(true);
        std::vector<std::string> said;
        const std::vector<std::pair<Seen*, std::string>> sends{
            {&alice, "paused 1"}, {&dave, "paused 2"}, {&alice, "paused 3"}, {&dave, "paused 4"}};
        for (const auto& [who, text] : sends) {
            who->ws->send({{"type", "global"}, {"content", text}, {"clientId", text}});
            auto echo = who->await(byClientId("global", text));
            EXPECT_TRUE(echo) << text << ": the database answers, only the bus is stopped";
            if (echo)
                said.push_back(text);
        }
        std::unique_ptr<pqxx::connection> holder;
        std::unique_ptr<pqxx::work> lock;
        if (c.lockedTable) {
            holder = std::make_unique<pqxx::connection>(database);
            lock = std::make_unique<pqxx::work>(*holder);
            lock->exec(std::string("LOCK TABLE ") + c.lockedTable + " IN ACCESS EXCLUSIVE MODE");
        }
        if (c.restart) {
            const std::size_t resyncsA = occurrences(a->log(), "bus resync links=");
            const std::size_t resyncsB = occurrences(b->log(), "bus resync links=");
            redis.restart();
            // Each node is back on the bus and has called for its links' hellos; the lock outlasts
            // the time-out of those.
            EXPECT_TRUE(logShows(*a, "bus resync links=", resyncsA + 1, kBackstopMs)) << a->log();
            EXPECT_TRUE(logShows(*b, "bus resync links=", resyncsB + 1, kBackstopMs)) << b->log();
            std::this_thread::sleep_for(std::chrono::seconds(3));
        } else {
            // Long enough that each node gives up waiting on its Redis calls.
            std::this_thread::sleep_for(std::chrono::seconds(7));
            redis.freeze(false);
        }
        if (lock)
            lock->abort();

        // After a restart each node says it called for a fresh hello on its links: they get it.
        const auto hasAll = [&](const Link& l) { return l.had.size() == said.size() && (l.refreshed || !c.restart); };
        const auto take = [&](Link& l, const json::object& f) {
            if (is(f, "global") && contains(said, field(f, "content"))) {
                l.had.insert(field(f, "content"));
                ++l.live[field(f, "content")];
            } else if (is(f, "hello")) {
                for (const auto& m : f.at("globalMsgs").as_array())
                    if (contains(said, s(m.at("content"))))
                        l.had.insert(s(m.at("content")));
            }
        };
        for (auto& l : links)
            for (const auto& f : l.u.frames)
                take(l, f);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kBackstopMs);
        while (Clock::now() < deadline
               && !std::all_of(links.begin(), links.end(), [&](const Link& l) { return hasAll(l); })) {
            for (auto& l : links) {
                if (hasAll(l))
                    continue;
                if (auto f = l.u.ws->next(50)) {
                    l.u.frames.push_back(*f);
                    take(l, *f);
                    l.refreshed = l.refreshed || is(*f, "hello");
                } else if (l.u.ws->isClosed()) {
                    EXPECT_EQ(l.u.ws->closeCode(), kTryAgainLater) << l.u.acc.name;
                    ASSERT_LT(++l.reconnects, 5) << l.u.acc.name << " is closed again and again";
                    l.u = login(*l.node, l.u.acc);
                    l.refreshed = true;
                    for (const auto& f : l.u.frames)
                        take(l, f);
                }
            }
        }
        for (const auto& l : links) {
            std::string missing;
            for (const auto& text : said)
                if (!l.had.contains(text))
                    missing += " \"" + text + "\"";
            EXPECT_TRUE(missing.empty()) << l.u.acc.name << " never got" << missing;
            if (c.restart) {
                EXPECT_TRUE(l.refreshed) << l.u.acc.name << " was left without a fresh hello";
            }
        }
        // Not twice either: by the time a later message arrives, anything sent before it has.
        const std::string last = "after the bus came back";
        alice.ws->send({{"type", "global"}, {"content", last}});
        for (auto& l : links) {
            const std::size_t seenBefore = l.u.frames.size();
            EXPECT_TRUE(l.u.await([&](const json::object& f) {
                return is(f, "global") && field(f, "content") == last;
            })) << l.u.acc.name;
            for (std::size_t i = seenBefore; i < l.u.frames.size(); ++i)
                take(l, l.u.frames[i]);
            for (const auto& [text, n] : l.live)
                EXPECT_LE(n, 1) << l.u.acc.name << " got \"" << text << "\" " << n << " times";
        }
        b.reset();  // before their Redis goes
        a.reset();
    }
}
