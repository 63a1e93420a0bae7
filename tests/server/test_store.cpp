// The store's guarantees, one set of cases run against both back ends: SQLite in a temporary
// folder and PostgreSQL in a throwaway cluster (a fresh database per test). A second instance
// on the same database stands for a second server node.
#include "names.h"
#include "pg_store.h"
#include "scratch_env.h"
#include "sqlite_pool.h"
#include "store.h"
#include "util.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

using namespace hsrv;

namespace {

// SqlitePool: the same file through one writer and reader connections, as a serving node has it.
enum class Backend { Sqlite, SqlitePool, Postgres };

// Fixture for every case below. It owns one open store, a clock that advances by hand, and the
// place of the database: m_dir for both SQLite forms, m_url for PostgreSQL. Beside the store it
// offers two ways in: open() for a further instance on the same data, and raw(), count() and
// plan(), which use connections of their own so that they see what is really in the database.
class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Postgres) {
            NEED_POSTGRES();
            m_url = scratch::SharedServices::get().postgres()->createDatabase();
        } else {
            // mkdtemp writes the final name over the X's, so the template has to be a writable
            // array and not a pointer to a literal. If it fails, ASSERT_TRUE leaves SetUp, m_dir
            // stays empty, and GoogleTest does not run the test body.
            char tmpl[] = "/tmp/halcyra-store-test-XXXXXX";
            ASSERT_TRUE(mkdtemp(tmpl));
            m_dir = tmpl;
        }
        store = open();
    }
    void TearDown() override
    {
        // The store goes first, so that its connections are closed before their files are removed.
        // An empty m_dir means PostgreSQL, or a SetUp that stopped early, and then there is no
        // folder to delete. The error_code form keeps a failed removal from throwing out of the
        // teardown.
        store.reset();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    // Another instance on the same database, as a second node would have.
    std::unique_ptr<Store> open(int pool = 2)
    {
        // Only PostgreSQL uses `pool`. The plain SQLite case breaks out to the return after the
        // switch, so the function returns a store on every path and the switch can still name each
        // enumerator without a default, which lets a compiler point out a new one.
        switch (GetParam()) {
        case Backend::Postgres:
            return openPgStore(m_url, pool);
        case Backend::SqlitePool:
            // 5000 is the long counterpart of the 200 that openImpatient() passes in the same
            // place. With two instances writing at once, as in the race tests, a writer has that
            // long to wait its turn before it fails as busy.
            return openSqlitePool(m_dir + "/halcyra.db", 5000, 2);
        case Backend::Sqlite:
            break;
        }
        return openSqliteStore(m_dir + "/halcyra.db");
    }

    // Creates a user and returns the record as it was sent, not as it was stored. A createdAt of 0
    // stands for the next tick of m_clock, so a test cannot ask for a creation time of 0 through
    // this helper. A refused name is reported with EXPECT, since the ASSERT macros only work in
    // functions returning void.
    UserRec user(const std::string& name, std::int64_t createdAt = 0)
    {
        UserRec u;
        u.id = randomId('u', 12);
        u.username = name;
        u.pwHash = "hash-of-" + name;
        u.createdAt = createdAt ? createdAt : ++m_clock;
        EXPECT_TRUE(store->createUser(u)) << name;
        return u;
    }
    // Stores one message at the next tick, so messages made through here have strictly rising
    // times and list in the order of the calls. `to` is for direct messages and `gid` for groups;
    // hall messages leave both empty. Tests that need equal times, images or a client id fill in a
    // MessageRec themselves.
    MessageRec message(const std::string& kind, const std::string& from, const std::string& content,
                       const std::string& to = {}, const std::string& gid = {})
    {
        MessageRec m;
        m.id = randomId('m', 16);
        m.kind = kind;
        m.fromId = from;
        m.content = content;
        m.toId = to;
        m.gid = gid;
        m.time = ++m_clock;
        store->addMessage(m);
        return m;
    }

    // How the database would run a query: one line per step of its plan.
    std::vector<std::string> plan(const std::string& sql)
    {
        std::vector<std::string> out;
        if (GetParam() == Backend::Postgres) {
            pqxx::connection c(m_url);
            pqxx::nontransaction t(c);
            // ANALYZE comes first so that the planner chooses with statistics on the rows just
            // inserted. Without them its choice would rest on default guesses, and a test that
            // expects a certain index could pass or fail by chance.
            t.exec("ANALYZE");
            for (const auto& r : t.exec("EXPLAIN " + sql))
                out.push_back(r[0].as<std::string>());
            return out;
        }
        sqlite3* db = nullptr;
        // Opened for writing although the query is only explained, because ANALYZE stores its
        // statistics in tables of the database.
        EXPECT_EQ(sqlite3_open_v2((m_dir + "/halcyra.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        // Column 3 of EXPLAIN QUERY PLAN holds the readable text of a step. `st` stays null when
        // the statement did not compile; the check then skips the loop, the plan comes back empty,
        // and the EXPECT above has already reported the reason.
        while (st && sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        // The statement has to be finalized before the close: sqlite3_close refuses to close a
        // connection that still has one, and the handle would stay open on the file.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Statements straight on the database, beside the store: to look at or set up what the
    // store itself never shows.
    void raw(const std::string& sql)
    {
        // Both branches accept several statements separated by semicolons in one string, which the
        // schema tests rely on. No parameters are bound, so callers quote their values inside the
        // text.
        if (GetParam() == Backend::Postgres) {
            pqxx::connection c(m_url);
            pqxx::nontransaction t(c);
            t.exec(sql);
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((m_dir + "/halcyra.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
        // sqlite3_exec allocates the message, so it has to be released with sqlite3_free. After a
        // success `err` is still null, and freeing null does nothing.
        sqlite3_free(err);
        sqlite3_close(db);
    }
    std::int64_t count(const std::string& sql)
    {
        if (GetParam() == Backend::Postgres) {
            pqxx::connection c(m_url);
            pqxx::nontransaction t(c);
            // exec1 throws unless the query gives exactly one row, so the SQL passed here has to
            // be a plain aggregate such as SELECT COUNT(*).
            return t.exec1(sql)[0].as<std::int64_t>();
        }
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((m_dir + "/halcyra.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // -1 is a result no COUNT can give. If the statement does not compile or yields no row, a
        // caller that expects 0 still fails instead of taking the missing answer for an empty
        // table.
        std::int64_t n = -1;
        if (st && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    bool isPostgres() const { return GetParam() == Backend::Postgres; }
    // The same database with short waits: a busy time-out of 200 ms (SQLite), a statement
    // time-out of 1 s (PostgreSQL).
    std::unique_ptr<Store> openImpatient()
    {
        // Mirrors open() with the same three cases, so a new back end has to be added in both. The
        // result is a separate instance; the fixture's own `store` keeps its longer waits.
        switch (GetParam()) {
        case Backend::Postgres:
            return openPgStore(m_url, 2, 1);
        case Backend::SqlitePool:
            return openSqlitePool(m_dir + "/halcyra.db", 200, 2);
        case Backend::Sqlite:
            break;
        }
        return openSqliteStore(m_dir + "/halcyra.db", 200);
    }
    // Holds the write lock on the meta row `key` (PostgreSQL) or the whole file (SQLite) until
    // the returned function is called.
    std::function<void()> holdWriteLock(const std::string& key)
    {
        if (isPostgres()) {
            // std::function needs a callable that can be copied, which a connection and a
            // transaction are not, so the lambda shares them through shared_ptr. Capturing `c` as
            // well keeps the connection alive for as long as the transaction that runs on it.
            auto c = std::make_shared<pqxx::connection>(m_url);
            auto w = std::make_shared<pqxx::work>(*c);
            // FOR UPDATE locks only rows that exist. The key must have been written before this
            // call, otherwise the query succeeds, nothing is locked and the writer under test is
            // not held up.
            w->exec("SELECT value FROM meta WHERE key = " + w->quote(key) + " FOR UPDATE");
            return [c, w] { w->abort(); };
        }
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((m_dir + "/halcyra.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // IMMEDIATE takes the write lock at once. A plain BEGIN would take it only at the first
        // write, and as this connection never writes, nobody would be blocked. Readers can go on
        // beside this lock.
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        // The function has to be called exactly once. It owns the handle: without a call the lock
        // and the connection stay, and a second call would use a handle that is already closed.
        return [db] {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
    }

    std::unique_ptr<Store> store;
    // Milliseconds that move only when a test moves them. Helpers increment before use, so each
    // row gets a time of its own and the order does not depend on how fast the test runs. Rows
    // that should tie are given equal times by hand.
    std::int64_t m_clock = 1'700'000'000'000;

private:
    // Exactly one of the two is filled by a successful SetUp, depending on the back end. The
    // helpers choose by GetParam() and not by which string is empty.
    std::string m_dir, m_url;
};

// Reduces messages to their texts, so that one comparison of vectors checks the number, the order
// and the identity of the rows, and a failure prints something readable.
std::vector<std::string> contents(const std::vector<MessageRec>& v)
{
    std::vector<std::string> out;
    for (const auto& m : v)
        out.push_back(m.content);
    return out;
}

// The same idea for a group's members: the ids are kept in the order the store returned them,
// because the tests check joining order as well as membership.
std::vector<std::string> memberIds(const GroupRec& g)
{
    std::vector<std::string> out;
    for (const auto& m : g.members)
        out.push_back(m.id);
    return out;
}

}  // namespace

TEST_P(StoreTest, UserNamesAreUniqueRegardlessOfCase)
{
    // The cases below run in sequence and build on each other. Renaming \"bob\" to \"Robert\" has
    // to succeed before the last case can show that \"bob\" may be taken again.
    auto alice = user("Alice");
    auto bob = user("bob");
    struct Case {
        const char* what;
        bool expected;
        std::function<bool()> act;
    } cases[] = {
        {"same name", false,
         [&] {
             // The copy gets a fresh id so that the name is the only thing that can clash. With
             // Alice's own id the insert would be refused for the id, and the case would prove
             // nothing about names.
             UserRec u = alice;
             u.id = randomId('u', 12);
             return store->createUser(u);
         }},
        {"other case", false,
         [&] {
             UserRec u = alice;
             u.id = randomId('u', 12);
             u.username = "ALICE";
             return store->createUser(u);
         }},
        {"rename onto another's name", false, [&] { return store->renameUser(bob.id, "alice"); }},
        {"rename to a new case of one's own name", true, [&] { return store->renameUser(alice.id, "alicE"); }},
        {"rename to a free name", true, [&] { return store->renameUser(bob.id, "Robert"); }},
        {"old name is free again", true,
         [&] {
             UserRec u = bob;
             u.id = randomId('u', 12);
             return store->createUser(u);
         }},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.act(), c.expected) << c.what;
    EXPECT_EQ(store->userByName("ALICE")->username, "alicE");
    EXPECT_EQ(store->userByName("robert")->id, bob.id);
    // These are the full-width forms of the letters a, l, i, c, e. They find Alice, whose stored
    // name is \"alicE\" by now, so a lookup compares folded names in which both width and case are
    // gone, while the name as typed is kept for display.
    EXPECT_EQ(store->userByName("\uFF41\uFF4C\uFF49\uFF43\uFF45")->id, alice.id) << "full-width letters";
    UserRec lookalike = bob;
    lookalike.id = randomId('u', 12);
    lookalike.username = "\uFF21lice";
    EXPECT_FALSE(store->createUser(lookalike)) << "\"Ａlice\" is \"alice\"";
    EXPECT_FALSE(store->userByName("nobody"));
    EXPECT_FALSE(store->userById("u-none"));
}

TEST_P(StoreTest, UserFieldsRoundTrip)
{
    // 42 is given explicitly so that the list at the end has a known order: this user lies between
    // the 10 and the 50 of the two added later, and neither insertion order nor names could
    // produce it for the right reason.
    auto a = user("fields", 42);
    store->setPasswordHash(a.id, "$argon2id$new");
    store->setRole(a.id, "admin");
    store->setBanned(a.id, true);
    // Sealed secrets are arbitrary bytes, zero bytes included.
    const std::string sealed("\x00\xff\x10secret\x00", 10);
    // The length 10 counts three escaped bytes, the six letters of \"secret\" and the closing zero
    // byte. Built without a length, the string would end at its first byte and be empty, and the
    // round trip would test nothing.
    store->setTotpPending(a.id, sealed);
    auto u = store->userById(a.id);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username, "fields");
    EXPECT_EQ(u->pwHash, "$argon2id$new");
    EXPECT_EQ(u->role, "admin");
    EXPECT_TRUE(u->banned);
    EXPECT_EQ(u->createdAt, 42);
    EXPECT_EQ(u->totpPending, sealed);
    EXPECT_FALSE(u->totpEnabled);
    // -1 means that no step has been accepted yet. It lies below every real step, so even step 0
    // counts as new, which the race test below depends on.
    EXPECT_EQ(u->totpLastStep, -1);
    store->setBanned(a.id, false);
    EXPECT_FALSE(store->userById(a.id)->banned);

    user("later", 50);
    user("earlier", 10);
    std::vector<std::string> names;
    for (const auto& x : store->listUsers())
        names.push_back(x.username);
    EXPECT_EQ(names, (std::vector<std::string>{"earlier", "fields", "later"}));
}

TEST_P(StoreTest, TotpStepsOnlyMoveForward)
{
    // A step is accepted only if it is greater than the last accepted one, whichever call brings
    // it. Enabling, logging in and disabling share one counter, so the code that confirmed the
    // enabling at step 100 cannot also log in. The cases run in order, each starting from the step
    // the one before left behind.
    auto a = user("totp");
    const std::string sealed("sealed\x01\x00", 8);
    struct Case {
        const char* what;
        std::function<bool()> act;
        bool accepted;
        std::int64_t lastStepAfter;
    } cases[] = {
        {"enable at step 100", [&] { return store->setTotp(a.id, sealed, true, 100); }, true, 100},
        {"enable again at the same step", [&] { return store->setTotp(a.id, sealed, true, 100); }, false, 100},
        {"login with the confirming step", [&] { return store->setTotpLastStep(a.id, 100); }, false, 100},
        {"login one step later", [&] { return store->setTotpLastStep(a.id, 101); }, true, 101},
        {"replay of that login", [&] { return store->setTotpLastStep(a.id, 101); }, false, 101},
        {"an earlier step", [&] { return store->setTotpLastStep(a.id, 99); }, false, 101},
        {"disable with a used step", [&] { return store->setTotp(a.id, "", false, 101); }, false, 101},
        {"disable with a fresh step", [&] { return store->setTotp(a.id, "", false, 102); }, true, 102},
    };
    // The action and the check of the stored step are separate statements, so the read comes after
    // the write. Checking lastStepAfter on refusals too shows that a refused call does not move
    // the counter, backwards or forwards.
    for (auto& c : cases) {
        EXPECT_EQ(c.act(), c.accepted) << c.what;
        EXPECT_EQ(store->userById(a.id)->totpLastStep, c.lastStepAfter) << c.what;
    }
    auto u = store->userById(a.id);
    EXPECT_FALSE(u->totpEnabled);
    EXPECT_TRUE(u->totpPending.empty());
    // Disabling does not reset the counter: it stands at 102 from the last case, so enabling again
    // takes 103. A lower step would be refused even though the feature is off.
    EXPECT_TRUE(store->setTotp(a.id, sealed, true, 103));
    EXPECT_EQ(store->userById(a.id)->totpSecret, sealed);
    EXPECT_TRUE(store->userById(a.id)->totpEnabled);
}

// Two nodes receive the same code at the same moment: exactly one login may win each step.
TEST_P(StoreTest, ConcurrentNodesAcceptEachStepOnce)
{
    auto a = user("race");
    // A second instance with connections of its own, so that only the database can decide between
    // the two. A lock held inside one Store object would not help here.
    auto nodeB = open();
    constexpr int kSteps = 40;
    std::atomic<int> wins[kSteps] = {};
    std::barrier sync(2);
    auto node = [&](Store* s) {
        for (int step = 0; step < kSteps; ++step) {
            // Both threads wait for each other before every step, so their calls for the same step
            // really meet. Without the barrier one thread could run through all the steps alone
            // and the test would pass without any race.
            sync.arrive_and_wait();
            if (s->setTotpLastStep(a.id, step))
                ++wins[step];
        }
    };
    std::thread t1(node, store.get()), t2(node, nodeB.get());
    t1.join();
    t2.join();
    // 0 wins would mean that both nodes were refused a fresh step, 2 that one code logged in
    // twice. The counters are atomic because both threads may add to the same one, and they are
    // read after both joins.
    for (int step = 0; step < kSteps; ++step)
        EXPECT_EQ(wins[step].load(), 1) << "step " << step;
}

TEST_P(StoreTest, Tokens)
{
    auto a = user("tok-a");
    auto b = user("tok-b");
    store->addToken("h1", a.id, 1000);
    store->addToken("h2", a.id, 5000);
    store->addToken("h3", b.id, 5000);
    // The expiry time itself is already too late: a token with expiry 1000 is good at 999 and
    // refused at 1000.
    EXPECT_EQ(store->userForToken("h1", 999), a.id);
    EXPECT_FALSE(store->userForToken("h1", 1000)) << "expired";
    EXPECT_FALSE(store->userForToken("nope", 0));
    store->revokeUserTokens(a.id, "h2");
    // Asked at time 0, long before the expiry, so a miss can only come from the revocation. The
    // later lookups use 0 for the same reason.
    EXPECT_FALSE(store->userForToken("h1", 0));
    EXPECT_EQ(store->userForToken("h2", 0), a.id) << "the excepted token stays";
    store->revokeToken("h2");
    EXPECT_FALSE(store->userForToken("h2", 0));
    store->revokeUserTokens(b.id);
    EXPECT_FALSE(store->userForToken("h3", 0));
}

TEST_P(StoreTest, HallAndDirectMessages)
{
    auto a = user("msg-a");
    auto b = user("msg-b");
    auto c = user("msg-c");
    // Seven hall messages in all: five here, then \"pics\" and the one with images. A limit of 3
    // therefore has to drop the four oldest and still return the rest with the oldest first.
    for (int i = 0; i < 5; ++i)
        message("global", a.id, "hall " + std::to_string(i));
    message("global", b.id, "pics");
    MessageRec pic;
    pic.id = randomId('m', 16);
    pic.kind = "global";
    pic.fromId = b.id;
    pic.content = "with images";
    pic.images = {"/uploads/a.png", "/uploads/b.jpg"};
    pic.time = ++m_clock;
    store->addMessage(pic);

    EXPECT_EQ(contents(store->hallMessages(3)), (std::vector<std::string>{"hall 4", "pics", "with images"}))
        << "the newest, oldest first";
    auto got = store->message(pic.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->images, pic.images);
    EXPECT_EQ(got->fromName, "msg-b");
    EXPECT_EQ(got->fromRole, "user");
    EXPECT_EQ(got->time, pic.time);

    // The sender's current name is read back, not the one at sending time.
    store->renameUser(b.id, "msg-b2");
    EXPECT_EQ(store->message(pic.id)->fromName, "msg-b2");

    // From a's side this makes two conversations: five messages with b and one with c. The last
    // message, from b to c, is the newest of all but does not involve a, so it must not appear in
    // a's rooms or count towards their order.
    for (int i = 0; i < 4; ++i)
        message("dm", a.id, "ab " + std::to_string(i), b.id);
    message("dm", b.id, "ba", a.id);
    message("dm", c.id, "ca", a.id);
    message("dm", b.id, "bc", c.id);
    auto rooms = store->dmRooms(a.id, 10, 3);
    ASSERT_EQ(rooms.size(), 2u);
    // Three of the five messages with b survive the limit per room, and both directions share one
    // room, so \"ba\" follows \"ab 3\". Indexing `rooms` would insert an empty entry for a missing
    // key, which is why its size is checked first.
    EXPECT_EQ(contents(rooms[dmKey(a.id, b.id)]), (std::vector<std::string>{"ab 2", "ab 3", "ba"}));
    EXPECT_EQ(contents(rooms[dmKey(a.id, c.id)]), (std::vector<std::string>{"ca"}));
    EXPECT_EQ(rooms[dmKey(a.id, c.id)][0].toId, a.id);
    EXPECT_EQ(store->dmRooms(c.id, 10, 10).size(), 2u);
    auto latest = store->dmRooms(a.id, 1, 10);
    ASSERT_EQ(latest.size(), 1u) << "only the most recently active conversation";
    // The conversation with c wins because \"ca\" was sent after \"ba\". The limit counts
    // conversations by their newest message, not by how many they hold.
    EXPECT_EQ(latest.begin()->first, dmKey(a.id, c.id));

    auto one = message("global", a.id, "to recall");
    store->deleteMessage(one.id, ++m_clock);
    EXPECT_FALSE(store->message(one.id));
    store->clearHall(++m_clock);
    EXPECT_TRUE(store->hallMessages(100).empty());
    EXPECT_EQ(store->dmRooms(a.id, 100, 100).size(), 2u) << "clearing the hall leaves conversations";
}

// A recall is remembered with its message's room and place, so a client resuming from a point
// learns which of the copies it may hold went; a hall clear is one such recall up to its newest
// message; old ones are forgotten; a dissolved group's go with it.
TEST_P(StoreTest, RecallsAreRememberedForResuming)
{
    EXPECT_EQ(store->recallsKeptSince(), 0) << "a new database: nothing was recalled unremembered";
    auto a = user("recall-a");
    auto b = user("recall-b");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "recalls";
    g.owner = a.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {a.id, b.id});
    auto h1 = message("global", a.id, "h1");
    auto h2 = message("global", b.id, "h2");
    auto h3 = message("global", a.id, "h3");
    auto d1 = message("dm", a.id, "d1", b.id);
    auto g1 = message("group", b.id, "g1", "", g.id);
    // The three recalls get the times recalledAt, recalledAt + 1 and recalledAt + 2 in the hall,
    // the direct conversation and the group. The purge further down counts on this spacing to
    // separate them.
    const std::int64_t recalledAt = ++m_clock;
    store->deleteMessage(h2.id, recalledAt);
    store->deleteMessage(d1.id, recalledAt + 1);
    store->deleteMessage(g1.id, recalledAt + 2);
    EXPECT_FALSE(store->message(h2.id)) << "deleted in the same step";

    // A question has two bounds. `since` is a lower bound on when the recall happened; upToTime
    // and upToId are the newest message the client holds. h2 lies before h3 and is reported to a
    // client that got as far as h3, but not to one that stopped at h1, which never had it. With
    // `since` at recalledAt + 1 the same recall is too old to be told again.
    struct Ask {
        const char* what;
        std::string kind, room;
        std::int64_t since, upToTime;
        std::string upToId;
        std::vector<std::string> ids;
    } asks[] = {
        {"held by the client", "global", "", 0, h3.time, h3.id, {h2.id}},
        {"newer than the point: never held", "global", "", 0, h1.time, h1.id, {}},
        {"recalled before `since`", "global", "", recalledAt + 1, h3.time, h3.id, {}},
        {"a direct conversation", "dm", dmKey(b.id, a.id), 0, d1.time, d1.id, {d1.id}},
        {"a group", "group", g.id, recalledAt, g1.time, g1.id, {g1.id}},
    };
    for (const auto& q : asks) {
        std::vector<std::string> got;
        for (const auto& r : store->recallsSince(q.kind, q.room, q.since, q.upToTime, q.upToId, 10))
            got.push_back(r.msgId);
        EXPECT_EQ(got, q.ids) << q.what;
    }
    // Besides the id, a recall keeps two times: when the message was sent and when it was
    // withdrawn. The first places it against what the client holds, the second against `since`.
    const auto h2Recall = store->recallsSince("global", "", 0, h3.time, h3.id, 10);
    ASSERT_EQ(h2Recall.size(), 1u);
    EXPECT_EQ(h2Recall[0].msgTime, h2.time);
    EXPECT_EQ(h2Recall[0].recalledAt, recalledAt);

    // Cleared at a time before its newest message (a node's times may run ahead of the clock).
    const std::int64_t clearedAt = h3.time - 10;
    store->clearHall(clearedAt);
    auto clears = store->recallsSince("global", "", clearedAt, h3.time, h3.id, 10);
    ASSERT_EQ(clears.size(), 2u) << "h2's recall, then the clear";
    // The entries come in order of recall time. h2 was recalled three ticks after h3 was sent, the
    // clear is dated before that, so the clear stands first although it was made later. Its empty
    // msgId tells it from the recall of a single message.
    EXPECT_EQ(clears[0].msgId, "") << "a clear names no message";
    EXPECT_EQ(clears[0].msgTime, h3.time) << "cleared up to the newest message";
    EXPECT_EQ(clears[1].msgId, h2.id);

    // Messages after a point, by (time, id), ties included.
    auto t1 = message("group", a.id, "t1", "", g.id);
    // t2 has the time of t1 and an id that extends it by one character, so it sorts directly after
    // t1. If the store compared times alone, asking for what follows t1 would lose t2.
    auto t2 = t1;
    t2.id = t1.id + "z";  // after t1 in id order
    t2.content = "t2, same millisecond";
    store->addMessage(t2);
    auto t3 = message("group", a.id, "t3", "", g.id);
    EXPECT_EQ(contents(store->roomAfter("group", g.id, t1.time, t1.id, 10)),
              (std::vector<std::string>{"t2, same millisecond", "t3"}));
    // The point (0, \"\") lies before every message, so this reads from the start of the room, and
    // the limit keeps the two oldest, not the two newest. g1 is missing because it was recalled
    // above.
    EXPECT_EQ(contents(store->roomAfter("group", g.id, 0, "", 2)),
              (std::vector<std::string>{"t1", "t2, same millisecond"}));
    EXPECT_TRUE(store->roomAfter("group", g.id, t3.time, t3.id, 10).empty());
    EXPECT_EQ(store->dmRoomKeys(a.id, 10), std::vector<std::string>{}) << "its only direct message was recalled";

    // The bound is exclusive. h2's recall at recalledAt and the earlier clear go; the direct
    // recall at exactly recalledAt + 1 and the group's at recalledAt + 2 stay. Deleting the group
    // then removes its recall, which leaves the single row counted at the end.
    EXPECT_EQ(store->purgeRecalls(recalledAt + 1), 2) << "the hall's recall and clear, made before";
    EXPECT_TRUE(store->recallsSince("global", "", 0, h3.time, h3.id, 10).empty());
    store->deleteGroup(g.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM recalls WHERE kind = 'group'"), 0) << "a dissolved group's go";
    EXPECT_EQ(count("SELECT COUNT(*) FROM recalls"), 1) << "the conversation's stays";
}

// A database upgraded with accounts in it remembers recalls from the upgrade on only: a resume
// point from before cannot be vouched for.
TEST_P(StoreTest, RecallsAreRememberedFromTheUpgradeOn)
{
    // An account has to exist, because it makes the database one with a past. In a new, empty one
    // recallsKeptSince() is 0, as the test before this checks.
    user("upgrade-a");
    // Closed before the schema is changed underneath, so that no open instance works on the
    // altered tables and the next open() has to look at the version again.
    store.reset();
    // Takes the database back to before schema step 8: its table, its meta entry and the record
    // that it ran. PostgreSQL keeps one row per applied version, SQLite a single number, so one
    // deletes a row and the other sets 7. If the version stayed, opening would skip the step and
    // the table would be missing.
    raw(isPostgres() ? "DROP TABLE recalls; DELETE FROM meta WHERE key = 'recalls_since'; "
                       "DELETE FROM halcyra_schema WHERE version = 8"
                     : "DROP TABLE recalls; DELETE FROM meta WHERE key = 'recalls_since'; PRAGMA user_version = 7");
    // Taken after the rollback of the schema and before the opening, so the stored moment has to
    // lie between this and the time of the check. This test uses the real clock because the store
    // stamps the upgrade itself.
    const std::int64_t before = nowMs();
    store = open();
    EXPECT_GE(store->recallsKeptSince(), before);
    EXPECT_LE(store->recallsKeptSince(), nowMs());
    auto again = open();
    EXPECT_EQ(again->recallsKeptSince(), store->recallsKeptSince()) << "noted once";
}

// What a resuming hello reads is a range of an index each: a room after a point, and a room's
// recalls since a time.
TEST_P(StoreTest, ResumeReadsUseIndexRanges)
{
    auto a = user("rindex-a");
    std::vector<MessageRec> batch;
    // One message in ten goes to the hall and the other 9,000 spread over the rooms g-0 to g-6.
    // The table has to be large, since for a small one a planner may rightly prefer to read it
    // whole.
    for (int i = 0; i < 10'000; ++i) {
        MessageRec m;
        m.id = randomId('m', 16);
        m.kind = i % 10 ? "group" : "global";
        m.gid = m.kind == "group" ? "g-" + std::to_string(i % 7) : "";
        m.fromId = a.id;
        m.content = "x";
        m.time = ++m_clock;
        batch.push_back(std::move(m));
    }
    store->addMessages(batch);
    // Every one of them recalled as well, each a while after it was sent (rows written directly:
    // ten thousand recalls one by one would only wait on the disk).
    raw("INSERT INTO recalls(kind, room, msg_id, msg_time, recalled_at) "
        "SELECT kind, room, id, time, time + 100 FROM messages");
    // A point in the middle of the table, so that neither half is small enough to hide a full
    // read. Only its time and id matter: 5002 % 7 is 4, so the message itself belongs to g-4,
    // while the queries ask about g-3.
    const auto& mid = batch[5002];
    const std::string point = "(" + std::to_string(mid.time) + ", '" + mid.id + "')";
    // The plans are made for the text written here and not for calls to the store, so these
    // statements have to be kept in step with the ones the store runs. A recall is dated 100 after
    // its message, so the second query's two bounds enclose at most 101 messages over all rooms.
    const struct {
        const char* index;
        std::string sql;
    } queries[] = {
        {"messages_room_time",
         "SELECT m.id FROM messages m LEFT JOIN users u ON u.id = m.from_id "
         "WHERE m.kind = 'group' AND m.room = 'g-3' AND (m.time, m.id) > "
             + point + " ORDER BY m.time, m.id LIMIT 201"},
        {"recalls_room",
         "SELECT msg_id, msg_time, recalled_at FROM recalls WHERE kind = 'group' AND room = 'g-3' "
         "AND recalled_at >= "
             + std::to_string(mid.time) + " AND (msg_id = '' OR (msg_time, msg_id) <= " + point
             + ") ORDER BY recalled_at, msg_id LIMIT 201"},
    };
    for (const auto& q : queries) {
        std::string all;
        for (const auto& line : plan(q.sql))
            all += line + "\n";
        // The first check wants the index named in the plan. The other two look for the words of a
        // full read, \"Seq Scan on\" in PostgreSQL and \"SCAN recalls\" in SQLite; both run on
        // every back end, and each can only fail on the one that uses its words.
        EXPECT_NE(all.find(q.index), std::string::npos) << all;
        EXPECT_EQ(all.find("Seq Scan on"), std::string::npos) << all;
        EXPECT_EQ(all.find("SCAN recalls"), std::string::npos) << all;
    }
}

// A sender's client id finds its newest message sent since a time; other senders' are theirs.
TEST_P(StoreTest, MessagesByClientId)
{
    auto a = user("cid-a");
    auto b = user("cid-b");
    MessageRec m;
    m.id = randomId('m', 16);
    m.kind = "dm";
    m.fromId = a.id;
    m.toId = b.id;
    m.content = "once";
    m.clientId = "temp_7";
    m.time = ++m_clock;
    store->addMessage(m);
    // The start of the window is included: asked from m.time the message is found, from m.time + 1
    // it is not.
    auto found = store->messageByClientId(a.id, "temp_7", m.time);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, m.id);
    EXPECT_EQ(found->clientId, "temp_7");
    EXPECT_EQ(found->toId, b.id);
    EXPECT_EQ(store->message(m.id)->clientId, "temp_7");
    EXPECT_EQ(store->dmRooms(b.id, 10, 10)[dmKey(a.id, b.id)].at(0).clientId, "temp_7");
    EXPECT_FALSE(store->messageByClientId(a.id, "temp_7", m.time + 1)) << "older than the window";
    EXPECT_FALSE(store->messageByClientId(b.id, "temp_7", 0)) << "another sender";
    EXPECT_FALSE(store->messageByClientId(a.id, "temp_8", 0));
    EXPECT_TRUE(message("global", a.id, "no id").clientId.empty());
    // The message stored one line above has an empty client id and the same sender, so a plain
    // comparison would find it. An empty id has to be treated as absent, or all messages without
    // one would count as repeats of each other.
    EXPECT_FALSE(store->messageByClientId(a.id, "", 0)) << "no id is no match";
}

// A batch commits whole or not at all: one failing row (an id already taken) leaves none of it.
// A client id its sender already stored, or repeated inside the batch, is not stored again; its
// slot holds the earlier message.
TEST_P(StoreTest, MessageBatchesAreAllOrNone)
{
    auto a = user("batch-a");
    auto b = user("batch-b");
    auto taken = message("global", a.id, "already there");
    // Only builds a message and stores nothing. The recipient follows from the sender, so
    // everything drafted lies in the one conversation between a and b, whichever of them writes.
    auto draft = [&](const std::string& from, const std::string& content, const std::string& clientId = {}) {
        MessageRec m;
        m.id = randomId('m', 16);
        m.kind = "dm";
        m.fromId = from;
        m.toId = from == a.id ? b.id : a.id;
        m.content = content;
        m.clientId = clientId;
        m.time = ++m_clock;
        return m;
    };
    auto clash = draft(a.id, "clash");
    clash.id = taken.id;
    // The clash stands in the middle on purpose: a good row before it shows that finished work is
    // undone, a good row after it that the batch does not carry on. The check for no rooms works
    // because neither user has a direct message yet.
    EXPECT_ANY_THROW(store->addMessages({draft(a.id, "first"), clash, draft(b.id, "third")}));
    EXPECT_TRUE(store->dmRooms(a.id, 10, 10).empty()) << "nothing of the failed batch";
    EXPECT_EQ(contents(store->hallMessages(10)), (std::vector<std::string>{"already there"}));

    auto once = draft(a.id, "once", "c-1");
    auto stored = store->addMessages({once});
    ASSERT_EQ(stored.size(), 1u);
    // The result has one slot per message given, in the same order. An empty slot means that the
    // message itself was stored; a filled one holds the earlier message that stands in its place.
    EXPECT_FALSE(stored[0]);
    auto fresh = draft(a.id, "new", "c-2");
    // Slot 0 repeats c-1 from the batch before, slot 1 is new, slot 2 repeats c-2 from slot 1, and
    // slot 3 uses c-1 for another sender. So two of the four are stored. Braced lists are
    // evaluated from left to right, which makes the draft times rise in the order written.
    auto batch = store->addMessages(
        {draft(a.id, "repeat", "c-1"), fresh, draft(a.id, "new again", "c-2"), draft(b.id, "b's own", "c-1")});
    ASSERT_EQ(batch.size(), 4u);
    ASSERT_TRUE(batch[0]);
    EXPECT_EQ(batch[0]->id, once.id) << "stored before";
    EXPECT_FALSE(batch[1]);
    ASSERT_TRUE(batch[2]);
    EXPECT_EQ(batch[2]->id, fresh.id) << "earlier in the same batch";
    EXPECT_FALSE(batch[3]) << "another sender's id is its own";
    EXPECT_EQ(contents(store->dmRooms(a.id, 10, 10)[dmKey(a.id, b.id)]),
              (std::vector<std::string>{"once", "new", "b's own"}));
}

// Like contents(), but by id. The paging tests need it because ids are also the second sort key,
// so they can compute the expected order from their own records.
std::vector<std::string> messageIds(const std::vector<MessageRec>& v)
{
    std::vector<std::string> out;
    for (const auto& m : v)
        out.push_back(m.id);
    return out;
}

// Pages of a room continue exactly where the one before ended, also across messages sharing a
// millisecond, in the order the hello lists a room; other rooms never show in them.
TEST_P(StoreTest, RoomPagesWalkBackWithoutGapsOrRepeats)
{
    auto a = user("page-a");
    auto b = user("page-b");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "page-group";
    g.owner = a.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {a.id, b.id});
    std::vector<MessageRec> batch, inGroup, inDm;
    // Of the 60 messages, 12 are direct (every fifth), 7 go to the hall (multiples of seven that
    // are not also multiples of five) and 41 to the group. With i / 3 as the offset, messages 0, 1
    // and 2 share a time, then 3, 4 and 5, so pages of seven are bound to end inside a tie.
    for (int i = 0; i < 60; ++i) {
        MessageRec m;
        m.id = randomId('m', 16);
        m.fromId = i % 2 ? a.id : b.id;
        m.content = "page " + std::to_string(i);
        m.time = m_clock + i / 3;  // three to a millisecond
        if (i % 5 == 0) {
            m.kind = "dm";
            m.toId = m.fromId == a.id ? b.id : a.id;
            inDm.push_back(m);
        } else if (i % 7 == 0) {
            m.kind = "global";
        } else {
            m.kind = "group";
            m.gid = g.id;
            inGroup.push_back(m);
        }
        batch.push_back(m);
    }
    store->addMessages(batch);
    // Ids are random, so messages that share a millisecond do not lie in the order they were made.
    // The expected lists have to be sorted by the store's own rule before anything is compared.
    const auto byTimeThenId
        = [](const MessageRec& x, const MessageRec& y) { return std::tie(x.time, x.id) < std::tie(y.time, y.id); };
    std::sort(inGroup.begin(), inGroup.end(), byTimeThenId);
    std::sort(inDm.begin(), inDm.end(), byTimeThenId);
    EXPECT_EQ(messageIds(store->groupMessages(g.id, 100)), messageIds(inGroup)) << "the hello's order";
    EXPECT_EQ(messageIds(store->roomPage("group", g.id, 0, "", 100)), messageIds(inGroup));

    std::vector<std::string> got;
    // Time 0 with an empty id asks for the newest page. After that, the oldest message of a page
    // becomes the exclusive bound for the next one.
    std::int64_t beforeTime = 0;
    std::string beforeId;
    // 41 messages in pages of seven give five full pages and one of six, and the seventh request
    // comes back empty and ends the loop. The limit of 20 only keeps a store that never returns an
    // empty page from looping for ever.
    for (int i = 0; i < 20; ++i) {
        auto page = store->roomPage("group", g.id, beforeTime, beforeId, 7);
        ASSERT_LE(page.size(), 7u);
        if (page.empty())
            break;
        auto ids = messageIds(page);
        // Each page is listed oldest first while the walk goes back in time, so a page goes in
        // front of what was collected. A gap or a repeat between pages then shows up as a
        // difference from the sorted list.
        got.insert(got.begin(), ids.begin(), ids.end());
        beforeTime = page.front().time;
        beforeId = page.front().id;
    }
    EXPECT_EQ(got, messageIds(inGroup));
    // The two requests name the users in opposite order and still have to continue the same
    // conversation, because dmKey gives one key for both directions. The newest 4 and the 8 before
    // them make up all 12.
    auto newest = store->roomPage("dm", dmKey(b.id, a.id), 0, "", 4);
    EXPECT_EQ(messageIds(newest), messageIds({inDm.end() - 4, inDm.end()}));
    auto older = store->roomPage("dm", dmKey(a.id, b.id), newest.front().time, newest.front().id, 100);
    EXPECT_EQ(messageIds(older), messageIds({inDm.begin(), inDm.end() - 4}));
    EXPECT_EQ(store->roomPage("global", "", 0, "", 100).size(), batch.size() - inGroup.size() - inDm.size());
}

// A page deep into a big room is a range of an index, never a scan or a sort of the room.
TEST_P(StoreTest, RoomPagesUseAnIndexRange)
{
    auto a = user("index-a");
    std::vector<MessageRec> batch;
    for (int i = 0; i < 10'000; ++i) {
        MessageRec m;
        m.id = randomId('m', 16);
        m.kind = i % 10 ? "group" : "global";
        m.gid = m.kind == "group" ? "g-big" : "";
        m.fromId = a.id;
        m.content = "x";
        m.time = ++m_clock;
        batch.push_back(std::move(m));
    }
    store->addMessages(batch);
    // 5001 % 10 is 1, so this is a group message in the middle of g-big. That room holds 9,000 of
    // the 10,000 rows, so an index that merely finds the room would still leave most of the table
    // to be read and sorted.
    const auto& mid = batch[5001];
    const std::string sql = "SELECT m.id FROM messages m LEFT JOIN users u ON u.id = m.from_id "
                            "WHERE m.kind = 'group' AND m.room = 'g-big' AND (m.time, m.id) < ("
        + std::to_string(mid.time) + ", '" + mid.id + "') ORDER BY m.time DESC, m.id DESC LIMIT 51";
    std::string all;
    for (const auto& line : plan(sql))
        all += line + "\n";
    // The index has to deliver the rows already in order. \"TEMP B-TREE\" is how SQLite reports a
    // separate sorting step and \"Sort\" how PostgreSQL does. With either in the plan, the whole
    // older part of the room would be read to return 51 rows.
    EXPECT_NE(all.find("messages_room_time"), std::string::npos) << all;
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
    EXPECT_EQ(all.find("Sort"), std::string::npos) << all;
    EXPECT_EQ(all.find("Seq Scan on messages"), std::string::npos) << all;
}

// One row per user and room, moved only forward in (time, id) order, by whichever node.
TEST_P(StoreTest, ReadMarksOnlyMoveForward)
{
    auto a = user("mark-a");
    auto b = user("mark-b");
    const std::string dm = "dm:" + b.id;
    // The steps build on one another. After (100, m-b), a mark at 99 loses despite its larger id,
    // at 100 only a larger id moves it, and at 101 even the smaller id m-a wins, since time is
    // compared first. The same mark again reports no move.
    struct Step {
        const char* what;
        std::string room, id;
        std::int64_t time;
        bool moves;
    } steps[] = {
        {"the first", "global", "m-b", 100, true},
        {"an older one", "global", "m-z", 99, false},
        {"the same", "global", "m-b", 100, false},
        {"same time, smaller id", "global", "m-a", 100, false},
        {"same time, larger id", "global", "m-c", 100, true},
        {"a newer one", "global", "m-a", 101, true},
        {"another room", dm, "m-x", 50, true},
    };
    auto other = open();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& st = steps[i];
        // Even steps go to one instance and odd steps to the other, so each has to judge by the
        // mark the other one wrote. A node that remembered marks in its own memory would fail
        // here.
        auto& node = i % 2 ? *other : *store;
        EXPECT_EQ(node.raiseReadMark(a.id, {st.room, st.id, st.time}), st.moves) << st.what;
    }
    auto marks = store->readMarks(a.id);
    ASSERT_EQ(marks.size(), 2u) << "one row per room";
    std::map<std::string, std::pair<std::string, std::int64_t>> byRoom;
    for (const auto& m : marks)
        byRoom[m.room] = {m.msgId, m.time};
    EXPECT_EQ(byRoom["global"], std::make_pair(std::string("m-a"), std::int64_t{101}));
    EXPECT_EQ(byRoom[dm], std::make_pair(std::string("m-x"), std::int64_t{50}));
    EXPECT_TRUE(store->readMarks(b.id).empty()) << "marks are per user";
}

TEST_P(StoreTest, GroupsMembersAndSearch)
{
    auto owner = user("g-owner");
    auto m1 = user("g-m1");
    auto m2 = user("g-m2");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "Rock_100%";
    g.owner = owner.id;
    g.createdAt = ++m_clock;
    // The owner is listed twice on purpose. The duplicate must neither fail the creation nor move
    // the owner from first place.
    store->createGroup(g, {owner.id, m1.id, owner.id});
    GroupRec other;
    other.id = randomId('g', 12);
    other.name = "Rockets";
    other.owner = m1.id;
    other.createdAt = ++m_clock;
    store->createGroup(other, {m1.id});

    auto got = store->group(g.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "Rock_100%");
    EXPECT_EQ(got->ownerName, "g-owner");
    EXPECT_EQ(got->joinPolicy, "auto");
    EXPECT_EQ(memberIds(*got), (std::vector<std::string>{owner.id, m1.id})) << "joining order, no duplicates";
    EXPECT_EQ(got->members[1].name, "g-m1");

    // m1 is a member already and must be passed over without an error, keeping the earlier place;
    // only m2 is added, at the end.
    store->addMembers(g.id, {m2.id, m1.id});
    EXPECT_EQ(memberIds(*store->group(g.id)), (std::vector<std::string>{owner.id, m1.id, m2.id}));
    EXPECT_EQ(store->groupIdsOf(m1.id), (std::vector<std::string>{g.id, other.id}));
    store->removeMember(g.id, m1.id);
    EXPECT_EQ(memberIds(*store->group(g.id)), (std::vector<std::string>{owner.id, m2.id}));
    store->renameGroup(g.id, "Rock_100%!");
    store->setJoinPolicy(g.id, "approve");
    EXPECT_EQ(store->group(g.id)->joinPolicy, "approve");

    // Each keyword also shows what must not match. As a LIKE pattern, \"_\" and \"%\" alone would
    // find both groups, so getting only the first one proves that they are taken literally. A
    // group's full id finds it too, although its name does not contain the id.
    struct Search {
        std::string keyword;
        std::vector<std::string> names;
    } searches[] = {
        {"rock", {"Rock_100%!", "Rockets"}},
        {"_", {"Rock_100%!"}},  // a literal underscore, not "any character"
        {"%", {"Rock_100%!"}},  // a literal percent sign
        {"k_1", {"Rock_100%!"}},
        {other.id, {"Rockets"}},  // by id
        {"nothing", {}},
    };
    for (const auto& s : searches) {
        std::vector<std::string> names;
        for (const auto& r : store->searchGroups(s.keyword, 50))
            names.push_back(r.name);
        EXPECT_EQ(names, s.names) << s.keyword;
    }
    // \"Rock_\" read as a pattern would match \"Rockets\" as well. The count of 2 is the owner and
    // m2, as m1 was removed before.
    auto found = store->searchGroups("Rock_", 50);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].memberCount, 2);
    EXPECT_EQ(found[0].ownerName, "g-owner");
    EXPECT_EQ(store->searchGroups("rock", 1).size(), 1u);

    auto all = store->listGroups();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, g.id);
    EXPECT_EQ(memberIds(all[0]), (std::vector<std::string>{owner.id, m2.id}));
    EXPECT_EQ(memberIds(all[1]), (std::vector<std::string>{m1.id}));

    message("group", owner.id, "g1", "", g.id);
    message("group", m2.id, "g2", "", g.id);
    // The second group and its message are there as a control: after the first group is deleted
    // they still have to be found, so the deletion must go by group and not by kind.
    message("group", m1.id, "other", "", other.id);
    EXPECT_EQ(contents(store->groupMessages(g.id, 10)), (std::vector<std::string>{"g1", "g2"}));
    ApplyRec a{randomId('a', 16), g.id, m1.id, "pending", ++m_clock, {}, {}, {}};
    store->addApply(a);

    store->deleteGroup(g.id);
    EXPECT_FALSE(store->group(g.id));
    EXPECT_TRUE(store->groupMessages(g.id, 10).empty());
    EXPECT_FALSE(store->apply(a.id));
    EXPECT_TRUE(store->groupIdsOf(m2.id).empty());
    EXPECT_EQ(contents(store->groupMessages(other.id, 10)), (std::vector<std::string>{"other"}));
}

TEST_P(StoreTest, JoinApplications)
{
    auto owner = user("ap-owner");
    auto x = user("ap-x");
    auto y = user("ap-y");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "apply-group";
    g.owner = owner.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {owner.id});
    ApplyRec ax{randomId('a', 16), g.id, x.id, "pending", ++m_clock, {}, {}, {}};
    ApplyRec ay{randomId('a', 16), g.id, y.id, "pending", ++m_clock, {}, {}, {}};
    EXPECT_TRUE(store->addApply(ax));
    EXPECT_TRUE(store->addApply(ay));
    // Has a new id, so it is refused for the pair of group and user and not for the key. The
    // refusal comes back as false, not as an exception, because a repeated application is an
    // ordinary event.
    EXPECT_FALSE(store->addApply({randomId('a', 16), g.id, y.id, "pending", ++m_clock, {}, {}, {}}))
        << "one pending application per user and group, however many links ask at once";
    auto got = store->apply(ax.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->groupName, "apply-group");
    EXPECT_EQ(got->fromName, "ap-x");
    EXPECT_EQ(store->pendingApply(g.id, y.id)->id, ay.id);
    EXPECT_FALSE(store->pendingApply(g.id, owner.id));
    EXPECT_EQ(store->pendingAppliesForOwner(owner.id).size(), 2u);
    EXPECT_TRUE(store->pendingAppliesForOwner(x.id).empty());
    EXPECT_TRUE(store->setApplyStatus(ax.id, "accepted"));
    // open() gives a temporary second instance that lives only for this statement. It has to find
    // the status in the database and refuse, and the check after it shows that the first answer
    // was not overwritten.
    EXPECT_FALSE(open()->setApplyStatus(ax.id, "rejected")) << "answered once, whichever node comes second";
    EXPECT_EQ(store->apply(ax.id)->status, "accepted");
    EXPECT_FALSE(store->pendingApply(g.id, x.id));
    auto pending = store->pendingApplies();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, ay.id);
}

// Accepting settles the application and adds the member in one transaction with the group's
// size checked inside it: two nodes accepting two applicants for the last seat at once fill it
// once; the other applicant stays pending, the group never passes its cap.
TEST_P(StoreTest, AcceptsRaceForTheLastSeatOnce)
{
    auto owner = user("seat-owner");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "seat-group";
    g.owner = owner.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {owner.id});
    constexpr int kRounds = 10;
    auto nodeB = open();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<ApplyRec> applies;
        for (const char* who : {"a", "b"}) {
            auto u = user("seat-" + std::string(who) + std::to_string(round));
            applies.push_back({randomId('a', 16), g.id, u.id, "pending", ++m_clock, {}, {}, {}});
            ASSERT_TRUE(store->addApply(applies.back()));
        }
        // In round 0 the group has only its owner and the cap is 2, so one seat is free. Each
        // round fills one and raises the cap by one, so there is again a single seat for two
        // applicants; round 9 ends with 11 members.
        const std::int64_t cap = round + 2;  // the owner and one seat per round so far, plus one
        std::barrier sync(2);
        Store::JoinOutcome outcomes[2];
        auto accept = [&](Store* s, int i) {
            sync.arrive_and_wait();
            // Each thread writes an element of its own, and the results are read only after both
            // joins, so the array needs no lock.
            outcomes[i] = s->acceptApply(applies[i].id, cap);
        };
        std::thread t1(accept, store.get(), 0), t2(accept, nodeB.get(), 1);
        t1.join();
        t2.join();
        const int joined = (outcomes[0] == Store::JoinOutcome::Joined) + (outcomes[1] == Store::JoinOutcome::Joined);
        // 2 would mean that both nodes counted the members before either had added one, 0 that
        // they blocked each other out of a free seat.
        EXPECT_EQ(joined, 1) << "round " << round;
        EXPECT_EQ(static_cast<std::int64_t>(store->group(g.id)->members.size()), cap) << "round " << round;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(store->apply(applies[i].id)->status,
                      outcomes[i] == Store::JoinOutcome::Joined ? "accepted" : "pending")
                << "round " << round << ": a full group leaves the application to be answered";
    }
    // The applicant is refused first and then accepted with a cap of 1000, so a full group cannot
    // be the reason for the outcome. An id that does not exist gives the same answer as one
    // already settled.
    const ApplyRec settled{randomId('a', 16), g.id, user("seat-late").id, "pending", ++m_clock, {}, {}, {}};
    ASSERT_TRUE(store->addApply(settled));
    ASSERT_TRUE(store->setApplyStatus(settled.id, "rejected"));
    EXPECT_EQ(store->acceptApply(settled.id, 1000), Store::JoinOutcome::NotPending);
    EXPECT_EQ(store->acceptApply("a-none", 1000), Store::JoinOutcome::NotPending);
}

TEST_P(StoreTest, FriendRequestsAndFriends)
{
    auto a = user("fr-a");
    auto b = user("fr-b");
    auto c = user("fr-c");
    FriendRequestRec ab{randomId('r', 16), a.id, b.id, "pending", ++m_clock, {}, {}};
    FriendRequestRec ba{randomId('r', 16), b.id, a.id, "pending", ++m_clock, {}, {}};
    FriendRequestRec cb{randomId('r', 16), c.id, b.id, "pending", ++m_clock, {}, {}};
    // Requests in both directions between a and b may be pending together, since a pair is counted
    // by who asks whom. That is why ab and ba both succeed, while the second request from c to b
    // is refused.
    for (const auto& r : {ab, ba, cb})
        EXPECT_TRUE(store->addFriendRequest(r));
    EXPECT_FALSE(store->addFriendRequest({randomId('r', 16), c.id, b.id, "pending", ++m_clock, {}, {}}))
        << "one pending request per pair";
    EXPECT_EQ(store->friendRequest(ab.id)->fromName, "fr-a");
    EXPECT_EQ(store->pendingRequestBetween(a.id, b.id)->id, ab.id);
    EXPECT_FALSE(store->pendingRequestBetween(a.id, c.id));
    EXPECT_EQ(store->pendingRequestsTo(b.id).size(), 2u);

    // Accepting one request settles the pair: the friendship holds both ways, and the request in
    // the other direction becomes accepted with it. Otherwise ba would stay in a's list and ask
    // for something that already exists.
    EXPECT_TRUE(store->acceptFriendRequest(ab.id));
    EXPECT_TRUE(store->areFriends(a.id, b.id));
    EXPECT_TRUE(store->areFriends(b.id, a.id));
    EXPECT_EQ(store->friendRequest(ba.id)->status, "accepted") << "the request the other way is settled too";
    EXPECT_FALSE(store->acceptFriendRequest(ab.id)) << "a repeat changes nothing";
    EXPECT_FALSE(store->acceptFriendRequest(ba.id)) << "settled by the other";
    EXPECT_TRUE(store->setFriendRequestStatus(cb.id, "rejected"));
    EXPECT_FALSE(store->acceptFriendRequest(cb.id)) << "rejected stays rejected";
    EXPECT_FALSE(store->areFriends(b.id, c.id));
    EXPECT_TRUE(store->pendingRequestsTo(b.id).empty());

    // A rejection does not bar a later request: cb is no longer pending, so the same pair may ask
    // again under a new id. Accepting it makes c the second friend of b, after a.
    FriendRequestRec cb2{randomId('r', 16), c.id, b.id, "pending", ++m_clock, {}, {}};
    store->addFriendRequest(cb2);
    store->acceptFriendRequest(cb2.id);
    auto friends = store->friendsOf(b.id);
    ASSERT_EQ(friends.size(), 2u);
    EXPECT_EQ(friends[0].id, a.id) << "in the order they became friends";
    EXPECT_EQ(friends[1].username, "fr-c");
}

TEST_P(StoreTest, MomentsLikesAndComments)
{
    auto a = user("mo-a");
    auto b = user("mo-b");
    std::vector<MomentRec> posted;
    for (int i = 0; i < 4; ++i) {
        MomentRec m;
        m.id = randomId('p', 16);
        m.author = i % 2 ? b.id : a.id;
        m.text = "post " + std::to_string(i);
        m.images = i == 0 ? std::vector<std::string>{"/uploads/x.png"} : std::vector<std::string>{};
        m.time = ++m_clock;
        store->addMoment(m);
        posted.push_back(m);
    }
    EXPECT_TRUE(store->toggleLike(posted[0].id, b.id));
    EXPECT_FALSE(store->toggleLike("p-none", b.id)) << "no such moment";
    store->toggleLike(posted[0].id, a.id);
    store->toggleLike(posted[1].id, a.id);
    // Toggled twice, this like is gone again, which the feed shows: its third entry is post 1,
    // with no likes left. Post 0 keeps two, listed in the order they were given, b before a.
    store->toggleLike(posted[1].id, a.id);  // unliked again
    store->addComment(posted[0].id, {randomId('c', 16), b.id, "first", ++m_clock, {}});
    store->addComment(posted[0].id, {randomId('c', 16), a.id, "second", ++m_clock, {}});
    store->addComment(posted[3].id, {randomId('c', 16), a.id, "on three", ++m_clock, {}});

    auto feed = store->feed(3);
    // A limit of 3 over four posts leaves out post 0, the oldest, which is why that one is read by
    // its id further down.
    ASSERT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed[0].text, "post 3") << "newest first";
    EXPECT_EQ(feed[2].text, "post 1");
    EXPECT_TRUE(feed[2].likes.empty());
    ASSERT_EQ(feed[0].comments.size(), 1u);
    EXPECT_EQ(feed[0].comments[0].authorName, "mo-a");

    auto first = store->moment(posted[0].id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->images, posted[0].images);
    EXPECT_EQ(first->authorName, "mo-a");
    EXPECT_EQ(first->likes, (std::vector<std::string>{b.id, a.id}));
    ASSERT_EQ(first->comments.size(), 2u);
    EXPECT_EQ(first->comments[0].text, "first");
    EXPECT_EQ(first->comments[1].author, a.id);

    store->deleteMoment(posted[0].id);
    EXPECT_FALSE(store->moment(posted[0].id));
    EXPECT_EQ(store->feed(10).size(), 3u);
    // A new post with the old likes' user does not inherit them.
    store->toggleLike(posted[2].id, b.id);
    EXPECT_EQ(store->moment(posted[2].id)->likes, (std::vector<std::string>{b.id}));
}

TEST_P(StoreTest, RowsMustReferToExistingParents)
{
    auto a = user("fk-a");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "fk-group";
    g.owner = a.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {a.id});
    struct Case {
        const char* what;
        // The action returns nothing, so the results of the store calls are dropped. Only a throw
        // counts as a refusal here, and a false would fail the case.
        std::function<void()> act;
    } cases[] = {
        {"a token of no user", [&] { store->addToken("fk-h", "u-none", 1); }},
        {"a message from no user", [&] { message("global", "u-none", "x"); }},
        {"a group owned by no user",
         [&] {
             // A copy of a valid group with a new id, so that the owner is the only thing wrong
             // with it. Each of the other rows is likewise valid apart from the one reference.
             GroupRec o = g;
             o.id = randomId('g', 12);
             o.owner = "u-none";
             store->createGroup(o, {});
         }},
        {"a member of no group", [&] { store->addMembers("g-none", {a.id}); }},
        {"a member who is no user", [&] { store->addMembers(g.id, {"u-none"}); }},
        {"an application to no group",
         [&] {
             store->addApply({randomId('a', 16), "g-none", a.id, "pending", ++m_clock, {}, {}, {}});
         }},
        {"a friend request to no user",
         [&] {
             store->addFriendRequest({randomId('r', 16), a.id, "u-none", "pending", ++m_clock, {}, {}});
         }},
        {"a comment on no moment",
         [&] {
             store->addComment("p-none", {randomId('c', 16), a.id, "x", ++m_clock, {}});
         }},
    };
    for (auto& c : cases)
        EXPECT_ANY_THROW(c.act()) << c.what;
    EXPECT_EQ(store->group(g.id)->members.size(), 1u) << "a refused write leaves nothing behind";
    EXPECT_TRUE(store->hallMessages(10).empty());
}

TEST_P(StoreTest, SettingsAndThePeakOnlineOnlyRise)
{
    EXPECT_FALSE(store->meta("hall_name"));
    store->setMeta("hall_name", "大厅");
    store->setMeta("hall_name", "大厅 2");
    EXPECT_EQ(store->meta("hall_name"), "大厅 2");
    struct Case {
        // The call returns what is stored afterwards, not what was offered: 5 after 7 gives 7. The
        // step from 7 to 12 matters because meta values are texts, and as text \"12\" sorts before
        // \"7\", so the comparison has to be numeric.
        std::int64_t offered, stored;
    } cases[] = {{3, 3}, {7, 7}, {5, 7}, {7, 7}, {12, 12}};
    for (const auto& c : cases)
        EXPECT_EQ(store->raiseMeta("max_online", c.offered), c.stored) << c.offered;
    EXPECT_EQ(store->meta("max_online"), "12");
}

// Every write is committed when the call returns: a second instance (another node, or the
// same node after a restart) sees it at once.
TEST_P(StoreTest, WritesAreVisibleToAnotherInstanceAtOnce)
{
    auto a = user("durable");
    // Opened before any of the writes, so it cannot owe what it finds to having just been opened.
    // The reopened instance at the end covers the other case, a restart.
    auto other = open();
    auto hall = message("global", a.id, "kept");
    store->setMeta("announcement", "hello");
    EXPECT_EQ(other->userByName("durable")->id, a.id);
    EXPECT_EQ(other->message(hall.id)->content, "kept");
    EXPECT_EQ(other->meta("announcement"), "hello");
    store.reset();
    auto reopened = open();
    EXPECT_EQ(contents(reopened->hallMessages(10)), (std::vector<std::string>{"kept"}));
}

// The hello's conversations cut each room at its perRoom newest in (time, id) order, also when
// the cut falls among messages sharing a millisecond, and keep rooms shorter than that whole.
TEST_P(StoreTest, DirectRoomsCutAtTheNewestInTimeThenIdOrder)
{
    auto a = user("cut-a");
    auto b = user("cut-b");
    auto c = user("cut-c");
    std::vector<MessageRec> batch, ab;
    for (int i = 0; i < 9; ++i) {
        MessageRec m;
        m.id = randomId('m', 16);
        m.kind = "dm";
        m.fromId = i % 2 ? a.id : b.id;
        m.toId = i % 2 ? b.id : a.id;
        m.content = "ab " + std::to_string(i);
        // The first three lie at 0, 1 and 2 and the other six all at 10. Limits of 1 and 4 cut
        // inside the tie, 6 cuts at its edge, 7 takes one older message along, and 50 is more than
        // the 9 there are.
        m.time = m_clock + (i < 3 ? i : 10);  // the six newest share a millisecond
        batch.push_back(m);
        ab.push_back(m);
    }
    MessageRec ca;
    ca.id = randomId('m', 16);
    ca.kind = "dm";
    ca.fromId = c.id;
    ca.toId = a.id;
    ca.content = "ca";
    ca.time = m_clock + 20;
    batch.push_back(ca);
    store->addMessages(batch);
    std::sort(ab.begin(), ab.end(),
              [](const MessageRec& x, const MessageRec& y) { return std::tie(x.time, x.id) < std::tie(y.time, y.id); });
    for (int perRoom : {1, 4, 6, 7, 50}) {
        auto rooms = store->dmRooms(a.id, 10, perRoom);
        // The smaller of the limit and the room's length, so that the iterator below never steps
        // back past the beginning: for 50 it keeps all 9.
        const auto keep = std::min<std::size_t>(ab.size(), static_cast<std::size_t>(perRoom));
        EXPECT_EQ(messageIds(rooms[dmKey(a.id, b.id)]),
                  messageIds({ab.end() - static_cast<std::ptrdiff_t>(keep), ab.end()}))
            << perRoom;
        // The conversation with c has a single, newer message and is checked for every limit, to
        // show that each room is cut by itself and not from a total shared between them.
        EXPECT_EQ(messageIds(rooms[dmKey(a.id, c.id)]), std::vector<std::string>{ca.id}) << perRoom;
    }
}

// A write that cannot get its lock in time fails as busy, reads go on meanwhile, and the same
// store writes again once the lock is free.
TEST_P(StoreTest, ALockedDatabaseIsBusyNotStuck)
{
    // The row has to exist before it is locked, since the PostgreSQL lock is taken on the row. Its
    // value also gives the read below something to find.
    store->setMeta("busy-key", "1");
    auto impatient = openImpatient();
    auto release = holdWriteLock("busy-key");
    // The waits of the impatient instance are short so that this ends quickly; the usual store
    // would wait far longer for the same lock. The test asks for StoreBusy in particular, so
    // callers can tell a lock from other failures.
    EXPECT_THROW(impatient->setMeta("busy-key", "2"), StoreBusy);
    EXPECT_EQ(impatient->meta("busy-key"), "1") << "reads are not held up by the lock";
    release();
    // The same instance that just failed has to write again, so the failed attempt must not leave
    // an open transaction or a lost connection behind.
    impatient->setMeta("busy-key", "3");
    EXPECT_EQ(store->meta("busy-key"), "3");
}

// Group names match by their folded key on every engine: case beyond ASCII, width forms and
// "ß"/"ss" find the same groups, wildcards stay literal, and ties list by id.
TEST_P(StoreTest, GroupSearchFoldsCaseAlikeOnEveryEngine)
{
    auto owner = user("fold-owner");
    // One time for all five groups, so that creation time cannot settle their order and only the
    // ids remain.
    const std::int64_t sameTime = ++m_clock;
    std::map<std::string, std::string> idOf;
    for (const char* name : {"Ärger im Büro", "Große Straße", "\uFF21\uFF22\uFF23 Club", "ΩMEGA", "Ölfeld_1"}) {
        GroupRec g;
        g.id = randomId('g', 12);
        g.name = name;
        g.owner = owner.id;
        g.createdAt = sameTime;  // the order below comes from the ids alone
        store->createGroup(g, {owner.id});
        idOf[name] = g.id;
    }
    struct Search {
        std::string keyword;
        std::vector<std::string> names;
    } searches[] = {
        {"ärger", {"Ärger im Büro"}},
        {"ÄRGER IM", {"Ärger im Büro"}},
        {"büro", {"Ärger im Büro"}},
        {"STRASSE", {"Große Straße"}},
        {"straße", {"Große Straße"}},
        {"abc", {"\uFF21\uFF22\uFF23 Club"}},
        {"\uFF41\uFF42\uFF43 club", {"\uFF21\uFF22\uFF23 Club"}},
        {"ωmega", {"ΩMEGA"}},
        {"öLFELD_", {"Ölfeld_1"}},
        {"ölfeld%", {}},
        {"r", {}},  // filled in below: every name with an r, in id order
    };
    // The ids are random, so the expected order for \"r\" is not known before the run. The names
    // whose folded key holds an r are \"Ärger im Büro\" and \"Große Straße\"; at least two are
    // needed, or there would be no order to check.
    std::vector<std::string> withR;
    for (const auto& [name, id] : idOf)
        if (nameKey(name).find('r') != std::string::npos)
            withR.push_back(id);
    std::sort(withR.begin(), withR.end());
    ASSERT_GE(withR.size(), 2u);
    for (const auto& s : searches) {
        std::vector<std::string> got;
        // For \"r\" the comparison is by id, in the order computed above, and for every other
        // keyword by name. The empty list in the table's last row is never compared.
        for (const auto& r : store->searchGroups(s.keyword, 50))
            got.push_back(s.keyword == "r" ? r.id : r.name);
        EXPECT_EQ(got, s.keyword == "r" ? withR : s.names) << s.keyword;
    }
    store->renameGroup(idOf["ΩMEGA"], "Alpha");
    EXPECT_TRUE(store->searchGroups("omega", 50).empty()) << "a renamed group is found by its new name only";
    EXPECT_EQ(store->searchGroups("ALPHA", 50).size(), 1u);
}

// Rows made at the same moment list in id order on every engine.
TEST_P(StoreTest, TiesListInIdOrder)
{
    std::vector<std::string> userIds, groupIds, applyIds, requestIds;
    for (int i = 0; i < 5; ++i)
        userIds.push_back(user("tie-" + std::to_string(i), 77).id);
    // A copy, taken before the sorting below. Afterwards userIds[0] is the smallest id, which may
    // belong to another user, and the queries about the owner would ask for the wrong one.
    auto owner = userIds[0];
    for (int i = 0; i < 4; ++i) {
        GroupRec g;
        g.id = randomId('g', 12);
        g.name = "tie group";
        g.owner = owner;
        g.createdAt = 88;
        store->createGroup(g, {owner});
        groupIds.push_back(g.id);
    }
    for (int i = 1; i < 5; ++i) {
        ApplyRec a{randomId('a', 16), groupIds[0], userIds[static_cast<std::size_t>(i)], "pending", 99, {}, {}, {}};
        ASSERT_TRUE(store->addApply(a));
        applyIds.push_back(a.id);
        FriendRequestRec r{randomId('r', 16), userIds[static_cast<std::size_t>(i)], owner, "pending", 99, {}, {}};
        ASSERT_TRUE(store->addFriendRequest(r));
        requestIds.push_back(r.id);
    }
    // The list holds pointers, so the vectors themselves are sorted and not copies of them. Until
    // here they lie in insertion order, which random ids are unlikely to share with id order.
    for (auto* v : {&userIds, &groupIds, &applyIds, &requestIds})
        std::sort(v->begin(), v->end());
    auto ids = [](const auto& records) {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(store->listUsers()), userIds);
    EXPECT_EQ(ids(store->listGroups()), groupIds);
    EXPECT_EQ(ids(store->searchGroups("tie", 50)), groupIds);
    EXPECT_EQ(ids(store->pendingApplies()), applyIds);
    EXPECT_EQ(ids(store->pendingAppliesForOwner(owner)), applyIds);
    EXPECT_EQ(ids(store->pendingRequestsTo(owner)), requestIds);
}

// Deleting a group or a moment leaves nothing that still refers to it, on every engine.
TEST_P(StoreTest, DeletesLeaveNoOrphans)
{
    auto a = user("orph-a");
    auto b = user("orph-b");
    GroupRec g;
    g.id = randomId('g', 12);
    g.name = "doomed";
    g.owner = a.id;
    g.createdAt = ++m_clock;
    store->createGroup(g, {a.id, b.id});
    auto said = message("group", b.id, "in the group", "", g.id);
    store->addApply({randomId('a', 16), g.id, user("orph-c").id, "pending", ++m_clock, {}, {}, {}});
    store->raiseReadMark(b.id, {"group:" + g.id, said.id, said.time});
    // A mark for another room, to show that the deletion removes only the marks of the deleted
    // group. It is the one still counted at the end.
    store->raiseReadMark(b.id, {"global", "m-kept", 1});
    MomentRec m;
    m.id = randomId('p', 16);
    m.author = a.id;
    m.text = "doomed too";
    m.time = ++m_clock;
    store->addMoment(m);
    store->toggleLike(m.id, b.id);
    store->addComment(m.id, {randomId('c', 16), b.id, "c", ++m_clock, {}});

    store->deleteGroup(g.id);
    store->deleteMoment(m.id);
    // Counted in the tables themselves, because a row whose parent is gone need not show through
    // the store's own calls. The message query looks at both gid and room, so a row that kept
    // either of them would be found.
    struct Left {
        const char* what;
        std::string sql;
    } left[] = {
        {"members", "SELECT COUNT(*) FROM group_members WHERE gid = '" + g.id + "'"},
        {"messages", "SELECT COUNT(*) FROM messages WHERE gid = '" + g.id + "' OR room = '" + g.id + "'"},
        {"applications", "SELECT COUNT(*) FROM group_applies WHERE gid = '" + g.id + "'"},
        {"read marks", "SELECT COUNT(*) FROM read_marks WHERE room = 'group:" + g.id + "'"},
        {"likes", "SELECT COUNT(*) FROM moment_likes WHERE mid = '" + m.id + "'"},
        {"comments", "SELECT COUNT(*) FROM moment_comments WHERE mid = '" + m.id + "'"},
    };
    for (const auto& l : left)
        EXPECT_EQ(count(l.sql), 0) << l.what;
    EXPECT_EQ(store->readMarks(b.id).size(), 1u) << "other rooms' marks stay";
    EXPECT_EQ(store->groupIdsOf(b.id).size(), 0u);
}

// A database from before group names had a folded key: the key is filled when it opens, and
// search finds the old groups as it finds new ones.
TEST_P(StoreTest, OlderSchemaGetsGroupKeysOnOpening)
{
    auto owner = user("old-owner");
    store.reset();
    // Nor the steps after it.
    raw(isPostgres() ? "ALTER TABLE groups DROP COLUMN name_key; DROP TABLE recalls; DELETE FROM halcyra_schema WHERE "
                       "version >= 7"
                     : "ALTER TABLE groups DROP COLUMN name_key; DROP TABLE recalls; PRAGMA user_version = 6");
    // Written as an old server would have left it, without the folded key, whose column does not
    // exist at this point. Filling it is left to the opening below; without that the search for
    // \"STRASSE\" could not find \"Straße Alt\".
    raw("INSERT INTO groups(id, name, owner, avatar, join_policy, created_at) VALUES('g-old', 'Straße Alt', '"
        + owner.id + "', '', 'auto', 1)");
    raw("INSERT INTO group_members(gid, user_id) VALUES('g-old', '" + owner.id + "')");
    store = open();
    auto found = store->searchGroups("STRASSE", 10);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "g-old");
    EXPECT_EQ(found[0].memberCount, 1);
    EXPECT_EQ(store->group("g-old")->members.size(), 1u);
}

