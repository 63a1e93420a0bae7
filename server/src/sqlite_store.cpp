/*
 * Keeps users, tokens, messages, groups, friendships, moments and a small key-value table in an
 * SQLite file, through a single connection. A typical call gets a prepared statement from a cache
 * keyed by its SQL text, binds values, steps through the rows and copies the columns into plain
 * records. Writes that take several statements run in a transaction that rolls back unless
 * committed. Opening the store brings the schema up to date first and only then turns foreign keys
 * on, because later deletes rely on their cascades. The connection, cache and transaction depth
 * have no lock, so one thread at a time may use a store.
 */
#include "store.h"

#include "names.h"

#include <boost/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace hsrv {
namespace {

class Db;

// One prepared statement, reset on destruction so the cached handle can be reused.
class Stmt {
public:
    // Borrows the handle: the statement cache in SqliteStore owns it and finalizes it, so a Stmt
    // must not outlive its store.
    Stmt(sqlite3* db, sqlite3_stmt* s) : m_db(db), m_s(s) { }
    // Resetting ends the statement's hold on the database; a SELECT left standing on a row would
    // keep its read transaction open. Bindings survive a reset, so they are cleared separately and
    // cannot leak into the next use.
    ~Stmt()
    {
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    // Two objects on one handle would reset each other's rows. q() can still return a Stmt by
    // value because C++17 builds the result in place.
    Stmt(const Stmt&) = delete;

    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes now, so a temporary
    // such as the result of nameKey() may be gone before the statement runs.
    Stmt& bind(int i, const std::string& v)
    {
        check(sqlite3_bind_text(m_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and beats the conversion to std::string.
    Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
    Stmt& bind(int i, std::int64_t v)
    {
        check(sqlite3_bind_int64(m_s, i, v));
        return *this;
    }
    // Without this overload an int argument would be ambiguous between the 64-bit and the bool
    // versions.
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    // Stores raw bytes instead of text. An empty string becomes a zero-length blob, not NULL, but
    // blobAt() returns both as an empty string.
    Stmt& blob(int i, const std::string& v)
    {
        check(sqlite3_bind_blob(m_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // The comma fold runs left to right, so binds(name, key, id) fills parameters 1, 2 and 3 in
    // that order. Strings are bound as text here; a blob column needs the numbered blob() call.
    template <typename... A> Stmt& binds(const A&... a)
    {
        int i = 1;
        (bind(i++, a), ...);
        (void)i;
        return *this;
    }

    // True means a row is ready to read, false that the statement has finished. Other results
    // throw, among them a violated constraint or a lock still busy after the timeout. Callers stop
    // at false, because stepping again would start the statement over.
    bool step()
    {
        int rc = sqlite3_step(m_s);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    }
    // For statements whose rows don't matter: it steps to the end and drops whatever they return.
    void run()
    {
        while (step()) { }
    }
    // NULL reads as an empty string. The text pointer is fetched before the length because
    // fetching it may convert the value, and the byte count has to be that of the converted text.
    std::string text(int c) const
    {
        auto* p = sqlite3_column_text(m_s, c);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(m_s, c)) : std::string();
    }
    // SQLite returns a null pointer for NULL and for a zero-length blob alike, so the caller
    // cannot tell the two apart.
    std::string blobAt(int c) const
    {
        auto* p = sqlite3_column_blob(m_s, c);
        return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(m_s, c)) : std::string();
    }
    std::int64_t i64(int c) const { return sqlite3_column_int64(m_s, c); }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(m_db));
    }
    sqlite3* m_db;
    sqlite3_stmt* m_s;
};

// An empty list gives "[]" and not an empty string, so a column may hold either form for no
// entries, depending on whether the writer calls this.
std::string toJsonList(const std::vector<std::string>& v)
{
    boost::json::array a;
    for (const auto& s : v)
        a.emplace_back(s);
    return boost::json::serialize(a);
}

// Lenient by design of its error paths: an empty string, malformed JSON or a value that isn't an
// array gives an empty list, and array elements that aren't strings are skipped. One bad row
// therefore doesn't make a whole page of messages fail.
std::vector<std::string> fromJsonList(const std::string& s)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    boost::system::error_code ec;
    auto v = boost::json::parse(s, ec);
    if (ec || !v.is_array())
        return out;
    for (const auto& e : v.get_array())
        if (e.is_string())
            out.emplace_back(e.get_string());
    return out;
}

// Schema step 1. IF NOT EXISTS lets it run on a file that has these tables but still reports
// user_version 0. Databases past this step don't run it again, so a change to a table has to be a
// new step at the end of the list in migrate(). The default of -1 for totp_last_step lets a first
// step of 0 count as newer.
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

// The order is a contract with readUser(), which reads by position: a column added in the middle
// shifts those after it.
const char* kUserCols = "id, username, pw_hash, avatar, role, banned, created_at, totp_enabled, "
                        "totp_secret, totp_pending, totp_last_step";

// Needs a statement whose last step() returned true and whose select list begins with kUserCols.
// The two blob columns may be NULL and then come out as empty strings.
UserRec readUser(const Stmt& s)
{
    UserRec u;
    u.id = s.text(0);
    u.username = s.text(1);
    u.pwHash = s.text(2);
    u.avatar = s.text(3);
    u.role = s.text(4);
    u.banned = s.i64(5) != 0;
    u.createdAt = s.i64(6);
    u.totpEnabled = s.i64(7) != 0;
    u.totpSecret = s.blobAt(8);
    u.totpPending = s.blobAt(9);
    u.totpLastStep = s.i64(10);
    return u;
}

// The sender's name, avatar and role are joined in at read time, so a rename shows on old messages
// too. LEFT JOIN with COALESCE keeps a message whose sender has no row, with the role falling back
// to 'user'. The trailing space lets callers append their WHERE directly, and readMsg() depends on
// the column order.
const char* kMsgSelect = "SELECT m.id, m.kind, m.from_id, m.content, m.images, m.time, m.to_id, m.gid, "
                         "COALESCE(u.username, ''), COALESCE(u.avatar, ''), COALESCE(u.role, 'user'), m.client_id "
                         "FROM messages m LEFT JOIN users u ON u.id = m.from_id ";

MessageRec readMsg(const Stmt& s)
{
    MessageRec m;
    m.id = s.text(0);
    m.kind = s.text(1);
    m.fromId = s.text(2);
    m.content = s.text(3);
    // Messages without images are stored with an empty string, which fromJsonList() turns into an
    // empty list without parsing.
    m.images = fromJsonList(s.text(4));
    m.time = s.i64(5);
    m.toId = s.text(6);
    m.gid = s.text(7);
    m.fromName = s.text(8);
    m.fromAvatar = s.text(9);
    m.fromRole = s.text(10);
    m.clientId = s.text(11);
    return m;
}

// Absence is reported by an empty optional, an empty list or false, while a failing statement
// throws std::runtime_error. Records are copies and stay valid after the statement is reset.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& path)
    {
        // NOMUTEX leaves out SQLite's lock around the connection, so the caller must see to it
        // that two threads don't use this store at once.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
            != SQLITE_OK) {
            // A failed open can still leave a handle. Its error text belongs to that handle, so it
            // is copied before the close, and the close is done here because a constructor that
            // throws doesn't run the destructor.
            std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open database " + path + ": " + err);
        }
        // A statement that meets another connection's lock keeps trying for up to 5000 ms before
        // it fails as busy.
        sqlite3_busy_timeout(m_db, 5000);
        // WAL lets readers on other connections go on while one connection writes.
        exec("PRAGMA journal_mode=WAL");
        // Under WAL, FULL syncs the log at each commit, so a committed write survives a power cut.
        // raiseReadMark() lowers this for a moment and puts it back.
        exec("PRAGMA synchronous=FULL");
        migrate();
        // Comes after migrate(), which switches foreign keys off to rebuild tables. The setting
        // belongs to the connection and is not stored in the file, so it is made at every open;
        // without it the ON DELETE CASCADE clauses do nothing.
        exec("PRAGMA foreign_keys=ON");
    }
    // The cached statements go first, because sqlite3_close() refuses to close a connection that
    // still has unfinalized ones.
    ~SqliteStore() override
    {
        for (auto& [sql, s] : m_cache)
            sqlite3_finalize(s);
        sqlite3_close(m_db);
    }

