// The store on SQLite: one writer connection and any number of readers on the same file
// (under WAL a reader sees every write committed before its call began).
#include "sql_conn.h"
#include "sqlite_pool.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace hsrv {
namespace {

// Brings a SQLite file up to the current schema, then runs SQL text on it for the layer above.
// Opening a store builds an engine, whose constructor opens the writer, applies the missing steps
// and after that opens the readers; sql::openStore then takes the engine. Work enters through
// with, which lends it one connection: the writer under a mutex, or an idle reader that goes back
// afterwards. On that connection run executes one cached statement with parameters and script a
// whole text without them, and check turns error codes into exceptions. The connections share one
// statement counter.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE,
  pw_hash TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT 'user',
  banned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
  totp_enabled INTEGER NOT NULL DEFAULT 0, totp_secret BLOB, totp_pending BLOB,
  totp_last_step INTEGER NOT NULL DEFAULT -1);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS messages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
  room TEXT NOT NULL, from_id TEXT NOT NULL, content TEXT NOT NULL, images TEXT NOT NULL DEFAULT '',
  time INTEGER NOT NULL, to_id TEXT NOT NULL DEFAULT '', gid TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS messages_room ON messages(kind, room, seq);
CREATE INDEX IF NOT EXISTS messages_from ON messages(kind, from_id);
CREATE INDEX IF NOT EXISTS messages_to ON messages(kind, to_id);
CREATE TABLE IF NOT EXISTS groups(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, owner TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '',
  join_policy TEXT NOT NULL DEFAULT 'auto', created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS group_members(
  gid TEXT NOT NULL, user_id TEXT NOT NULL, seq INTEGER PRIMARY KEY AUTOINCREMENT,
  UNIQUE(gid, user_id));
CREATE INDEX IF NOT EXISTS group_members_user ON group_members(user_id);
CREATE TABLE IF NOT EXISTS group_applies(
  id TEXT PRIMARY KEY, gid TEXT NOT NULL, from_id TEXT NOT NULL, time INTEGER NOT NULL,
  status TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS friends(
  a TEXT NOT NULL, b TEXT NOT NULL, seq INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(a, b));
CREATE TABLE IF NOT EXISTS friend_requests(
  id TEXT PRIMARY KEY, from_id TEXT NOT NULL, to_id TEXT NOT NULL, time INTEGER NOT NULL,
  status TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS moments(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, author TEXT NOT NULL,
  text TEXT NOT NULL, images TEXT NOT NULL DEFAULT '', time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS moment_likes(
  mid TEXT NOT NULL, user_id TEXT NOT NULL, seq INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(mid, user_id));
CREATE TABLE IF NOT EXISTS moment_comments(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, mid TEXT NOT NULL,
  author TEXT NOT NULL, text TEXT NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)SQL";

// The sender's own id for a message, so a repeated command is recognised.
const char* kClientIds = R"SQL(
ALTER TABLE messages ADD COLUMN client_id TEXT NOT NULL DEFAULT '';
CREATE INDEX messages_client ON messages(from_id, client_id) WHERE client_id <> '';
)SQL";

// Rooms list their messages by (time, id), so a page of history continues exactly where the
// one before ended; and one read mark per user and room.
const char* kHistory = R"SQL(
DROP INDEX messages_room;
CREATE INDEX messages_room_time ON messages(kind, room, time, id);
CREATE TABLE read_marks(
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, room TEXT NOT NULL,
  msg_id TEXT NOT NULL, time INTEGER NOT NULL, PRIMARY KEY(user_id, room)) WITHOUT ROWID;
)SQL";

// Foreign keys where the rows refer to each other: each table is rebuilt with its
// references, keeping only rows whose parents exist.
const char* kForeignKeys = R"SQL(
CREATE TABLE tokens_v2(
  hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL);
INSERT INTO tokens_v2 SELECT hash, user_id, expires_at FROM tokens WHERE user_id IN (SELECT id FROM users);
DROP TABLE tokens;
ALTER TABLE tokens_v2 RENAME TO tokens;
CREATE INDEX tokens_user ON tokens(user_id);

CREATE TABLE messages_v2(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
  room TEXT NOT NULL, from_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  content TEXT NOT NULL, images TEXT NOT NULL DEFAULT '',
  time INTEGER NOT NULL, to_id TEXT NOT NULL DEFAULT '', gid TEXT NOT NULL DEFAULT '');
INSERT INTO messages_v2 SELECT seq, id, kind, room, from_id, content, images, time, to_id, gid FROM messages
  WHERE from_id IN (SELECT id FROM users);
DROP TABLE messages;
ALTER TABLE messages_v2 RENAME TO messages;
CREATE INDEX messages_room ON messages(kind, room, seq);
CREATE INDEX messages_from ON messages(kind, from_id);
CREATE INDEX messages_to ON messages(kind, to_id);

CREATE TABLE groups_v2(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  avatar TEXT NOT NULL DEFAULT '', join_policy TEXT NOT NULL DEFAULT 'auto', created_at INTEGER NOT NULL);
INSERT INTO groups_v2 SELECT id, name, owner, avatar, join_policy, created_at FROM groups
  WHERE owner IN (SELECT id FROM users);
DROP TABLE groups;
ALTER TABLE groups_v2 RENAME TO groups;

CREATE TABLE group_members_v2(
  gid TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(gid, user_id));
INSERT INTO group_members_v2 SELECT gid, user_id, seq FROM group_members
  WHERE gid IN (SELECT id FROM groups) AND user_id IN (SELECT id FROM users);
DROP TABLE group_members;
ALTER TABLE group_members_v2 RENAME TO group_members;
CREATE INDEX group_members_user ON group_members(user_id);

CREATE TABLE group_applies_v2(
  id TEXT PRIMARY KEY, gid TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  from_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, time INTEGER NOT NULL, status TEXT NOT NULL);
INSERT INTO group_applies_v2 SELECT id, gid, from_id, time, status FROM group_applies
  WHERE gid IN (SELECT id FROM groups) AND from_id IN (SELECT id FROM users);
DROP TABLE group_applies;
ALTER TABLE group_applies_v2 RENAME TO group_applies;
CREATE INDEX group_applies_gid ON group_applies(gid, from_id);

CREATE TABLE friends_v2(
  a TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, b TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(a, b));
INSERT INTO friends_v2 SELECT a, b, seq FROM friends WHERE a IN (SELECT id FROM users) AND b IN (SELECT id FROM users);
DROP TABLE friends;
ALTER TABLE friends_v2 RENAME TO friends;

CREATE TABLE friend_requests_v2(
  id TEXT PRIMARY KEY, from_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, time INTEGER NOT NULL, status TEXT NOT NULL);
INSERT INTO friend_requests_v2 SELECT id, from_id, to_id, time, status FROM friend_requests
  WHERE from_id IN (SELECT id FROM users) AND to_id IN (SELECT id FROM users);
DROP TABLE friend_requests;
ALTER TABLE friend_requests_v2 RENAME TO friend_requests;
CREATE INDEX friend_requests_to ON friend_requests(to_id, status);

CREATE TABLE moments_v2(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  author TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  text TEXT NOT NULL, images TEXT NOT NULL DEFAULT '', time INTEGER NOT NULL);
INSERT INTO moments_v2 SELECT seq, id, author, text, images, time FROM moments WHERE author IN (SELECT id FROM users);
DROP TABLE moments;
ALTER TABLE moments_v2 RENAME TO moments;

CREATE TABLE moment_likes_v2(
  mid TEXT NOT NULL REFERENCES moments(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE(mid, user_id));
INSERT INTO moment_likes_v2 SELECT mid, user_id, seq FROM moment_likes
  WHERE mid IN (SELECT id FROM moments) AND user_id IN (SELECT id FROM users);
DROP TABLE moment_likes;
ALTER TABLE moment_likes_v2 RENAME TO moment_likes;

CREATE TABLE moment_comments_v2(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  mid TEXT NOT NULL REFERENCES moments(id) ON DELETE CASCADE,
  author TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, text TEXT NOT NULL, time INTEGER NOT NULL);
INSERT INTO moment_comments_v2 SELECT seq, id, mid, author, text, time FROM moment_comments
  WHERE mid IN (SELECT id FROM moments) AND author IN (SELECT id FROM users);
DROP TABLE moment_comments;
ALTER TABLE moment_comments_v2 RENAME TO moment_comments;
CREATE INDEX moment_comments_mid ON moment_comments(mid, seq);

CREATE INDEX users_name ON users(username);
)SQL";

// Group names are searched by their folded key, as user names are compared.
const char* kGroupKeys = R"SQL(
ALTER TABLE groups ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
)SQL";

// The position in this array is the schema version: a file at version 6 has had the first six
// entries and gets the seventh and eighth. Append new steps at the end, since inserting or
// reordering would make existing files skip one or run one twice. The order also carries data:
// step 2 copies a fixed list of message columns, so client_id has to be added after it, and it
// recreates messages_room, which step 5 drops.
const sql::Step kSteps[] = {
    {kSchema, nullptr},  // 1
    {kForeignKeys, nullptr},  // 2
    {nullptr, [](sql::Conn& c) { sql::rekeyUserNames(c, "rowid"); }},  // 3
    {kClientIds, nullptr},  // 4
    {kHistory, nullptr},  // 5
    {sql::kOnePending, nullptr},  // 6
    {kGroupKeys, sql::keyGroupNames},  // 7
    {sql::kRecalls, sql::startRecalls},  // 8
};

// migrate takes both the steps and the target version from here, so appending a ninth entry to
// kSteps is enough to raise the version from 8 to 9.
const sql::Dialect kDialect{"MAX", kSteps};

// One SQLite connection with its own statement cache. It has no lock of its own, so one thread at
// a time may use it; SqliteEngine::with sees to that.
class SqliteConn final : public sql::Conn {
public:
    SqliteConn(const std::string& path, int busyTimeoutMs, std::atomic<std::uint64_t>& statements) :
        m_statements(statements)
    {
        // NOMUTEX turns off SQLite's locking inside the connection, which is why callers have to
        // keep other threads away from it.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
            != SQLITE_OK) {
            // A failed open usually still yields a handle, and the message belongs to it, so the
            // text is copied before the close. The handle is null when SQLite could not allocate
            // it; closing null does nothing.
            std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open database " + path + ": " + err);
        }
        // Without extended codes check would see a plain SQLITE_CONSTRAINT and could not tell a
        // duplicate key from other constraint failures.
        sqlite3_extended_result_codes(m_db, 1);
        // Set before the first script, so the switch of journal mode already runs with the
        // time-out.
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        try {
            script("PRAGMA journal_mode=WAL");
            script("PRAGMA synchronous=FULL");
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the handle is
            // closed here. No statement is cached yet, as script does not use the cache.
            sqlite3_close(m_db);
            throw;
        }
    }
    ~SqliteConn() override
    {
        // Statements go first: sqlite3_close refuses with a busy code and leaves the connection
        // open while any of them is still unfinalized.
        for (auto& [text, s] : m_cache)
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }

    // Binds the parameters, steps through the result and hands each row to onRow, which may be
    // empty. Returns the number of rows changed, or 0 for a statement that only reads. onRow must
    // not run the same text on this connection, because it would get the very statement that is
    // being stepped.
    std::int64_t run(const std::string& text, std::span<const sql::Param> params, const sql::RowFn& onRow) override
    {
        ++m_statements;
        sqlite3_stmt* s = prepared(text);
        // Resets on exceptions too, since the statement stays in the cache. A read left unfinished
        // would keep its snapshot open, and old bindings would keep their copies and show up in a
        // later run that binds fewer values.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset()
            {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{s};
        int i = 0;
        for (const auto& p : params) {
            // SQLite numbers parameters from 1, so i is raised before the bind: for the values 5
            // and true, 5 goes to the first parameter and 1 to the second.
            ++i;
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<std::int64_t>(&p))
                rc = sqlite3_bind_int64(s, i, *n);
            else if (const auto* b = std::get_if<bool>(&p))
                rc = sqlite3_bind_int64(s, i, *b ? 1 : 0);
            else if (const auto* t = std::get_if<std::string>(&p))
                rc = sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
            else {
                const auto& bytes = std::get<sql::Bytes>(p).data;
                // SQLITE_TRANSIENT makes SQLite take its own copy during the call, as it does for
                // text above, so the binding does not depend on the caller's buffer.
                rc = sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            }
            check(rc);
        }
        const Row row{s};
        for (;;) {
            const int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE)
                break;
            // Neither a row nor the end means an error, and check throws for it, so the loop goes
            // on only after a row.
            if (rc != SQLITE_ROW)
                check(rc);
            if (onRow)
                onRow(row);
        }
        // For a read, sqlite3_changes would still report the count of the last insert, update or
        // delete on this connection, hence the explicit 0.
        return sqlite3_stmt_readonly(s) ? 0 : sqlite3_changes(m_db);
    }
    // Runs every statement in the text in turn, drops any rows and stops at the first error.
    // Statements before the error stay in effect unless a transaction around them is rolled back.
    // The whole text counts as one in the statement counter.
    void script(const std::string& text) override
    {
        ++m_statements;
        check(sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr));
    }
    // IMMEDIATE: a deferred transaction that turns into a write fails busy at once instead of
    // waiting out the busy time-out.
    void begin() override { script("BEGIN IMMEDIATE"); }
    void commit() override { script("COMMIT"); }
    // The result is ignored: after some errors SQLite has already rolled back by itself and this
    // statement then fails, and the caller still has its first exception to pass on.
    void rollback() noexcept override { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }
    // Committed to the log without waiting for the flush; the next flushed commit carries it.
    void lazily(const std::function<void()>& f) override
    {
        // SQLite does not let this setting change inside a transaction, so call lazily with none
        // open and let f begin and commit its own.
        script("PRAGMA synchronous=NORMAL");
        struct Restore {
            sqlite3* db;
            // Goes straight to sqlite3_exec because script can throw, which a destructor must not
            // do while an exception from f is passing through.
            ~Restore() { sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
        } restore{m_db};
        f();
    }

private:
    // A view of the statement's current row, valid only inside the onRow call; the next step
    // replaces the values. Columns count from 0, unlike parameters.
    struct Row final : sql::Row {
        explicit Row(sqlite3_stmt* s) : s(s) { }
        std::string text(int c) const override
        {
            auto* p = sqlite3_column_text(s, c);
            // The text is fetched before its length, because fetching may convert the value and
            // change its size. Using the length keeps zero bytes inside the value. NULL comes back
            // as an empty string, so callers cannot tell the two apart.
            return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, c)) : std::string();
        }
        // SQLite gives 0 for NULL, so a NULL column also reads as false through flag.
        std::int64_t i64(int c) const override { return sqlite3_column_int64(s, c); }
        bool flag(int c) const override { return i64(c) != 0; }
        std::string bytes(int c) const override
        {
            // SQLite returns a null pointer for a zero-length blob as well as for NULL; both
            // become an empty string.
            auto* p = sqlite3_column_blob(s, c);
            return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, c)) : std::string();
        }
        sqlite3_stmt* s;
    };

    // Returns the cached statement for this exact text, compiling it on first use. Entries stay
    // until the connection closes, so varying values belong in the parameters and not in the text.
    sqlite3_stmt* prepared(const std::string& text)
    {
        auto it = m_cache.find(text);
        if (it != m_cache.end())
            return it->second;
        sqlite3_stmt* s = nullptr;
        // Only the first statement of the text is compiled and the rest is ignored, so texts with
        // several statements have to go through script. A failure throws before anything enters
        // the cache.
        check(sqlite3_prepare_v3(m_db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr));
        return m_cache.emplace(text, s).first->second;
    }
    void check(int rc)
    {
        if (rc == SQLITE_OK)
            return;
        // The low byte is the basic code, so the extended forms count as busy too:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
        if ((rc & 0xff) == SQLITE_BUSY)
            throw StoreBusy();
        const std::string what = std::string("sqlite: ") + sqlite3_errmsg(m_db);
        // A second user with the same username_key ends here as a Conflict, while a missing NOT
        // NULL value or a broken foreign key becomes the general runtime_error below.
        if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
            throw sql::Conflict(what);
        throw std::runtime_error(what);
    }

    sqlite3* m_db = nullptr;
    std::atomic<std::uint64_t>& m_statements;
    std::unordered_map<std::string, sqlite3_stmt*> m_cache;
};