// Runs every TEST_P above once for each back end. The names returned become part of the test
// names, where GoogleTest allows only letters, digits and underscores, and they have to differ
// from each other.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest,
                         ::testing::Values(Backend::Sqlite, Backend::SqlitePool, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite    ? "Sqlite"
                                 : info.param == Backend::SqlitePool ? "SqlitePool"
                                                                     : "Postgres";
                         });

// ---------------------------------------------------------------- PostgreSQL only

class PgStoreTest : public ::testing::Test {
protected:
    // These tests get a bare url and open their stores themselves, since the opening is what two
    // of them examine: no instance may have migrated the database beforehand.
    void SetUp() override
    {
        NEED_POSTGRES();
        pg = scratch::SharedServices::get().postgres();
        url = pg->createDatabase();
    }
    scratch::Postgres* pg = nullptr;
    std::string url;
};

TEST_F(PgStoreTest, MigrationsRunOnceAndANewerSchemaIsRefused)
{
    // The returned store is dropped at once, since opening alone brings the schema up to date. The
    // single row for version 1 shows that the second opening did not apply the step again.
    openPgStore(url, 1);
    openPgStore(url, 1);  // a second node starting finds the schema current
    pqxx::connection c(url);
    pqxx::nontransaction t(c);
    EXPECT_EQ(t.exec1("SELECT COUNT(*) FROM halcyra_schema WHERE version = 1")[0].as<int>(), 1);
    t.exec("INSERT INTO halcyra_schema(version, applied_at) VALUES(9999, 0)");
    // Written out instead of using EXPECT_THROW so that the message can be checked too: it has to
    // name the version found, 9999, so that an operator can see what the server ran into.
    try {
        openPgStore(url, 1);
        FAIL() << "a schema from a newer server was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("9999"), std::string::npos) << e.what();
    }
}