    // ---- users
    std::optional<UserRec> userById(const std::string& id) override
    {
        auto s = q(std::string("SELECT ") + kUserCols + " FROM users WHERE id = ?");
        s.binds(id);
        if (s.step())
            return readUser(s);
        return std::nullopt;
    }
    std::optional<UserRec> userByName(const std::string& name) override
    {
        {
            // Exact first: two old accounts whose names share a key since keys became
            // Unicode-aware both keep their logins.
            auto s = q(std::string("SELECT ") + kUserCols + " FROM users WHERE username = ?");
            s.binds(name);
            if (s.step())
                return readUser(s);
        }
        // Reached when no name matches exactly. The key column is unique, so at most one account
        // answers; of two accounts whose names share a key, this finds the one that kept the plain
        // key in rekeyNames().
        auto s = q(std::string("SELECT ") + kUserCols + " FROM users WHERE username_key = ?");
        s.binds(nameKey(name));
        if (s.step())
            return readUser(s);
        return std::nullopt;
    }
    bool createUser(const UserRec& u) override
    {
        // The transaction takes the write lock before the check, so no other connection can add
        // the same key between the check and the insert. Returning false leaves tx uncommitted and
        // its destructor rolls back.
        Tx tx(*this);
        {
            auto e = q("SELECT 1 FROM users WHERE username_key = ?");
            e.binds(nameKey(u.username));
            if (e.step())
                return false;
        }
        // The totp columns are left out, so a new user starts with their defaults whatever the
        // record carries. A duplicate id is not covered by the check above and throws.
        q("INSERT INTO users(id, username, username_key, pw_hash, avatar, role, banned, created_at) "
          "VALUES(?,?,?,?,?,?,?,?)")
            .binds(u.id, u.username, nameKey(u.username), u.pwHash, u.avatar, u.role, u.banned, u.createdAt)
            .run();
        tx.commit();
        return true;
    }
    bool renameUser(const std::string& id, const std::string& name) override
    {
        Tx tx(*this);
        {
            // Leaving out the user's own row allows a change of spelling that keeps the same key;
            // without id <> ? the user's present name would count as taken.
            auto e = q("SELECT 1 FROM users WHERE username_key = ? AND id <> ?");
            e.binds(nameKey(name), id);
            if (e.step())
                return false;
        }
        q("UPDATE users SET username = ?, username_key = ? WHERE id = ?").binds(name, nameKey(name), id).run();
        tx.commit();
        return true;
    }
    void setPasswordHash(const std::string& id, const std::string& hash) override
    {
        q("UPDATE users SET pw_hash = ? WHERE id = ?").binds(hash, id).run();
    }
    void setRole(const std::string& id, const std::string& role) override
    {
        q("UPDATE users SET role = ? WHERE id = ?").binds(role, id).run();
    }
    void setBanned(const std::string& id, bool banned) override
    {
        q("UPDATE users SET banned = ? WHERE id = ?").binds(banned, id).run();
    }
    // Sets the secret and its state in one statement, on condition that lastStep is newer than the
    // stored step. With 100 stored, 100 changes nothing and returns false, while 101 stores the
    // new values and clears the pending secret. The parameters are numbered by hand because the
    // first is a blob and lastStep is used twice.
    bool setTotp(const std::string& id, const std::string& sealed, bool enabled, std::int64_t lastStep) override
    {
        auto s = q("UPDATE users SET totp_secret = ?, totp_enabled = ?, totp_last_step = ?, totp_pending = NULL "
                   "WHERE id = ? AND totp_last_step < ?");
        s.blob(1, sealed).bind(2, enabled).bind(3, lastStep).bind(4, id).bind(5, lastStep);
        s.run();
        // Counts the rows of the latest write on this connection, so it has to be read before
        // another write runs. id is the primary key, so the count is 0 or 1.
        return sqlite3_changes(m_db) == 1;
    }
    // Leaves the active secret and the enabled flag alone; setTotp() is what later replaces the
    // secret and empties this column.
    void setTotpPending(const std::string& id, const std::string& sealed) override
    {
        auto s = q("UPDATE users SET totp_pending = ? WHERE id = ?");
        s.blob(1, sealed).bind(2, id);
        s.run();
    }
    // Comparing and storing are one statement, so a step can be used once. With 500 stored, the
    // first call with 501 returns true; a second call with 501 finds 501 < 501 false and returns
    // false.
    bool setTotpLastStep(const std::string& id, std::int64_t step) override
    {
        q("UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?").binds(step, id, step).run();
        return sqlite3_changes(m_db) == 1;
    }
    std::vector<UserRec> listUsers() override
    {
        std::vector<UserRec> out;
        auto s = q(std::string("SELECT ") + kUserCols + " FROM users ORDER BY created_at");
        while (s.step())
            out.push_back(readUser(s));
        return out;
    }

