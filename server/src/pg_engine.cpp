// The store on PostgreSQL, for several server nodes sharing one database: a pool of
// connections, each statement prepared once per connection.
#include "pg_store.h"
#include "sql_conn.h"
#include "util.h"

#include <pqxx/pqxx>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace hsrv {
namespace {

// Ordered; a database records the versions it has. Never edit one that has shipped: add another.
const sql::Step kSteps[] = {
    {R"SQL(
CREATE TABLE users(
  id TEXT PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE,
  pw_hash TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT 'user',
  banned BOOLEAN NOT NULL DEFAULT FALSE, created_at BIGINT NOT NULL,
  totp_enabled BOOLEAN NOT NULL DEFAULT FALSE, totp_secret BYTEA, totp_pending BYTEA,
  totp_last_step BIGINT NOT NULL DEFAULT -1);
CREATE TABLE tokens(hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at BIGINT NOT NULL);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE messages(
  seq BIGSERIAL PRIMARY KEY, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, room TEXT NOT NULL,
  from_id TEXT NOT NULL, content TEXT NOT NULL, images TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL,
  to_id TEXT NOT NULL DEFAULT '', gid TEXT NOT NULL DEFAULT '');
CREATE INDEX messages_room ON messages(kind, room, seq);
CREATE INDEX messages_from ON messages(kind, from_id);
CREATE INDEX messages_to ON messages(kind, to_id);
CREATE TABLE groups(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, owner TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '',
  join_policy TEXT NOT NULL DEFAULT 'auto', created_at BIGINT NOT NULL);
CREATE TABLE group_members(
  seq BIGSERIAL PRIMARY KEY, gid TEXT NOT NULL, user_id TEXT NOT NULL, UNIQUE(gid, user_id));
CREATE INDEX group_members_user ON group_members(user_id);
CREATE TABLE group_applies(
  id TEXT PRIMARY KEY, gid TEXT NOT NULL, from_id TEXT NOT NULL, time BIGINT NOT NULL, status TEXT NOT NULL);
CREATE TABLE friends(seq BIGSERIAL PRIMARY KEY, a TEXT NOT NULL, b TEXT NOT NULL, UNIQUE(a, b));
CREATE TABLE friend_requests(
  id TEXT PRIMARY KEY, from_id TEXT NOT NULL, to_id TEXT NOT NULL, time BIGINT NOT NULL, status TEXT NOT NULL);
CREATE TABLE moments(
  seq BIGSERIAL PRIMARY KEY, id TEXT NOT NULL UNIQUE, author TEXT NOT NULL, text TEXT NOT NULL,
  images TEXT NOT NULL DEFAULT '', time BIGINT NOT NULL);
CREATE TABLE moment_likes(
  seq BIGSERIAL PRIMARY KEY, mid TEXT NOT NULL, user_id TEXT NOT NULL, UNIQUE(mid, user_id));
CREATE TABLE moment_comments(
  seq BIGSERIAL PRIMARY KEY, id TEXT NOT NULL UNIQUE, mid TEXT NOT NULL, author TEXT NOT NULL,
  text TEXT NOT NULL, time BIGINT NOT NULL);
CREATE INDEX moment_comments_mid ON moment_comments(mid, seq);
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)SQL",
     nullptr},
    // Unicode-aware name keys (names.h), computed for the rows already there.
    {nullptr, [](sql::Conn& c) { sql::rekeyUserNames(c, "id"); }},
    // References between rows, as the SQLite store declares them: rows whose parent is already
    // gone are dropped first.
    {R"SQL(
DELETE FROM tokens WHERE user_id NOT IN (SELECT id FROM users);
ALTER TABLE tokens ADD FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM messages WHERE from_id NOT IN (SELECT id FROM users);
ALTER TABLE messages ADD FOREIGN KEY (from_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM groups WHERE owner NOT IN (SELECT id FROM users);
ALTER TABLE groups ADD FOREIGN KEY (owner) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM group_members WHERE gid NOT IN (SELECT id FROM groups) OR user_id NOT IN (SELECT id FROM users);
ALTER TABLE group_members ADD FOREIGN KEY (gid) REFERENCES groups(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM group_applies WHERE gid NOT IN (SELECT id FROM groups) OR from_id NOT IN (SELECT id FROM users);
ALTER TABLE group_applies ADD FOREIGN KEY (gid) REFERENCES groups(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (from_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM friends WHERE a NOT IN (SELECT id FROM users) OR b NOT IN (SELECT id FROM users);
ALTER TABLE friends ADD FOREIGN KEY (a) REFERENCES users(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (b) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM friend_requests WHERE from_id NOT IN (SELECT id FROM users) OR to_id NOT IN (SELECT id FROM users);
ALTER TABLE friend_requests ADD FOREIGN KEY (from_id) REFERENCES users(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (to_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM moments WHERE author NOT IN (SELECT id FROM users);
ALTER TABLE moments ADD FOREIGN KEY (author) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM moment_likes WHERE mid NOT IN (SELECT id FROM moments) OR user_id NOT IN (SELECT id FROM users);
ALTER TABLE moment_likes ADD FOREIGN KEY (mid) REFERENCES moments(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE;
DELETE FROM moment_comments WHERE mid NOT IN (SELECT id FROM moments) OR author NOT IN (SELECT id FROM users);
ALTER TABLE moment_comments ADD FOREIGN KEY (mid) REFERENCES moments(id) ON DELETE CASCADE,
  ADD FOREIGN KEY (author) REFERENCES users(id) ON DELETE CASCADE;
CREATE INDEX group_applies_gid ON group_applies(gid, from_id);
CREATE INDEX friend_requests_to ON friend_requests(to_id, status);
CREATE INDEX users_name ON users(username);
)SQL",
     nullptr},
    // The sender's own id for a message, so a repeated command is recognised.
    {R"SQL(
ALTER TABLE messages ADD COLUMN client_id TEXT NOT NULL DEFAULT '';
CREATE INDEX messages_client ON messages(from_id, client_id) WHERE client_id <> '';
)SQL",
     nullptr},
    // Rooms list their messages by (time, id), so a page of history continues exactly where the
    // one before ended; and one read mark per user and room.
    {R"SQL(
DROP INDEX messages_room;
CREATE INDEX messages_room_time ON messages(kind, room, time, id);
CREATE TABLE read_marks(
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, room TEXT NOT NULL,
  msg_id TEXT NOT NULL, time BIGINT NOT NULL, PRIMARY KEY(user_id, room));
)SQL",
     nullptr},
    {sql::kOnePending, nullptr},
    // Group names are searched by their folded key, as user names are compared.
    {"ALTER TABLE groups ADD COLUMN name_key TEXT NOT NULL DEFAULT ''", sql::keyGroupNames},
    // Recalls remembered for clients resuming from a cache.
    {sql::kRecalls, sql::startRecalls},
};

const sql::Dialect kDialect{"GREATEST", kSteps};

// Any constant: it only keeps two nodes from migrating the same database at once.
const char* kMigrationLock = "SELECT pg_advisory_xact_lock(448378203001)";

std::string hexBytes(const std::string& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + b.size() * 2);
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A statement the database does not answer at all (its server stopped, the network gone) is
// past the help of statement_timeout, which the server itself enforces: once it has waited its
// time-out and a grace, its socket is shut, so the call fails instead of holding a store thread
// and its caller for ever.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds bound) : m_bound(bound), m_thread([this] { loop(); }) { }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Off while the schema is migrated: a long step there is no fault.
    void arm() { m_armed = true; }

    // Watches fd while it lives; cut() tells whether the watchdog shut it.
    class Watch {
    public:
        Watch(Watchdog& w, int fd) : m_w(w)
        {
            if (!w.m_armed || fd < 0)
                return;
            std::lock_guard lock(w.m_mutex);
            m_id = ++w.m_next;
            w.m_watched.emplace(m_id, Entry{fd, std::chrono::steady_clock::now() + w.m_bound, m_cut});
        }
        ~Watch()
        {
            if (m_id == 0)
                return;
            std::lock_guard lock(m_w.m_mutex);
            m_w.m_watched.erase(m_id);
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        bool cut() const { return m_cut->load(); }

    private:
        Watchdog& m_w;
        std::uint64_t m_id = 0;
        std::shared_ptr<std::atomic<bool>> m_cut = std::make_shared<std::atomic<bool>>(false);
    };

private:
    struct Entry {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<std::atomic<bool>> cut;
    };
    void loop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [id, e] : m_watched)
                if (now >= e.deadline && !e.cut->exchange(true))
                    ::shutdown(e.fd, SHUT_RDWR);
        }
    }

    const std::chrono::milliseconds m_bound;
    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, Entry> m_watched;
    std::thread m_thread;  // last: started once the rest exists
};

// Thrown in place of the broken connection when the watchdog cut it: the database is not
// answering, so a second try on a new connection would only wait again.
struct CutOff : std::runtime_error {
    CutOff() : std::runtime_error("the database stopped answering") { }
};

class PgConn final : public sql::Conn {
public:
    PgConn(const std::string& url, int timeoutSec, std::atomic<std::uint64_t>& statements, Watchdog& watchdog) :
        m_c(url),
        m_statements(statements),
        m_watchdog(watchdog)
    {
        script("SET statement_timeout = " + std::to_string(timeoutSec * 1000));
    }

    bool isOpen() const { return m_c.is_open(); }

    std::int64_t run(const std::string& text, std::span<const sql::Param> params, const sql::RowFn& onRow) override
    {
        ++m_statements;
        auto [it, fresh] = m_names.try_emplace(text, "h" + std::to_string(m_names.size()));
        if (fresh)
            m_c.prepare(it->second, sql::numberPlaceholders(text));
        std::vector<std::string> values;
        values.reserve(params.size());
        for (const auto& p : params) {
            if (const auto* n = std::get_if<std::int64_t>(&p))
                values.push_back(std::to_string(*n));
            else if (const auto* b = std::get_if<bool>(&p))
                values.emplace_back(*b ? "true" : "false");
            else if (const auto* t = std::get_if<std::string>(&p))
                values.push_back(*t);
            else
                values.push_back(hexBytes(std::get<sql::Bytes>(p).data));
        }
        const std::string& name = it->second;  // clang 14 cannot capture a structured binding
        pqxx::result r;
        try {
            watched([&] {
                const auto args = pqxx::prepare::make_dynamic_params(values);
                if (m_tx) {
                    r = m_tx->exec_prepared(name, args);
                } else {
                    pqxx::nontransaction t(m_c);
                    r = t.exec_prepared(name, args);
                }
            });
        } catch (const pqxx::unique_violation& e) {
            throw sql::Conflict(e.what());
        }
        if (onRow)
            for (const auto& row : r)
                onRow(Row{row});
        return static_cast<std::int64_t>(r.affected_rows());
    }
    void script(const std::string& text) override
    {
        ++m_statements;
        watched([&] {
            if (m_tx) {
                m_tx->exec(text);
            } else {
                pqxx::nontransaction t(m_c);
                t.exec(text);
            }
        });
    }
    void begin() override
    {
        watched([&] { m_tx.emplace(m_c); });
    }
    void commit() override
    {
        watched([&] { m_tx->commit(); });
        m_tx.reset();
    }
    void rollback() noexcept override { m_tx.reset(); }
    void lazily(const std::function<void()>& f) override
    {
        begin();
        try {
            script("SET LOCAL synchronous_commit TO OFF");
            f();
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    template <typename F> void watched(const F& f)
    {
        Watchdog::Watch watch(m_watchdog, m_c.sock());
        try {
            f();
        } catch (const pqxx::broken_connection&) {
            if (watch.cut())
                throw CutOff();
            throw;
        }
    }

    struct Row final : sql::Row {
        explicit Row(const pqxx::row& r) : r(r) { }
        std::string text(int c) const override { return r[c].is_null() ? std::string() : r[c].as<std::string>(); }
        std::int64_t i64(int c) const override { return r[c].is_null() ? 0 : r[c].as<std::int64_t>(); }
        bool flag(int c) const override { return !r[c].is_null() && r[c].as<bool>(); }
        std::string bytes(int c) const override
        {
            return r[c].is_null() ? std::string() : pqxx::binarystring(r[c]).str();
        }
        const pqxx::row& r;
    };

    pqxx::connection m_c;
    std::atomic<std::uint64_t>& m_statements;
    Watchdog& m_watchdog;
    std::optional<pqxx::work> m_tx;
    std::unordered_map<std::string, std::string> m_names;  // statement text -> prepared name
};

class Pool {
public:
    // timeoutSec bounds connecting and every statement, so a database that stops answering
    // fails calls instead of holding them.
    // A statement not answered within its time-out and a grace is cut off (Watchdog).
    Pool(const std::string& url, int size, int timeoutSec) :
        m_url(withConnectTimeout(url, timeoutSec)),
        m_size(std::max(1, size)),
        m_timeoutSec(timeoutSec),
        m_watchdog(std::chrono::milliseconds(timeoutSec * 1000 + 1000))
    { }
    void armWatchdog() { m_watchdog.arm(); }

    // A connection for one call; goes back to the pool when released, unless it broke.
    class Lease {
    public:
        Lease(Pool& p, std::unique_ptr<PgConn> c) : m_pool(p), m_conn(std::move(c)) { }
        Lease(const Lease&) = delete;
        ~Lease() { m_pool.release(std::move(m_conn)); }
        PgConn& conn() { return *m_conn; }
        void discard() { m_conn.reset(); }

    private:
        Pool& m_pool;
        std::unique_ptr<PgConn> m_conn;
    };

    Lease acquire()
    {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return !m_idle.empty() || m_open < m_size; });
        if (!m_idle.empty()) {
            auto c = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(c));
        }
        ++m_open;
        lock.unlock();
        try {
            return Lease(*this, std::make_unique<PgConn>(m_url, m_timeoutSec, m_statements, m_watchdog));
        } catch (...) {
            lock.lock();
            --m_open;
            m_freed.notify_one();
            throw;
        }
    }

    void dropIdle()
    {
        std::lock_guard lock(m_mutex);
        m_open -= static_cast<int>(m_idle.size());
        m_idle.clear();
        m_freed.notify_all();
    }

    std::uint64_t statementsRun() const { return m_statements; }

private:
    void release(std::unique_ptr<PgConn> c)
    {
        std::lock_guard lock(m_mutex);
        if (c && c->isOpen())
            m_idle.push_back(std::move(c));
        else
            --m_open;
        m_freed.notify_one();
    }

    static std::string withConnectTimeout(const std::string& url, int timeoutSec)
    {
        if (url.find("connect_timeout=") != std::string::npos)
            return url;
        return url + (url.find('?') == std::string::npos ? "?" : "&")
            + "connect_timeout=" + std::to_string(std::max(2, timeoutSec));
    }

    const std::string m_url;
    const int m_size;
    const int m_timeoutSec;
    Watchdog m_watchdog;
    std::atomic<std::uint64_t> m_statements{0};
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<PgConn>> m_idle;
    int m_open = 0;
};

class PgEngine final : public sql::Engine {
public:
    PgEngine(const std::string& url, int poolSize, int timeoutSec) : m_pool(url, poolSize, timeoutSec)
    {
        with(true, [](sql::Conn& c) { migrate(c); });
        m_serving = true;
        m_pool.armWatchdog();
    }