// Owns the connections and decides which one a piece of work gets. Construction is
// single-threaded, so migrate uses the writer without its mutex.
class SqliteEngine final : public sql::Engine {
public:
    SqliteEngine(const std::string& path, int busyTimeoutMs, int readers) : m_writer(path, busyTimeoutMs, m_statements)
    {
        migrate();  // before any reader opens: they see the current schema
        // With readers at 0 or below nothing is opened, and with then sends reads to the writer.
        for (int i = 0; i < readers; ++i)
            m_idle.push_back(std::make_unique<SqliteConn>(path, busyTimeoutMs, m_statements));
        // Not changed after construction, so with can read it without holding m_mutex.
        m_readers = m_idle.size();
    }
    ~SqliteEngine() override
    {
        std::unique_lock lock(m_mutex);
        // Waits until each reader lent out by with is in m_idle again, because the members, and
        // the connections with them, are destroyed right after this body.
        m_freed.wait(lock, [&] { return m_idle.size() == m_readers; });
    }

    const sql::Dialect& dialect() const override { return kDialect; }
    // Counts calls to run and script on all connections, including failed ones and those made by
    // migrate.
    std::uint64_t statementsRun() const override { return m_statements; }

    // Every write goes through the one writer, so writes never wait on each other's locks.
    void with(bool write, const std::function<void(sql::Conn&)>& f) override
    {
        // The mutex is not recursive, so f must not call with again for a write, nor for a read
        // when there are no readers. No transaction is opened here; f begins one itself if it
        // needs several statements to hold together.
        if (write || m_readers == 0) {
            std::lock_guard lock(m_writeMutex);
            f(m_writer);
            return;
        }
        std::unique_ptr<SqliteConn> reader;
        {
            std::unique_lock lock(m_mutex);
            // With all readers lent out the caller waits here without a time limit. A read nested
            // inside f would take a second reader, and with a pool of one it would wait forever.
            m_freed.wait(lock, [&] { return !m_idle.empty(); });
            // Taken from the end, where the last one returned was put, so the reader used most
            // recently, with its statements already prepared, goes out first.
            reader = std::move(m_idle.back());
            m_idle.pop_back();
        }
        // Returns the reader even when f throws. It is declared after reader and so destroyed
        // before it, while the pointer still owns the connection.
        struct Back {
            SqliteEngine& e;
            std::unique_ptr<SqliteConn>& reader;
            ~Back()
            {
                {
                    std::lock_guard lock(e.m_mutex);
                    // The vector has held this many entries before and pop_back keeps its
                    // capacity, so this push does not allocate.
                    e.m_idle.push_back(std::move(reader));
                }
                e.m_freed.notify_one();
            }
        } back{*this, reader};
        // The connection goes back as f leaves it, so f has to end any transaction it began.
        f(*reader);
    }

private:
    // PRAGMA user_version is the number of steps applied.
    void migrate()
    {
        int version = 0;
        m_writer.run("PRAGMA user_version", {}, [&](const sql::Row& r) { version = static_cast<int>(r.i64(0)); });
        const int latest = static_cast<int>(kDialect.steps.size());
        // This code does not know what later steps changed, so a file at version 9 is refused when
        // there are 8 steps, before any step runs.
        if (version > latest)
            throw std::runtime_error("the database was written by a newer server (schema " + std::to_string(version)
                                     + ")");
        // Each step has its own transaction. A file at version 6 runs index 6 and is stored as 7,
        // then index 7 and is stored as 8; if the second fails, the file stays at 7 and the next
        // start resumes there.
        for (int v = version; v < latest; ++v) {
            // Tables are rebuilt with foreign keys off; the check below proves them before commit.
            m_writer.script("PRAGMA foreign_keys=OFF");
            m_writer.begin();
            try {
                const auto& step = kDialect.steps[static_cast<std::size_t>(v)];
                // SQL comes before code, so in step 7 the name_key column exists by the time
                // keyGroupNames runs.
                if (step.sql)
                    m_writer.script(step.sql);
                if (step.code)
                    step.code(m_writer);
                bool broken = false;
                // Reports one row for each reference without a parent, whether or not enforcement
                // is on, so a single row is enough to fail the step.
                m_writer.run("PRAGMA foreign_key_check", {}, [&](const sql::Row&) { broken = true; });
                if (broken)
                    throw std::runtime_error("schema migration " + std::to_string(v + 1) + " broke a reference");
                m_writer.script("PRAGMA user_version=" + std::to_string(v + 1));
                m_writer.commit();
            } catch (...) {
                m_writer.rollback();
                throw;
            }
        }
        // The setting belongs to the connection and is not stored in the file, so it is made on
        // every start, even when no step ran. The ON DELETE CASCADE clauses depend on it. Readers
        // do not get it, so deletes must go through the writer.
        m_writer.script("PRAGMA foreign_keys=ON");
    }

    // Declared before the connections, which keep a reference to it, so it is built before them
    // and destroyed after them.
    std::atomic<std::uint64_t> m_statements{0};
    SqliteConn m_writer;
    std::mutex m_writeMutex;
    // Guards m_idle. It is separate from m_writeMutex so that a long write does not hold up the
    // lending of readers.
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<SqliteConn>> m_idle;
    std::size_t m_readers = 0;
};

}  // namespace

// With no readers, reads and writes alike take turns on the one connection.
std::unique_ptr<Store> openSqliteStore(const std::string& path, int busyTimeoutMs)
{
    return sql::openStore(std::make_unique<SqliteEngine>(path, busyTimeoutMs, 0));
}

// The path has to name a real file when readers are wanted: with :memory: each SQLite connection
// gets a separate database, and the readers would not see the writer's tables.
std::unique_ptr<Store> openSqlitePool(const std::string& path, int busyTimeoutMs, int readers)
{
    return sql::openStore(std::make_unique<SqliteEngine>(path, busyTimeoutMs, readers));
}

}  // namespace hsrv