    // ---- tokens
    void addToken(const std::string& hash, const std::string& userId, std::int64_t expiresAt) override
    {
        // A hash that is already stored throws on the primary key, and an unknown user throws on
        // the foreign key.
        q("INSERT INTO tokens(hash, user_id, expires_at) VALUES(?,?,?)").binds(hash, userId, expiresAt).run();
    }
    std::optional<std::string> userForToken(const std::string& hash, std::int64_t now) override
    {
        // The end time itself no longer counts: a token expiring at 1000 is accepted at 999 and
        // refused at 1000. purgeExpiredTokens() uses the exact opposite, <=, so it can't delete a
        // token that still passes here.
        auto s = q("SELECT user_id FROM tokens WHERE hash = ? AND expires_at > ?");
        s.binds(hash, now);
        if (s.step())
            return s.text(0);
        return std::nullopt;
    }
    void revokeToken(const std::string& hash) override { q("DELETE FROM tokens WHERE hash = ?").binds(hash).run(); }
    std::optional<std::int64_t> tokenExpiresAt(const std::string& hash, std::int64_t now) override
    {
        auto s = q("SELECT expires_at FROM tokens WHERE hash = ? AND expires_at > ?");
        s.binds(hash, now);
        if (s.step())
            return s.i64(0);
        return std::nullopt;
    }
    std::int64_t purgeExpiredTokens(std::int64_t now) override
    {
        q("DELETE FROM tokens WHERE expires_at <= ?").binds(now).run();
        return sqlite3_changes(m_db);
    }
    // Keeps the one token whose hash is given, for instance that of the session making the
    // request. A hash that isn't among the user's tokens spares none of them.
    void revokeUserTokens(const std::string& userId, const std::string& exceptHash) override
    {
        q("DELETE FROM tokens WHERE user_id = ? AND hash <> ?").binds(userId, exceptHash).run();
    }

    // ---- messages
    void addMessage(const MessageRec& m) override
    {
        // The room is derived once, at insert, and has to equal what the readers ask for: the pair
        // name for a direct message, the group id for a group, and an empty string for other
        // kinds, which is how hallMessages() looks up 'global'.
        std::string room = m.kind == "dm" ? dmRoom(m.fromId, m.toId) : m.kind == "group" ? m.gid : "";
        q("INSERT INTO messages(id, kind, room, from_id, content, images, time, to_id, gid, client_id) "
          "VALUES(?,?,?,?,?,?,?,?,?,?)")
            .binds(m.id, m.kind, room, m.fromId, m.content, m.images.empty() ? std::string() : toJsonList(m.images),
                   m.time, m.toId, m.gid, m.clientId)
            .run();
    }
    void addMessages(const std::vector<MessageRec>& ms) override
    {
        // One transaction for the batch means one commit and one sync instead of one per message.
        // If a message fails, for example on a duplicate id, the exception rolls back those
        // inserted before it as well.
        Tx tx(*this);
        for (const auto& m : ms)
            addMessage(m);
        tx.commit();
    }
    std::optional<MessageRec> messageByClientId(const std::string& fromId, const std::string& clientId,
                                                std::int64_t since) override
    {
        if (clientId.empty())  // messages sent without one all have ""
            return std::nullopt;
        // since is inclusive and limits how far back a client id counts as a repeat. Should
        // several rows match, the one inserted last is returned.
        auto s = q(std::string(kMsgSelect)
                   + "WHERE m.from_id = ? AND m.client_id = ? AND m.time >= ? ORDER BY m.seq DESC LIMIT 1");
        s.binds(fromId, clientId, since);
        if (s.step())
            return readMsg(s);
        return std::nullopt;
    }
    std::optional<MessageRec> message(const std::string& id) override
    {
        auto s = q(std::string(kMsgSelect) + "WHERE m.id = ?");
        s.binds(id);
        if (s.step())
            return readMsg(s);
        return std::nullopt;
    }
    void deleteMessage(const std::string& id) override { q("DELETE FROM messages WHERE id = ?").binds(id).run(); }
    std::vector<MessageRec> hallMessages(int limit) override { return roomMessages("global", "", limit); }
    void clearHall() override { q("DELETE FROM messages WHERE kind = 'global'").run(); }
    // First picks the maxRooms rooms with the latest inserted message, then loads up to perRoom
    // messages from each. The map sorts by room name, so the ranking decides which rooms are in it
    // but isn't visible in the result.
    std::map<std::string, std::vector<MessageRec>> dmRooms(const std::string& userId, int maxRooms,
                                                           int perRoom) override
    {
        std::vector<std::string> rooms;
        {
            auto s = q("SELECT room FROM messages WHERE kind = 'dm' AND (from_id = ? OR to_id = ?) "
                       "GROUP BY room ORDER BY MAX(seq) DESC LIMIT ?");
            s.binds(userId, userId, maxRooms);
            while (s.step())
                rooms.push_back(s.text(0));
        }
        std::map<std::string, std::vector<MessageRec>> out;
        for (const auto& r : rooms)
            out[r] = roomMessages("dm", r, perRoom);
        return out;
    }
    std::vector<MessageRec> groupMessages(const std::string& gid, int limit) override
    {
        return roomMessages("group", gid, limit);
    }
    std::vector<MessageRec> roomPage(const std::string& kind, const std::string& room, std::int64_t beforeTime,
                                     const std::string& beforeId, int limit) override
    {
        // An empty beforeId asks for the newest page; beforeTime is then ignored.
        if (beforeId.empty())
            return roomMessages(kind, room, limit);
        std::vector<MessageRec> out;
        {
            // Compares (time, id) as a pair, since time alone would skip or repeat messages that
            // share a timestamp. With (10,a), (10,b), (12,c) and a limit of 2, the newest page is
            // (10,b), (12,c); asking for what lies before (10,b) then gives (10,a).
            auto t = q(std::string(kMsgSelect)
                       + "WHERE m.kind = ? AND m.room = ? AND (m.time, m.id) < (?, ?) "
                         "ORDER BY m.time DESC, m.id DESC LIMIT ?");
            t.binds(kind, room, beforeTime, beforeId, limit);
            while (t.step())
                out.push_back(readMsg(t));
        }
        // The query runs from the newest down so that LIMIT keeps the rows nearest the cursor;
        // callers get them oldest first.
        std::reverse(out.begin(), out.end());
        return out;
    }