    const sql::Dialect& dialect() const override { return kDialect; }
    std::uint64_t statementsRun() const override { return m_pool.statementsRun(); }

    // Any pooled connection reads and writes. A connection found broken (the database restarted,
    // say) is dropped and the call made once more on a fresh one. A repeat cannot double a write:
    // single statements are keyed or set absolute values, the rest run in transactions.
    void with(bool, const std::function<void(sql::Conn&)>& f) override
    {
        for (int attempt = 0;; ++attempt) {
            auto lease = acquire();
            try {
                f(lease.conn());
                return;
            } catch (const pqxx::sql_error& e) {
                if (e.sqlstate() == "57014")  // query_canceled: over the statement time-out
                    throw StoreBusy();
                throw;
            } catch (const CutOff&) {
                lease.discard();
                m_pool.dropIdle();
                throw StoreCutOff();
            } catch (const pqxx::broken_connection&) {
                lease.discard();
                if (attempt > 0)
                    throw StoreBusy();
                m_pool.dropIdle();  // they most likely broke the same way
            }
        }
    }

private:
    // Once serving, a database that cannot be reached is busy: the caller may try again.
    Pool::Lease acquire()
    {
        try {
            return m_pool.acquire();
        } catch (const pqxx::broken_connection&) {
            if (m_serving)
                throw StoreBusy();
            throw;
        }
    }