TEST_F(PgStoreTest, NodesStartingTogetherMigrateOnce)
{
    std::vector<std::thread> nodes;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        nodes.emplace_back([&] {
            // An exception that leaves a thread's function ends the whole process, so it is caught
            // here and only counted. The four openings race on an empty database, and all of them
            // have to succeed, the ones that come late included.
            try {
                openPgStore(url, 1);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& t : nodes)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(PgStoreTest, PoolServesManyThreadsAndSurvivesDroppedConnections)
{
    auto store = openPgStore(url, 2);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                try {
                    store->setMeta("k" + std::to_string(t), std::to_string(i));
                    if (store->meta("k" + std::to_string(t)) != std::to_string(i))
                        ++errors;
                } catch (const std::exception&) {
                    ++errors;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // Six threads share a pool of two connections, so most calls have to wait for one to come
    // free. Waiting must not show as an error or mix up the answers.
    EXPECT_EQ(errors.load(), 0);

    // The database drops every connection (a restart or a failover looks the same): the next
    // calls reconnect instead of failing.
    {
        pqxx::connection admin(url);
        pqxx::nontransaction w(admin);
        // pg_backend_pid() leaves out the connection that runs the statement, which would
        // otherwise cut itself off. The braces close it before the store is used again.
        w.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
               "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }
    // 19 is the last value the first thread wrote. Three reads are more than the two connections
    // of the pool, so a single repaired connection is not the only thing put to the test. The
    // write after them has to work as well.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(store->meta("k0"), "19") << i;
    store->setMeta("after", "yes");
    EXPECT_EQ(store->meta("after"), "yes");
}