    // ---- read marks
    // A mark is worth less than a flush to disk: committed to the log without waiting for it,
    // so a power cut may forget the newest marks (their messages count as unread again) but
    // never anything else; the next flushed commit carries them to disk as well.
    bool raiseReadMark(const std::string& userId, const ReadMark& mark) override
    {
        // SQLite refuses to change this setting inside a transaction, so this method must not be
        // called while a Tx is open.
        exec("PRAGMA synchronous=NORMAL");
        // Puts FULL back on every way out, also when the insert throws. It calls sqlite3_exec
        // directly because exec() can throw, which a destructor must not do.
        struct Restore {
            sqlite3* db;
            ~Restore() { sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
        } restore{m_db};
        // Inserts the first mark of a room and afterwards moves it forward only. With (100,"b")
        // stored, (100,"a") is ignored, while (100,"c") and (101,"a") replace it. The WHERE makes
        // an old mark that arrives late harmless.
        q("INSERT INTO read_marks(user_id, room, msg_id, time) VALUES(?,?,?,?) "
          "ON CONFLICT(user_id, room) DO UPDATE SET msg_id = excluded.msg_id, time = excluded.time "
          "WHERE (excluded.time, excluded.msg_id) > (read_marks.time, read_marks.msg_id)")
            .binds(userId, mark.room, mark.msgId, mark.time)
            .run();
        // 1 when the mark was inserted or moved, 0 when the stored one was as new or newer. The
        // value is taken before restore runs.
        return sqlite3_changes(m_db) == 1;
    }
    std::vector<ReadMark> readMarks(const std::string& userId) override
    {
        std::vector<ReadMark> out;
        auto s = q("SELECT room, msg_id, time FROM read_marks WHERE user_id = ? ORDER BY room");
        s.binds(userId);
        while (s.step())
            out.push_back({s.text(0), s.text(1), s.i64(2)});
        return out;
    }

    // ---- groups
    void createGroup(const GroupRec& g, const std::vector<std::string>& memberIds) override
    {
        // The group row goes in first because the member rows refer to it.
        Tx tx(*this);
        q("INSERT INTO groups(id, name, owner, avatar, join_policy, created_at) VALUES(?,?,?,?,?,?)")
            .binds(g.id, g.name, g.owner, g.avatar, g.joinPolicy, g.createdAt)
            .run();
        // OR IGNORE drops an id listed twice, but not a foreign key failure: an unknown user
        // throws and the whole group is rolled back. The owner gets no member row unless memberIds
        // contains it.
        for (const auto& m : memberIds)
            q("INSERT OR IGNORE INTO group_members(gid, user_id) VALUES(?,?)").binds(g.id, m).run();
        tx.commit();
    }
    // Reads the group with its owner's name, then its members in the order they were added. An
    // unknown id returns before the second query.
    std::optional<GroupRec> group(const std::string& gid) override
    {
        GroupRec g;
        {
            auto s = q("SELECT g.id, g.name, g.owner, g.avatar, g.join_policy, g.created_at, COALESCE(u.username, '') "
                       "FROM groups g LEFT JOIN users u ON u.id = g.owner WHERE g.id = ?");
            s.binds(gid);
            if (!s.step())
                return std::nullopt;
            g.id = s.text(0);
            g.name = s.text(1);
            g.owner = s.text(2);
            g.avatar = s.text(3);
            g.joinPolicy = s.text(4);
            g.createdAt = s.i64(5);
            g.ownerName = s.text(6);
        }
        auto s = q("SELECT m.user_id, COALESCE(u.username, ''), COALESCE(u.avatar, '') FROM group_members m "
                   "LEFT JOIN users u ON u.id = m.user_id WHERE m.gid = ? ORDER BY m.seq");
        s.binds(gid);
        while (s.step())
            g.members.push_back({s.text(0), s.text(1), s.text(2)});
        // Taken from the list just loaded, so it agrees with members; searchGroups() counts in SQL
        // because it doesn't load them.
        g.memberCount = static_cast<std::int64_t>(g.members.size());
        return g;
    }
    std::vector<std::string> groupIdsOf(const std::string& userId) override
    {
        std::vector<std::string> out;
        auto s = q("SELECT gid FROM group_members WHERE user_id = ? ORDER BY seq");
        s.binds(userId);
        while (s.step())
            out.push_back(s.text(0));
        return out;
    }
    void addMembers(const std::string& gid, const std::vector<std::string>& ids) override
    {
        Tx tx(*this);
        // Someone who is already a member keeps the existing row, and with it their place in the
        // member order.
        for (const auto& m : ids)
            q("INSERT OR IGNORE INTO group_members(gid, user_id) VALUES(?,?)").binds(gid, m).run();
        tx.commit();
    }
    void removeMember(const std::string& gid, const std::string& userId) override
    {
        q("DELETE FROM group_members WHERE gid = ? AND user_id = ?").binds(gid, userId).run();
    }
    void renameGroup(const std::string& gid, const std::string& name) override
    {
        q("UPDATE groups SET name = ? WHERE id = ?").binds(name, gid).run();
    }
    void setJoinPolicy(const std::string& gid, const std::string& policy) override
    {
        q("UPDATE groups SET join_policy = ? WHERE id = ?").binds(policy, gid).run();
    }
    void deleteGroup(const std::string& gid) override
    {
        Tx tx(*this);
        // Messages have no foreign key to groups, since their gid is empty for other kinds, so the
        // cascade doesn't reach them and they are deleted by hand in the same transaction.
        q("DELETE FROM messages WHERE kind = 'group' AND room = ?").binds(gid).run();
        q("DELETE FROM groups WHERE id = ?").binds(gid).run();  // members and applications follow
        tx.commit();
    }
    std::vector<GroupRec> searchGroups(const std::string& keyword, int limit) override
    {
        // Builds a LIKE pattern that finds the keyword anywhere in the name. LIKE's wildcards and
        // the escape character itself get a backslash, so 50%_a becomes %50\%\_a% and matches
        // literally. An empty keyword gives %% and matches every name.
        std::string pattern = "%";
        for (char c : keyword) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        // The id must match in full, so the unescaped keyword is bound a second time for it. LIKE
        // ignores case for ASCII letters only.
        auto s = q("SELECT g.id, g.name, g.owner, g.avatar, COALESCE(u.username, ''), "
                   "(SELECT COUNT(*) FROM group_members m WHERE m.gid = g.id) "
                   "FROM groups g LEFT JOIN users u ON u.id = g.owner "
                   "WHERE g.name LIKE ? ESCAPE '\\' OR g.id = ? ORDER BY g.created_at LIMIT ?");
        s.binds(pattern, keyword, limit);
        std::vector<GroupRec> out;
        while (s.step()) {
            // A short form of the record: members, join policy and creation time aren't filled in
            // here, unlike in group().
            GroupRec g;
            g.id = s.text(0);
            g.name = s.text(1);
            g.owner = s.text(2);
            g.avatar = s.text(3);
            g.ownerName = s.text(4);
            g.memberCount = s.i64(5);
            out.push_back(std::move(g));
        }
        return out;
    }
    std::vector<GroupRec> listGroups() override
    {
        // Ids are collected first and each group is then loaded by group(), so the cost grows with
        // the list: 10 groups take 1 + 2 * 10 = 21 statements.
        std::vector<std::string> ids;
        {
            auto s = q("SELECT id FROM groups ORDER BY created_at");
            while (s.step())
                ids.push_back(s.text(0));
        }
        std::vector<GroupRec> out;
        // A group deleted by another connection after the ids were read comes back empty and is
        // left out.
        for (const auto& id : ids)
            if (auto g = group(id))
                out.push_back(std::move(*g));
        return out;
    }

    // ---- join applications
    void addApply(const ApplyRec& a) override
    {
        q("INSERT INTO group_applies(id, gid, from_id, time, status) VALUES(?,?,?,?,?)")
            .binds(a.id, a.gid, a.fromId, a.time, a.status)
            .run();
    }
    std::optional<ApplyRec> apply(const std::string& id) override
    {
        auto v = applies("a.id = ?", id);
        if (v.empty())
            return std::nullopt;
        return v.front();
    }
    // The condition on 'pending' lets a request be decided once. If one caller accepts and another
    // rejects, the first changes the row and gets true; the second matches no row and gets false.
    bool setApplyStatus(const std::string& id, const std::string& status) override
    {
        q("UPDATE group_applies SET status = ? WHERE id = ? AND status = 'pending'").binds(status, id).run();
        return sqlite3_changes(m_db) == 1;
    }
    std::optional<ApplyRec> pendingApply(const std::string& gid, const std::string& userId) override
    {
        auto s = q("SELECT id FROM group_applies WHERE gid = ? AND from_id = ? AND status = 'pending'");
        s.binds(gid, userId);
        if (!s.step())
            return std::nullopt;
        // Copied out before the second query. s is still open then, which is fine because apply()
        // uses different SQL and so another handle.
        std::string id = s.text(0);
        return apply(id);
    }
    std::vector<ApplyRec> pendingAppliesForOwner(const std::string& ownerId) override
    {
        // A row whose group is missing has a NULL owner from the LEFT JOIN and can't match.
        return applies("a.status = 'pending' AND g.owner = ?", ownerId);
    }
    std::vector<ApplyRec> pendingApplies() override { return applies("a.status = 'pending'"); }

    // ---- friends
    std::vector<UserRec> friendsOf(const std::string& userId) override
    {
        std::vector<UserRec> out;
        // The friends table shares no column name with users, so the user columns need no prefix.
        auto s = q(std::string("SELECT ") + kUserCols
                   + " FROM friends f JOIN users u ON u.id = f.b WHERE f.a = ? ORDER BY f.seq");
        s.binds(userId);
        while (s.step())
            out.push_back(readUser(s));
        return out;
    }
    // One lookup covers both directions because accepting a request stores the pair both ways
    // round.
    bool areFriends(const std::string& a, const std::string& b) override
    {
        auto s = q("SELECT 1 FROM friends WHERE a = ? AND b = ?");
        s.binds(a, b);
        return s.step();
    }
    void acceptFriendRequest(const std::string& requestId) override
    {
        auto r = friendRequest(requestId);
        if (!r)
            return;
        // The status changes and both friend rows commit together, so a friendship can't be left
        // stored in one direction.
        Tx tx(*this);
        q("UPDATE friend_requests SET status = 'accepted' WHERE id = ?").binds(requestId).run();
        // Any request the other way round is settled by this one as well.
        q("UPDATE friend_requests SET status = 'accepted' WHERE from_id = ? AND to_id = ? AND status = 'pending'")
            .binds(r->toId, r->fromId)
            .run();
        // The pair is written in both orders, which lets friendsOf() and areFriends() search
        // column a alone. OR IGNORE covers two users who are friends already.
        q("INSERT OR IGNORE INTO friends(a, b) VALUES(?,?)").binds(r->fromId, r->toId).run();
        q("INSERT OR IGNORE INTO friends(a, b) VALUES(?,?)").binds(r->toId, r->fromId).run();
        tx.commit();
    }
    void addFriendRequest(const FriendRequestRec& r) override
    {
        q("INSERT INTO friend_requests(id, from_id, to_id, time, status) VALUES(?,?,?,?,?)")
            .binds(r.id, r.fromId, r.toId, r.time, r.status)
            .run();
    }
    std::optional<FriendRequestRec> friendRequest(const std::string& id) override
    {
        auto v = requests("r.id = ?", id);
        if (v.empty())
            return std::nullopt;
        return v.front();
    }
    void setFriendRequestStatus(const std::string& id, const std::string& status) override
    {
        q("UPDATE friend_requests SET status = ? WHERE id = ?").binds(status, id).run();
    }
    // Directional in spite of its name: a request from to to from isn't found, so checking both
    // ways takes two calls.
    std::optional<FriendRequestRec> pendingRequestBetween(const std::string& from, const std::string& to) override
    {
        auto s = q("SELECT id FROM friend_requests WHERE from_id = ? AND to_id = ? AND status = 'pending'");
        s.binds(from, to);
        if (!s.step())
            return std::nullopt;
        std::string id = s.text(0);
        return friendRequest(id);
    }
    std::vector<FriendRequestRec> pendingRequestsTo(const std::string& userId) override
    {
        return requests("r.status = 'pending' AND r.to_id = ?", userId);
    }

    // ---- moments
    void addMoment(const MomentRec& m) override
    {
        // A moment without images is stored as "[]" where a message stores an empty string; both
        // read back as an empty list.
        q("INSERT INTO moments(id, author, text, images, time) VALUES(?,?,?,?,?)")
            .binds(m.id, m.author, m.text, toJsonList(m.images), m.time)
            .run();
    }
    std::optional<MomentRec> moment(const std::string& id) override
    {
        // With feed false the limit isn't used; the id alone picks the row.
        auto v = moments(false, id, 1);
        if (v.empty())
            return std::nullopt;
        return v.front();
    }
    void deleteMoment(const std::string& id) override
    {
        q("DELETE FROM moments WHERE id = ?").binds(id).run();  // likes and comments follow
    }
    // The result says whether the moment exists, not whether it is liked now: adding and removing
    // a like both return true.
    bool toggleLike(const std::string& mid, const std::string& userId) override
    {
        Tx tx(*this);
        {
            auto m = q("SELECT 1 FROM moments WHERE id = ?");
            m.binds(mid);
            if (!m.step())
                return false;
        }
        // Decided before either write, inside the same transaction. Liking again after a removal
        // inserts a new row with a higher seq, so the user moves to the end of the list of likes.
        bool liked;
        {
            auto s = q("SELECT 1 FROM moment_likes WHERE mid = ? AND user_id = ?");
            s.binds(mid, userId);
            liked = s.step();
        }
        if (liked)
            q("DELETE FROM moment_likes WHERE mid = ? AND user_id = ?").binds(mid, userId).run();
        else
            q("INSERT INTO moment_likes(mid, user_id) VALUES(?,?)").binds(mid, userId).run();
        tx.commit();
        return true;
    }
    void addComment(const std::string& mid, const CommentRec& c) override
    {
        // There is no check that the moment exists; the foreign key on mid makes an unknown one
        // throw.
        q("INSERT INTO moment_comments(id, mid, author, text, time) VALUES(?,?,?,?,?)")
            .binds(c.id, mid, c.author, c.text, c.time)
            .run();
    }
    std::vector<MomentRec> feed(int limit) override { return moments(true, {}, limit); }

    // ---- meta
    std::optional<std::string> meta(const std::string& key) override
    {
        auto s = q("SELECT value FROM meta WHERE key = ?");
        s.binds(key);
        if (s.step())
            return s.text(0);
        return std::nullopt;
    }
    // Counts calls to q() and exec(), not rows or steps. A script run by exec() counts as one, and
    // the direct sqlite3_exec calls in destructors aren't counted.
    std::uint64_t statementsRun() const override { return m_statements; }

    void setMeta(const std::string& key, const std::string& value) override
    {
        q("INSERT INTO meta(key, value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
            .binds(key, value)
            .run();
    }
    // Raises a stored number and returns what is stored afterwards: with "12" stored, raising to
    // 10 returns 12. Meta values are text, so the casts are needed; compared as text, "9" would
    // beat "10". One statement reads, compares and writes, so no other connection can get in
    // between.
    std::int64_t raiseMeta(const std::string& key, std::int64_t value) override
    {
        auto s = q("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE "
                   "SET value = MAX(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER)) RETURNING value");
        s.binds(key, std::to_string(value));
        return s.step() ? std::atoll(s.text(0).c_str()) : value;
    }

private:
    // Write transaction taken with BEGIN IMMEDIATE; rolled back unless committed.
    class Tx {
    public:
        // SQLite can't nest BEGIN, so a depth count lets an inner Tx join the transaction already
        // open. IMMEDIATE takes the write lock at once, which is why a check made inside a Tx
        // still holds when the write follows.
        explicit Tx(SqliteStore& s) : m_s(s)
        {
            if (m_s.m_txDepth++ == 0)
                m_s.exec("BEGIN IMMEDIATE");
        }
        // Only the outermost commit writes to the database; an inner one just lowers the count,
        // and its changes still depend on the outer one.
        void commit()
        {
            if (--m_s.m_txDepth == 0)
                m_s.exec("COMMIT");
            m_done = true;
        }
        // Runs on early returns and while an exception unwinds, so it calls sqlite3_exec directly
        // and ignores the result instead of risking a throw.
        ~Tx()
        {
            if (!m_done && --m_s.m_txDepth == 0)
                sqlite3_exec(m_s.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }

    private:
        SqliteStore& m_s;
        bool m_done = false;
    };

    void exec(const char* sql)
    {
        ++m_statements;
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "unknown";
            sqlite3_free(err);
            throw std::runtime_error("sqlite: " + e);
        }
    }
    // Returns the cached statement for this exact SQL text, preparing it on first use. Two live
    // Stmts with the same text share one handle, and destroying one resets the other, so a method
    // must finish with a query before it or a callee issues the same text again. Values belong in
    // binds: put into the text, each new value would add a cache entry that lasts as long as the
    // store.
    Stmt q(const std::string& sql)
    {
        ++m_statements;
        auto it = m_cache.find(sql);
        if (it == m_cache.end()) {
            sqlite3_stmt* s = nullptr;
            // PERSISTENT tells SQLite the statement will be kept for long. On failure the throw
            // comes before the cache is touched, so no null handle is stored.
            if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
                throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(m_db));
            it = m_cache.emplace(sql, s).first;
        }
        return Stmt(m_db, it->second);
    }
    // Sorts the two ids so both directions share a room: u2 to u1 and u1 to u2 both give u1_u2.
    static std::string dmRoom(const std::string& a, const std::string& b) { return a < b ? a + "_" + b : b + "_" + a; }

    std::vector<MessageRec> roomMessages(const std::string& kind, const std::string& room, int limit)
    {
        std::vector<MessageRec> out;
        {
            // Sorts newest first so that LIMIT cuts off the oldest, with id settling equal times.
            // roomPage() uses the same order, which lets it continue from the oldest message
            // returned here.
            auto t = q(std::string(kMsgSelect)
                       + "WHERE m.kind = ? AND m.room = ? ORDER BY m.time DESC, m.id DESC LIMIT ?");
            t.binds(kind, room, limit);
            while (t.step())
                out.push_back(readMsg(t));
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    // where is pasted into the SQL, so it must be fixed text from this class with a ? for each
    // value; args are bound in that order. It can use the aliases a for the application, g for its
    // group and u for the applicant.
    template <typename... A> std::vector<ApplyRec> applies(const std::string& where, const A&... args)
    {
        auto s = q("SELECT a.id, a.gid, a.from_id, a.status, a.time, COALESCE(g.name, ''), COALESCE(u.username, ''), "
                   "COALESCE(u.avatar, '') FROM group_applies a LEFT JOIN groups g ON g.id = a.gid "
                   "LEFT JOIN users u ON u.id = a.from_id WHERE "
                   + where + " ORDER BY a.time");
        s.binds(args...);
        std::vector<ApplyRec> out;
        // The braces fill ApplyRec by position, so the select list, these reads and the order of
        // the struct's fields have to change together.
        while (s.step())
            out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.i64(4), s.text(5), s.text(6), s.text(7)});
        return out;
    }

    std::vector<FriendRequestRec> requests(const std::string& where, const std::string& arg)
    {
        // Works like applies(), with u as the sender of the request. where must contain exactly
        // one ?, since one value is bound.
        auto s
            = q("SELECT r.id, r.from_id, r.to_id, r.status, r.time, COALESCE(u.username, ''), COALESCE(u.avatar, '') "
                "FROM friend_requests r LEFT JOIN users u ON u.id = r.from_id WHERE "
                + where + " ORDER BY r.time");
        s.binds(arg);
        std::vector<FriendRequestRec> out;
        while (s.step())
            out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.i64(4), s.text(5), s.text(6)});
        return out;
    }