    // The table halcyra_schema lists the steps applied; nodes starting together take turns.
    static void migrate(sql::Conn& c)
    {
        c.begin();
        try {
            c.script(kMigrationLock);
            c.script(
                "CREATE TABLE IF NOT EXISTS halcyra_schema(version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
            std::int64_t current = 0;
            c.run("SELECT COALESCE(MAX(version), 0) FROM halcyra_schema", {},
                  [&](const sql::Row& r) { current = r.i64(0); });
            const auto latest = static_cast<std::int64_t>(kDialect.steps.size());
            if (current > latest)
                throw std::runtime_error("the database has schema version " + std::to_string(current)
                                         + ", newer than this server knows (" + std::to_string(latest) + ")");
            for (auto v = current; v < latest; ++v) {
                const auto& step = kDialect.steps[static_cast<std::size_t>(v)];
                if (step.sql)
                    c.script(step.sql);
                if (step.code)
                    step.code(c);
                const sql::Param ps[] = {v + 1, nowMs()};
                c.run("INSERT INTO halcyra_schema(version, applied_at) VALUES(?, ?)", ps, {});
            }
            c.commit();
        } catch (...) {
            c.rollback();
            throw;
        }
    }

    Pool m_pool;
    bool m_serving = false;
};

}  // namespace

bool isPgUrl(const std::string& url)
{
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::unique_ptr<Store> openPgStore(const std::string& url, int poolSize, int timeoutSec)
{
    return sql::openStore(std::make_unique<PgEngine>(url, poolSize, timeoutSec));
}

}  // namespace hsrv