    // The feed (newest `limit`) or one moment, in three queries whatever the number of
    // moments: the moments, then the likes and the comments of all of them.
    std::vector<MomentRec> moments(bool feed, const std::string& id, int limit)
    {
        // A subquery put into all three statements below. Both forms have a single parameter, the
        // limit for the feed or the id for one moment, so each statement needs just one bind.
        // SELECT ? makes a one-row set of the id.
        const std::string chosen = feed ? "SELECT id FROM moments ORDER BY seq DESC LIMIT ?" : "SELECT ?";
        auto bindChosen = [&](Stmt& s) {
            if (feed)
                s.binds(limit);
            else
                s.binds(id);
        };
        std::vector<MomentRec> out;
        // Maps a moment's id to its position in out, so that likes and comments can be attached
        // without searching the list.
        std::unordered_map<std::string, std::size_t> index;
        {
            auto s = q("SELECT m.id, m.author, m.text, m.images, m.time, COALESCE(u.username, ''), "
                       "COALESCE(u.avatar, '') FROM moments m LEFT JOIN users u ON u.id = m.author "
                       "WHERE m.id IN ("
                       + chosen + ") ORDER BY m.seq DESC");
            bindChosen(s);
            while (s.step()) {
                MomentRec m;
                m.id = s.text(0);
                m.author = s.text(1);
                m.text = s.text(2);
                m.images = fromJsonList(s.text(3));
                m.time = s.i64(4);
                m.authorName = s.text(5);
                m.authorAvatar = s.text(6);
                // Set before the push, when out.size() is the position the moment is about to get,
                // and before m is moved from.
                index[m.id] = out.size();
                out.push_back(std::move(m));
            }
        }
        if (out.empty())
            return out;
        {
            // The subquery runs again here, so it can pick a moment that another connection added
            // since the first query. Rows whose id isn't in index are skipped; using index[...]
            // instead would attach them to position 0.
            auto l = q("SELECT mid, user_id FROM moment_likes WHERE mid IN (" + chosen + ") ORDER BY seq");
            bindChosen(l);
            while (l.step())
                if (auto it = index.find(l.text(0)); it != index.end())
                    out[it->second].likes.push_back(l.text(1));
        }
        // Comments come in the order they were added, with the author's present name joined in.
        auto c = q("SELECT c.mid, c.id, c.author, c.text, c.time, COALESCE(u.username, '') FROM moment_comments c "
                   "LEFT JOIN users u ON u.id = c.author WHERE c.mid IN ("
                   + chosen + ") ORDER BY c.seq");
        bindChosen(c);
        while (c.step())
            if (auto it = index.find(c.text(0)); it != index.end())
                out[it->second].comments.push_back({c.text(1), c.text(2), c.text(3), c.i64(4), c.text(5)});
        return out;
    }

    // Ordered schema changes; PRAGMA user_version is the number of those applied.
    void migrate()
    {
        // A new file reports user_version 0, so it goes through the whole list of steps.
        int version = 0;
        {
            auto s = q("PRAGMA user_version");
            if (s.step())
                version = static_cast<int>(s.i64(0));
        }
        // A step's position is its meaning: steps[0] brings the schema to 1, steps[4] to 5. Append
        // new ones and leave the order alone, because a database records just how many it has had.
        const std::function<void()> steps[] = {
            [this] { exec(kSchema); },  // 1
            [this] { exec(kForeignKeys); },  // 2
            [this] { rekeyNames(); },  // 3
            [this] { exec(kClientIds); },  // 4
            [this] { exec(kHistory); },  // 5
        };
        const int latest = static_cast<int>(std::size(steps));
        // This code doesn't know what later steps changed, so it refuses the file before touching
        // a table.
        if (version > latest)
            throw std::runtime_error("the database was written by a newer server (schema " + std::to_string(version)
                                     + ")");
        // A database at version 3 runs steps[3] and steps[4] and ends at 5; one at 5 skips the
        // loop.
        for (int v = version; v < latest; ++v) {
            // Tables are rebuilt with foreign keys off; the check below proves them before commit.
            exec("PRAGMA foreign_keys=OFF");
            Tx tx(*this);
            steps[v]();
            {
                // The check returns a row for each broken reference, so one row is enough to stop.
                // The throw leaves tx uncommitted and the step is undone.
                auto s = q("PRAGMA foreign_key_check");
                if (s.step())
                    throw std::runtime_error("schema migration " + std::to_string(v + 1) + " broke a reference");
            }
            exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
            tx.commit();
        }
    }

    // Name keys become Unicode-aware. Two old accounts whose names now share a key both keep
    // working: the older keeps the key, the later gets a unique one and is found by its exact name.
    void rekeyNames()
    {
        std::vector<std::pair<std::string, std::string>> users;
        {
            // Oldest account first, with rowid settling equal times, because the first to claim a
            // key in the loop below keeps it.
            auto s = q("SELECT id, username FROM users ORDER BY created_at, rowid");
            while (s.step())
                users.emplace_back(s.text(0), s.text(1));
        }
        // Moves every row to a placeholder key made from its id. Otherwise one user's new key
        // could equal another's old key that hasn't been rewritten yet, and the UNIQUE constraint
        // would fail halfway.
        q("UPDATE users SET username_key = '\n' || id").run();
        std::unordered_set<std::string> taken;
        for (const auto& [id, name] : users) {
            std::string key = nameKey(name);
            // If users 1 and 2 both map to the key k, the first gets k and the second k, a newline
            // and 2. An empty key gets the suffix too and is never put into taken.
            if (key.empty() || !taken.insert(key).second)
                key += "\n" + id;
            q("UPDATE users SET username_key = ? WHERE id = ?").binds(key, id).run();
        }
    }

    sqlite3* m_db = nullptr;
    // Owns the prepared statements; they are finalized in the destructor and not before.
    std::unordered_map<std::string, sqlite3_stmt*> m_cache;
    // Number of Tx objects now open, 0 when there is no transaction.
    int m_txDepth = 0;
    std::uint64_t m_statements = 0;
};

}  // namespace

// The caller owns the store. It throws if the file can't be opened or a schema step fails, so a
// returned store is at the latest schema.
std::unique_ptr<Store> openSqliteStore(const std::string& path)
{
    return std::make_unique<SqliteStore>(path);
}

}  // namespace hsrv
