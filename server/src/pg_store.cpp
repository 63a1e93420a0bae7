/*
 * Keeps users, tokens, messages, groups, friendships, moments and key-value settings in PostgreSQL
 * and hands the store out through openPgStore(). Opening it brings the schema up to date first. A
 * call then picks a statement by enum value, borrows a pooled connection through withConn(), runs
 * the statement by its prepared name and reads the result columns by position. So three orders
 * must stay in step: enum against SQL text, selected columns against row readers, and arguments
 * against $n placeholders. Threads share the pool's idle list and open count, which one mutex
 * guards.
 */
#include "pg_store.h"

#include "names.h"
#include "util.h"

#include <boost/json.hpp>
#include <pqxx/pqxx>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace hsrv {
namespace {

// ---------------------------------------------------------------- schema

struct Migration {
    // Versions must rise through the array: migrate() takes the last entry as the newest and
    // applies, in array order, the entries above the maximum the database has recorded. An entry
    // numbered at or below that maximum is skipped there.
    int version;
    // Null marks a step done in C++: migrate() then calls rekeyNames(), whatever version the entry
    // carries. The text may hold several statements because it is executed without parameters.
    const char* sql;
};

// Ordered; a database records the versions it has. Never edit one that has shipped: add another.
const Migration kMigrations[] = {
    {1, R"SQL(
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
)SQL"},
    // Unicode-aware name keys (names.h), computed for the rows already there.
    {2, nullptr},
    // References between rows, as the SQLite store declares them: rows whose parent is already
    // gone are dropped first.
    {3, R"SQL(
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
)SQL"},
    // The sender's own id for a message, so a repeated command is recognised.
    {4, R"SQL(
ALTER TABLE messages ADD COLUMN client_id TEXT NOT NULL DEFAULT '';
CREATE INDEX messages_client ON messages(from_id, client_id) WHERE client_id <> '';
)SQL"},
    // Rooms list their messages by (time, id), so a page of history continues exactly where the
    // one before ended; and one read mark per user and room.
    {5, R"SQL(
DROP INDEX messages_room;
CREATE INDEX messages_room_time ON messages(kind, room, time, id);
CREATE TABLE read_marks(
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, room TEXT NOT NULL,
  msg_id TEXT NOT NULL, time BIGINT NOT NULL, PRIMARY KEY(user_id, room));
)SQL"},
};

// Any constant: it only keeps two nodes from migrating the same database at once.
const long long kMigrationLock = 0x68616c6379;

// ---------------------------------------------------------------- statements

const char* kUserCols = "id, username, pw_hash, avatar, role, banned, created_at, totp_enabled, "
                        "totp_secret, totp_pending, totp_last_step";

// These selects are macros so that adjacent string literals join them with the rest of a
// statement. The column order here is the one readMsg() indexes. The COALESCE calls cover the LEFT
// JOIN finding no user, where the joined columns would be NULL. A statement using this must name
// its tables m and u.
#define MSG_SELECT                                                                                                     \
    "SELECT m.id, m.kind, m.from_id, m.content, m.images, m.time, m.to_id, m.gid, COALESCE(u.username, ''), "          \
    "COALESCE(u.avatar, ''), COALESCE(u.role, 'user'), m.client_id "
// Ends in WHERE, so a user of this macro must go on with a condition. The eight columns are in the
// order that readApply() fills its record.
#define APPLY_SELECT                                                                                                   \
    "SELECT a.id, a.gid, a.from_id, a.status, a.time, COALESCE(g.name, ''), COALESCE(u.username, ''), "                \
    "COALESCE(u.avatar, '') FROM group_applies a LEFT JOIN groups g ON g.id = a.gid "                                  \
    "LEFT JOIN users u ON u.id = a.from_id WHERE "
// Also ends in WHERE. Only the sender is joined, so the name and avatar in the record are those of
// from_id, not of the recipient.
#define REQUEST_SELECT                                                                                                 \
    "SELECT r.id, r.from_id, r.to_id, r.status, r.time, COALESCE(u.username, ''), COALESCE(u.avatar, '') "             \
    "FROM friend_requests r LEFT JOIN users u ON u.id = r.from_id WHERE "
// Stops before WHERE, unlike the two above, because the feed continues straight with ORDER BY
// while the lookup by id adds its own WHERE.
#define MOMENT_SELECT                                                                                                  \
    "SELECT m.id, m.author, m.text, m.images, m.time, COALESCE(u.username, ''), COALESCE(u.avatar, '') "               \
    "FROM moments m LEFT JOIN users u ON u.id = m.author "
// The moment id comes first because moments() uses column 0 to find the post that a comment
// belongs to.
#define COMMENT_SELECT                                                                                                 \
    "SELECT c.mid, c.id, c.author, c.text, c.time, COALESCE(u.username, '') FROM moment_comments c "                   \
    "LEFT JOIN users u ON u.id = c.author "
// Repeats the feed's own choice of posts, with the same order and the same limit in $1, so likes
// and comments can be fetched without sending a list of ids.
#define FEED_IDS "(SELECT id FROM moments ORDER BY seq DESC LIMIT $1)"

// Each value is an index into kSql and also the number in the prepared statement's name. A new
// statement needs its enum entry and its SQL at the same position, before StatementCount, which
// must stay last because it serves as the count.
enum S : int {
    UserById,
    UserByName,
    UserByExactName,
    CreateUser,
    RenameUser,
    SetPassword,
    SetRole,
    SetBanned,
    SetTotp,
    SetTotpPending,
    ClaimTotpStep,
    ListUsers,
    AddToken,
    UserForToken,
    RevokeToken,
    RevokeUserTokens,
    AddMessage,
    MessageById,
    MessageByClientId,
    DeleteMessage,
    RoomMessages,
    RoomPageBefore,
    RaiseReadMark,
    ReadMarks,
    ClearHall,
    DmRooms,
    CreateGroup,
    AddMember,
    GroupById,
    GroupMembers,
    GroupIdsOf,
    RemoveMember,
    RenameGroup,
    SetJoinPolicy,
    DeleteGroupMembers,
    DeleteGroupMessages,
    DeleteGroupApplies,
    DeleteGroup,
    SearchGroups,
    AllGroups,
    AllMembers,
    AddApply,
    ApplyById,
    SetApplyStatus,
    PendingApply,
    PendingAppliesForOwner,
    PendingApplies,
    FriendsOf,
    AreFriends,
    AcceptRequest,
    AcceptReverseRequests,
    AddFriend,
    AddFriendRequest,
    RequestById,
    SetRequestStatus,
    PendingRequestBetween,
    PendingRequestsTo,
    AddMoment,
    MomentById,
    MomentLikes,
    MomentComments,
    DeleteMomentLikes,
    DeleteMomentComments,
    DeleteMoment,
    ToggleLike,
    AddComment,
    Feed,
    FeedLikes,
    FeedComments,
    GetMeta,
    SetMeta,
    RaiseMeta,
    TokenExpiresAt,
    PurgeTokens,
    StatementCount
};

// Index = S above.
const std::string kSql[] = {
    std::string("SELECT ") + kUserCols + " FROM users WHERE id = $1",
    std::string("SELECT ") + kUserCols + " FROM users WHERE username_key = $1",
    std::string("SELECT ") + kUserCols + " FROM users WHERE username = $1",
    "INSERT INTO users(id, username, username_key, pw_hash, avatar, role, banned, created_at) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (username_key) DO NOTHING",
    "UPDATE users SET username = $2, username_key = $3 WHERE id = $1",
    "UPDATE users SET pw_hash = $2 WHERE id = $1",
    "UPDATE users SET role = $2 WHERE id = $1",
    "UPDATE users SET banned = $2 WHERE id = $1",
    // The step moves only forward, so a code accepted on one node is refused on every other.
    "UPDATE users SET totp_secret = $2, totp_enabled = $3, totp_last_step = $4, totp_pending = NULL "
    "WHERE id = $1 AND totp_last_step < $4",
    "UPDATE users SET totp_pending = $2 WHERE id = $1",
    "UPDATE users SET totp_last_step = $2 WHERE id = $1 AND totp_last_step < $2",
    std::string("SELECT ") + kUserCols + " FROM users ORDER BY created_at, id",
    "INSERT INTO tokens(hash, user_id, expires_at) VALUES($1, $2, $3)",
    "SELECT user_id FROM tokens WHERE hash = $1 AND expires_at > $2",
    "DELETE FROM tokens WHERE hash = $1",
    "DELETE FROM tokens WHERE user_id = $1 AND hash <> $2",
    "INSERT INTO messages(id, kind, room, from_id, content, images, time, to_id, gid, client_id) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
    MSG_SELECT "FROM messages m LEFT JOIN users u ON u.id = m.from_id WHERE m.id = $1",
    MSG_SELECT "FROM messages m LEFT JOIN users u ON u.id = m.from_id "
               "WHERE m.from_id = $1 AND m.client_id = $2 AND m.time >= $3 ORDER BY m.seq DESC LIMIT 1",
    "DELETE FROM messages WHERE id = $1",
    "SELECT * FROM (" MSG_SELECT "FROM messages m LEFT JOIN users u ON u.id = m.from_id "
    "WHERE m.kind = $1 AND m.room = $2 ORDER BY m.time DESC, m.id DESC LIMIT $3) t ORDER BY t.time, t.id",
    "SELECT * FROM (" MSG_SELECT "FROM messages m LEFT JOIN users u ON u.id = m.from_id "
    "WHERE m.kind = $1 AND m.room = $2 AND (m.time, m.id) < ($3, $4) "
    "ORDER BY m.time DESC, m.id DESC LIMIT $5) t ORDER BY t.time, t.id",
    "INSERT INTO read_marks(user_id, room, msg_id, time) VALUES($1, $2, $3, $4) "
    "ON CONFLICT (user_id, room) DO UPDATE SET msg_id = EXCLUDED.msg_id, time = EXCLUDED.time "
    "WHERE (EXCLUDED.time, EXCLUDED.msg_id) > (read_marks.time, read_marks.msg_id)",
    "SELECT room, msg_id, time FROM read_marks WHERE user_id = $1 ORDER BY room",
    "DELETE FROM messages WHERE kind = 'global'",
    // The newest $2 of the $3 latest conversations of $1 in one query, oldest first within each.
    "SELECT t.id, t.kind, t.from_id, t.content, t.images, t.time, t.to_id, t.gid, COALESCE(u.username, ''), "
    "COALESCE(u.avatar, ''), COALESCE(u.role, 'user'), t.client_id, t.room FROM ("
    "  SELECT m.*, row_number() OVER (PARTITION BY m.room ORDER BY m.time DESC, m.id DESC) AS rn FROM messages m"
    "  WHERE m.room IN (SELECT room FROM messages WHERE kind = 'dm' AND (from_id = $1 OR to_id = $1)"
    "    GROUP BY room ORDER BY MAX(seq) DESC LIMIT $3)"
    "    AND m.kind = 'dm') t "
    "LEFT JOIN users u ON u.id = t.from_id WHERE t.rn <= $2 ORDER BY t.room, t.time, t.id",
    "INSERT INTO groups(id, name, owner, avatar, join_policy, created_at) VALUES($1, $2, $3, $4, $5, $6)",
    "INSERT INTO group_members(gid, user_id) VALUES($1, $2) ON CONFLICT (gid, user_id) DO NOTHING",
    "SELECT g.id, g.name, g.owner, g.avatar, g.join_policy, g.created_at, COALESCE(u.username, '') "
    "FROM groups g LEFT JOIN users u ON u.id = g.owner WHERE g.id = $1",
    "SELECT m.user_id, COALESCE(u.username, ''), COALESCE(u.avatar, '') FROM group_members m "
    "LEFT JOIN users u ON u.id = m.user_id WHERE m.gid = $1 ORDER BY m.seq",
    "SELECT gid FROM group_members WHERE user_id = $1 ORDER BY seq",
    "DELETE FROM group_members WHERE gid = $1 AND user_id = $2",
    "UPDATE groups SET name = $2 WHERE id = $1",
    "UPDATE groups SET join_policy = $2 WHERE id = $1",
    "DELETE FROM group_members WHERE gid = $1",
    "DELETE FROM messages WHERE kind = 'group' AND room = $1",
    "DELETE FROM group_applies WHERE gid = $1",
    "DELETE FROM groups WHERE id = $1",
    "SELECT g.id, g.name, g.owner, g.avatar, COALESCE(u.username, ''), "
    "(SELECT COUNT(*) FROM group_members m WHERE m.gid = g.id) "
    "FROM groups g LEFT JOIN users u ON u.id = g.owner "
    "WHERE g.name ILIKE $1 ESCAPE '\\' OR g.id = $2 ORDER BY g.created_at, g.id LIMIT $3",
    "SELECT g.id, g.name, g.owner, g.avatar, g.join_policy, g.created_at, COALESCE(u.username, '') "
    "FROM groups g LEFT JOIN users u ON u.id = g.owner ORDER BY g.created_at, g.id",
    "SELECT m.gid, m.user_id, COALESCE(u.username, ''), COALESCE(u.avatar, '') FROM group_members m "
    "LEFT JOIN users u ON u.id = m.user_id ORDER BY m.seq",
    "INSERT INTO group_applies(id, gid, from_id, time, status) VALUES($1, $2, $3, $4, $5)",
    APPLY_SELECT "a.id = $1",
    "UPDATE group_applies SET status = $2 WHERE id = $1 AND status = 'pending'",
    APPLY_SELECT "a.gid = $1 AND a.from_id = $2 AND a.status = 'pending' ORDER BY a.time LIMIT 1",
    APPLY_SELECT "a.status = 'pending' AND g.owner = $1 ORDER BY a.time",
    APPLY_SELECT "a.status = 'pending' ORDER BY a.time",
    std::string("SELECT ") + kUserCols + " FROM friends f JOIN users u ON u.id = f.b WHERE f.a = $1 ORDER BY f.seq",
    "SELECT 1 FROM friends WHERE a = $1 AND b = $2",
    "UPDATE friend_requests SET status = 'accepted' WHERE id = $1",
    "UPDATE friend_requests SET status = 'accepted' WHERE from_id = $1 AND to_id = $2 AND status = 'pending'",
    "INSERT INTO friends(a, b) VALUES($1, $2) ON CONFLICT (a, b) DO NOTHING",
    "INSERT INTO friend_requests(id, from_id, to_id, time, status) VALUES($1, $2, $3, $4, $5)",
    REQUEST_SELECT "r.id = $1",
    "UPDATE friend_requests SET status = $2 WHERE id = $1",
    REQUEST_SELECT "r.from_id = $1 AND r.to_id = $2 AND r.status = 'pending' ORDER BY r.time LIMIT 1",
    REQUEST_SELECT "r.status = 'pending' AND r.to_id = $1 ORDER BY r.time",
    "INSERT INTO moments(id, author, text, images, time) VALUES($1, $2, $3, $4, $5)",
    MOMENT_SELECT "WHERE m.id = $1",
    "SELECT mid, user_id FROM moment_likes WHERE mid = $1 ORDER BY seq",
    COMMENT_SELECT "WHERE c.mid = $1 ORDER BY c.seq",
    "DELETE FROM moment_likes WHERE mid = $1",
    "DELETE FROM moment_comments WHERE mid = $1",
    "DELETE FROM moments WHERE id = $1",
    // One statement: removes the like if there is one, else adds it.
    "WITH gone AS (DELETE FROM moment_likes WHERE mid = $1 AND user_id = $2 RETURNING 1) "
    "INSERT INTO moment_likes(mid, user_id) SELECT $1, $2 WHERE NOT EXISTS (SELECT 1 FROM gone) "
    "ON CONFLICT (mid, user_id) DO NOTHING",
    "INSERT INTO moment_comments(id, mid, author, text, time) VALUES($1, $2, $3, $4, $5)",
    MOMENT_SELECT "ORDER BY m.seq DESC LIMIT $1",
    "SELECT mid, user_id FROM moment_likes WHERE mid IN " FEED_IDS " ORDER BY seq",
    COMMENT_SELECT "WHERE c.mid IN " FEED_IDS " ORDER BY c.seq",
    "SELECT value FROM meta WHERE key = $1",
    "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
    "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT (key) DO UPDATE "
    "SET value = GREATEST(meta.value::BIGINT, EXCLUDED.value::BIGINT)::TEXT RETURNING value",
    "SELECT expires_at FROM tokens WHERE hash = $1 AND expires_at > $2",
    "DELETE FROM tokens WHERE expires_at <= $1",
};
// Catches a statement added on one side only. It compares counts, not order: two swapped entries
// still compile and would run each other's SQL.
static_assert(std::size(kSql) == StatementCount);

// Gives the name under which connect() prepares a statement and the callers execute it, for
// example "h3" for CreateUser, which is the fourth entry.
std::string stmtName(S s)
{
    return "h" + std::to_string(static_cast<int>(s));
}

// ---------------------------------------------------------------- rows

std::string toJsonList(const std::vector<std::string>& v)
{
    // The list is stored as one JSON text in a single column, so commas or quotes inside an entry
    // survive the round trip through fromJsonList().
    boost::json::array a;
    for (const auto& s : v)
        a.emplace_back(s);
    return boost::json::serialize(a);
}

// Reads what toJsonList() wrote. An empty text, malformed JSON or a value that is not an array
// gives an empty list instead of an error, and elements that are not strings are skipped:
// ["a",1,"b"] yields a and b.
std::vector<std::string> fromJsonList(const std::string& s)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    // With an error code passed in, a syntax error is reported through it rather than thrown, so
    // one bad row does not fail the whole query.
    boost::system::error_code ec;
    auto v = boost::json::parse(s, ec);
    if (ec || !v.is_array())
        return out;
    for (const auto& e : v.get_array())
        if (e.is_string())
            out.emplace_back(e.get_string());
    return out;
}

// This and the three helpers below turn SQL NULL into the type's empty value, since converting a
// NULL field with as<T>() would throw. The caller cannot tell NULL from a stored empty value
// afterwards.
std::string str(const pqxx::field& f)
{
    return f.is_null() ? std::string() : f.as<std::string>();
}
std::int64_t i64(const pqxx::field& f)
{
    return f.is_null() ? 0 : f.as<std::int64_t>();
}
bool boolean(const pqxx::field& f)
{
    return !f.is_null() && f.as<bool>();
}
// BYTEA columns go through binarystring, which decodes the server's representation back into raw
// bytes. Reading them with str() would give the encoded text instead.
std::string bytes(const pqxx::field& f)
{
    return f.is_null() ? std::string() : pqxx::binarystring(f).str();
}

// Indexes follow kUserCols, so a column added there belongs at its end or all later indexes here
// must move. The friends query uses the same unqualified names in a join, which works because the
// friends table has no column of the same name as one in users.
UserRec readUser(const pqxx::row& r)
{
    UserRec u;
    u.id = str(r[0]);
    u.username = str(r[1]);
    u.pwHash = str(r[2]);
    u.avatar = str(r[3]);
    u.role = str(r[4]);
    u.banned = boolean(r[5]);
    u.createdAt = i64(r[6]);
    u.totpEnabled = boolean(r[7]);
    u.totpSecret = bytes(r[8]);
    u.totpPending = bytes(r[9]);
    u.totpLastStep = i64(r[10]);
    return u;
}

// Reads the first twelve columns, 0 to 11. DmRooms lists the same twelve and adds the room as
// column 12, which dmRooms() picks up itself.
MessageRec readMsg(const pqxx::row& r)
{
    MessageRec m;
    m.id = str(r[0]);
    m.kind = str(r[1]);
    m.fromId = str(r[2]);
    m.content = str(r[3]);
    m.images = fromJsonList(str(r[4]));
    m.time = i64(r[5]);
    m.toId = str(r[6]);
    m.gid = str(r[7]);
    m.fromName = str(r[8]);
    m.fromAvatar = str(r[9]);
    m.fromRole = str(r[10]);
    m.clientId = str(r[11]);
    return m;
}

// The braces fill the record by position, so the order of APPLY_SELECT must match the order of the
// fields in ApplyRec. Reordering two text fields on either side would still compile.
ApplyRec readApply(const pqxx::row& r)
{
    return {str(r[0]), str(r[1]), str(r[2]), str(r[3]), i64(r[4]), str(r[5]), str(r[6]), str(r[7])};
}

// Filled by position as well: the columns of REQUEST_SELECT and the fields of FriendRequestRec
// must keep the same order.
FriendRequestRec readRequest(const pqxx::row& r)
{
    return {str(r[0]), str(r[1]), str(r[2]), str(r[3]), i64(r[4]), str(r[5]), str(r[6])};
}

MomentRec readMoment(const pqxx::row& r)
{
    // Likes and comments are left empty here; moments() adds them from two further queries.
    MomentRec m;
    m.id = str(r[0]);
    m.author = str(r[1]);
    m.text = str(r[2]);
    m.images = fromJsonList(str(r[3]));
    m.time = i64(r[4]);
    m.authorName = str(r[5]);
    m.authorAvatar = str(r[6]);
    return m;
}

// Fits GroupById and AllGroups, which select the same seven columns. SearchGroups selects a
// different set and is unpacked in searchGroups(). Members and their count are left for the caller
// to fill.
GroupRec readGroup(const pqxx::row& r)
{
    GroupRec g;
    g.id = str(r[0]);
    g.name = str(r[1]);
    g.owner = str(r[2]);
    g.avatar = str(r[3]);
    g.joinPolicy = str(r[4]);
    g.createdAt = i64(r[5]);
    g.ownerName = str(r[6]);
    return g;
}

// Narrows a list query to its first row, or nullopt when there was none. The vector is taken by
// value so that the front element can be moved out.
template <typename T> std::optional<T> first(std::vector<T> v)
{
    if (v.empty())
        return std::nullopt;
    return std::move(v.front());
}

// ---------------------------------------------------------------- connection pool

class Pool {
public:
    // A size of zero or less becomes one; with no slot at all, acquire() would wait forever.
    Pool(std::string url, int size) : m_url(std::move(url)), m_size(std::max(1, size)) { }

    // A connection for one call; goes back to the pool when released, unless it broke.
    class Lease {
    public:
        Lease(Pool& p, std::unique_ptr<pqxx::connection> c) : m_pool(p), m_conn(std::move(c)) { }
        // Deleting the copy also leaves the class without a move, so one lease owns the connection
        // for its whole life and returns it exactly once. acquire() can still return one because
        // the object is constructed directly in the caller.
        Lease(const Lease&) = delete;
        // Runs on normal return and on exceptions alike. After discard() it passes null, which
        // tells release() to give up the slot. The pool must outlive its leases, since they hold a
        // reference to it.
        ~Lease() { m_pool.release(std::move(m_conn)); }
        pqxx::connection& conn() { return *m_conn; }
        // Closes the connection at once, while its slot stays counted until the destructor runs.
        // conn() must not be called after this.
        void discard() { m_conn.reset(); }

    private:
        Pool& m_pool;
        std::unique_ptr<pqxx::connection> m_conn;
    };

    // Takes an idle connection if there is one, else opens a new one while fewer than m_size are
    // open, else waits until a lease is released or a slot falls free. There is no time limit on
    // the wait, so a thread that asks for a second lease while holding one can block itself.
    Lease acquire()
    {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return !m_idle.empty() || m_open < m_size; });
        if (!m_idle.empty()) {
            // The last connection returned is the first reused, so under light load the same few
            // do the work.
            auto c = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(c));
        }
        // The slot is claimed before unlocking. Otherwise several threads could see the same free
        // place and together open more than m_size connections.
        ++m_open;
        // Connecting involves the network, so it happens without the mutex; other threads can go
        // on taking and returning connections meanwhile.
        lock.unlock();
        try {
            return Lease(*this, connect());
        } catch (...) {
            // The claimed slot must be handed back when connecting fails, or each failure would
            // shrink the pool for good until acquire() waited forever. One waiter is woken to try
            // for itself.
            lock.lock();
            --m_open;
            m_freed.notify_one();
            throw;
        }
    }

    // Closes the connections waiting in the pool but not those on lease. With five open and three
    // of them idle, m_open falls to two, and up to three waiters could proceed, so all are
    // notified rather than one.
    void dropIdle()
    {
        std::lock_guard lock(m_mutex);
        m_open -= static_cast<int>(m_idle.size());
        m_idle.clear();
        m_freed.notify_all();
    }

private:
    std::unique_ptr<pqxx::connection> connect()
    {
        // Statements belong to a single connection, so each new one registers the full set before
        // anybody can lease it.
        auto c = std::make_unique<pqxx::connection>(m_url);
        for (int s = 0; s < StatementCount; ++s)
            c->prepare(stmtName(static_cast<S>(s)), kSql[s]);
        return c;
    }

    void release(std::unique_ptr<pqxx::connection> c)
    {
        // Called from the lease's destructor, so it must not run while the same thread already
        // holds m_mutex, which is not recursive.
        std::lock_guard lock(m_mutex);
        // Only a connection that is still open is kept. For a null or closed one the count drops
        // instead, which lets a later acquire() open a replacement.
        if (c && c->is_open())
            m_idle.push_back(std::move(c));
        else
            --m_open;
        m_freed.notify_one();
    }

    const std::string m_url;
    const int m_size;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<pqxx::connection>> m_idle;
    // Counts idle and leased connections together with those being opened. It is changed under
    // m_mutex and does not exceed m_size.
    int m_open = 0;
};

// ---------------------------------------------------------------- the store

class PgStore final : public Store {
public:
    // Migration runs in the constructor, so an unreachable database or a schema newer than this
    // server makes construction throw, and no half-ready store is handed out.
    PgStore(const std::string& url, int poolSize) : m_pool(url, poolSize) { migrate(); }

    // ---- users
    std::optional<UserRec> userById(const std::string& id) override { return oneUser(UserById, id); }
    // Exact first: two old accounts whose names share a key since keys became Unicode-aware both
    // keep their logins.
    std::optional<UserRec> userByName(const std::string& name) override
    {
        if (auto u = oneUser(UserByExactName, name))
            return u;
        // Reached when no account has exactly this spelling. nameKey() must be the same function
        // that createUser(), renameUser() and rekeyNames() use for the stored key, or the lookup
        // would miss.
        return oneUser(UserByName, nameKey(name));
    }
    bool createUser(const UserRec& u) override
    {
        // A taken name key makes the insert do nothing, so zero changed rows becomes false without
        // an exception. The conflict clause covers only username_key: a duplicate id still throws.
        // The TOTP columns are not passed and take their defaults, so a new account starts with a
        // last step of -1.
        return write(CreateUser, u.id, u.username, nameKey(u.username), u.pwHash, u.avatar, u.role, u.banned,
                     u.createdAt)
            == 1;
    }
    bool renameUser(const std::string& id, const std::string& name) override
    {
        // Unlike the insert, an UPDATE has no conflict clause, so a name key held by another
        // account arrives as an exception and is turned into false here. True means that nothing
        // clashed; an id that matches no row also gives true.
        try {
            write(RenameUser, id, name, nameKey(name));
            return true;
        } catch (const pqxx::unique_violation&) {
            return false;
        }
    }
    void setPasswordHash(const std::string& id, const std::string& hash) override { write(SetPassword, id, hash); }
    void setRole(const std::string& id, const std::string& role) override { write(SetRole, id, role); }
    void setBanned(const std::string& id, bool banned) override { write(SetBanned, id, banned); }
    bool setTotp(const std::string& id, const std::string& sealed, bool enabled, std::int64_t lastStep) override
    {
        // False means that lastStep was not above the stored one or the id is unknown, and then
        // secret and flag stay as they were as well. With 100 stored, 100 is refused and 101 is
        // accepted. The wrapper sends the sealed value as BYTEA, so zero bytes in it are kept.
        return write(SetTotp, id, pqxx::binarystring(sealed), enabled, lastStep) == 1;
    }
    void setTotpPending(const std::string& id, const std::string& sealed) override
    {
        write(SetTotpPending, id, pqxx::binarystring(sealed));
    }
    bool setTotpLastStep(const std::string& id, std::int64_t step) override
    {
        // Comparison and update are one statement, so when two callers present the same step at
        // once, one changes the row and the other gets false.
        return write(ClaimTotpStep, id, step) == 1;
    }
    std::vector<UserRec> listUsers() override { return users(ListUsers); }

    // ---- tokens
    void addToken(const std::string& hash, const std::string& userId, std::int64_t expiresAt) override
    {
        write(AddToken, hash, userId, expiresAt);
    }
    std::optional<std::string> userForToken(const std::string& hash, std::int64_t now) override
    {
        // A token counts only while expires_at is greater than now. The purge below uses the
        // opposite test, at or below now, so a token expiring at 1000 is refused from 1000 on and
        // may be deleted from then on too.
        auto r = read(UserForToken, hash, now);
        if (r.empty())
            return std::nullopt;
        return str(r[0][0]);
    }
    void revokeToken(const std::string& hash) override { write(RevokeToken, hash); }
    std::optional<std::int64_t> tokenExpiresAt(const std::string& hash, std::int64_t now) override
    {
        auto r = read(TokenExpiresAt, hash, now);
        if (r.empty())
            return std::nullopt;
        // Converted directly, without i64(), because the column is declared NOT NULL.
        return r[0][0].as<std::int64_t>();
    }
    std::int64_t purgeExpiredTokens(std::int64_t now) override
    {
        return static_cast<std::int64_t>(write(PurgeTokens, now));
    }
    void revokeUserTokens(const std::string& userId, const std::string& exceptHash) override
    {
        // The hash to keep is compared within this user's tokens. If it matches none of them, all
        // of the user's tokens are deleted.
        write(RevokeUserTokens, userId, exceptHash);
    }

    // ---- messages
    void addMessage(const MessageRec& m) override
    {
        // The room is what history queries, DmRooms and group deletion look for, so it is derived
        // here in one place: dmKey() of both users for "dm", the group id for "group", and an
        // empty room for other kinds. hallMessages() passes that same empty room.
        std::string room = m.kind == "dm" ? dmKey(m.fromId, m.toId) : m.kind == "group" ? m.gid : "";
        // An empty list is stored as empty text, which matches the column's default and which
        // fromJsonList() reads back as an empty list.
        write(AddMessage, m.id, m.kind, room, m.fromId, m.content,
              m.images.empty() ? std::string() : toJsonList(m.images), m.time, m.toId, m.gid, m.clientId);
    }
    std::optional<MessageRec> message(const std::string& id) override { return first(messages(MessageById, id)); }
    std::optional<MessageRec> messageByClientId(const std::string& fromId, const std::string& clientId,
                                                std::int64_t since) override
    {
        if (clientId.empty())  // messages sent without one all have ""
            return std::nullopt;
        // Limited to this sender and to messages no older than since, taking the newest by
        // insertion, so a client id used again after that span does not match the old message.
        return first(messages(MessageByClientId, fromId, clientId, since));
    }
    void deleteMessage(const std::string& id) override { write(DeleteMessage, id); }
    std::vector<MessageRec> hallMessages(int limit) override
    {
        // The query takes the newest rows first and then turns them round: with times 1 to 5 and a
        // limit of 2 it picks 5 and 4 and returns 4, 5. The same holds for group history and
        // roomPage().
        return messages(RoomMessages, std::string("global"), std::string(), limit);
    }
    void clearHall() override { write(ClearHall); }
    std::map<std::string, std::vector<MessageRec>> dmRooms(const std::string& userId, int maxRooms,
                                                           int perRoom) override
    {
        std::map<std::string, std::vector<MessageRec>> out;
        // The statement wants messages per room as $2 and the number of rooms as $3, the reverse
        // of this method's parameters. Both are integers, so a swap here would not be noticed by
        // the compiler.
        for (const auto& row : read(DmRooms, userId, perRoom, maxRooms))
            out[str(row[12])].push_back(readMsg(row));
        return out;
    }
    std::vector<MessageRec> groupMessages(const std::string& gid, int limit) override
    {
        return messages(RoomMessages, std::string("group"), gid, limit);
    }
    std::vector<MessageRec> roomPage(const std::string& kind, const std::string& room, std::int64_t beforeTime,
                                     const std::string& beforeId, int limit) override
    {
        // Without a starting message this is the newest page. Otherwise time and id are compared
        // as a pair: before (100, "m5"), the row (100, "m4") qualifies and (100, "m5") does not.
        // Comparing time alone would skip or repeat messages that share a timestamp across a page
        // break.
        if (beforeId.empty())
            return messages(RoomMessages, kind, room, limit);
        return messages(RoomPageBefore, kind, room, beforeTime, beforeId, limit);
    }

    // ---- read marks
    // A mark is worth less than a flush to disk: committed without waiting for it, so a crash
    // of the database may forget the newest marks (their messages count as unread again) but
    // never anything else.
    bool raiseReadMark(const std::string& userId, const ReadMark& mark) override
    {
        // Assigned again on each run of the lambda, so a second attempt by withConn() overwrites
        // the first one's result.
        bool moved = false;
        transact([&](pqxx::work& w) {
            // LOCAL limits the setting to this transaction. The connection goes back to the pool
            // afterwards, and a lasting change would weaken the durability of unrelated writes
            // made on it.
            w.exec("SET LOCAL synchronous_commit TO OFF");
            // The upsert inserts a first mark or replaces one that is strictly older by (time,
            // msg_id). An equal or older mark changes no row, which gives false.
            moved = w.exec_prepared(stmtName(RaiseReadMark), userId, mark.room, mark.msgId, mark.time).affected_rows()
                == 1;
        });
        return moved;
    }
    std::vector<ReadMark> readMarks(const std::string& userId) override
    {
        std::vector<ReadMark> out;
        for (const auto& r : read(ReadMarks, userId))
            out.push_back({str(r[0]), str(r[1]), i64(r[2])});
        return out;
    }

    // ---- groups
    void createGroup(const GroupRec& g, const std::vector<std::string>& memberIds) override
    {
        transact([&](pqxx::work& w) {
            // The group row goes first because group_members references it. The owner joins only
            // if memberIds lists them.
            w.exec_prepared(stmtName(CreateGroup), g.id, g.name, g.owner, g.avatar, g.joinPolicy, g.createdAt);
            for (const auto& m : memberIds)
                w.exec_prepared(stmtName(AddMember), g.id, m);
        });
    }
    std::optional<GroupRec> group(const std::string& gid) override
    {
        // Both queries share one leased connection. They are separate statements without a common
        // snapshot, so a member who joins between them is still included.
        return withConn([&](pqxx::connection& c) -> std::optional<GroupRec> {
            pqxx::nontransaction t(c);
            auto r = t.exec_prepared(stmtName(GroupById), gid);
            if (r.empty())
                return std::nullopt;
            GroupRec g = readGroup(r[0]);
            for (const auto& m : t.exec_prepared(stmtName(GroupMembers), gid))
                g.members.push_back({str(m[0]), str(m[1]), str(m[2])});
            // Derived from the list just read, so count and members always agree in the returned
            // record.
            g.memberCount = static_cast<std::int64_t>(g.members.size());
            return g;
        });
    }
    std::vector<std::string> groupIdsOf(const std::string& userId) override
    {
        std::vector<std::string> out;
        for (const auto& r : read(GroupIdsOf, userId))
            out.push_back(str(r[0]));
        return out;
    }
    void addMembers(const std::string& gid, const std::vector<std::string>& ids) override
    {
        transact([&](pqxx::work& w) {
            for (const auto& m : ids)
                w.exec_prepared(stmtName(AddMember), gid, m);
        });
    }
    void removeMember(const std::string& gid, const std::string& userId) override { write(RemoveMember, gid, userId); }
    void renameGroup(const std::string& gid, const std::string& name) override { write(RenameGroup, gid, name); }
    void setJoinPolicy(const std::string& gid, const std::string& policy) override
    {
        write(SetJoinPolicy, gid, policy);
    }
    void deleteGroup(const std::string& gid) override
    {
        transact([&](pqxx::work& w) {
            // Messages carry no foreign key to groups, so removing the group row alone would leave
            // them behind. The group itself goes last, after the rows that refer to it.
            for (S s : {DeleteGroupMembers, DeleteGroupMessages, DeleteGroupApplies, DeleteGroup})
                w.exec_prepared(stmtName(s), gid);
        });
    }
    std::vector<GroupRec> searchGroups(const std::string& keyword, int limit) override
    {
        // Builds a "contains" pattern in which the user's own wildcards are literal: 50%_a becomes
        // %50\%\_a%. The backslash is escaped too, as it is the escape character named in the
        // statement. An empty keyword gives %%, which matches any name, up to the limit.
        std::string pattern = "%";
        for (char c : keyword) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        std::vector<GroupRec> out;
        // The unescaped keyword goes in as $2, because that one is compared with the group id for
        // equality, not as a pattern.
        for (const auto& r : read(SearchGroups, pattern, keyword, limit)) {
            GroupRec g;
            g.id = str(r[0]);
            g.name = str(r[1]);
            g.owner = str(r[2]);
            g.avatar = str(r[3]);
            g.ownerName = str(r[4]);
            g.memberCount = i64(r[5]);
            out.push_back(std::move(g));
        }
        return out;
    }
    std::vector<GroupRec> listGroups() override
    {
        return withConn([&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            std::vector<GroupRec> out;
            // Maps a group id to its position in out. Positions stay valid while the vector grows,
            // whereas pointers to its elements would not.
            std::unordered_map<std::string, std::size_t> at;
            for (const auto& r : t.exec_prepared(stmtName(AllGroups))) {
                at[str(r[0])] = out.size();
                out.push_back(readGroup(r));
            }
            // One query returns the members of all groups, to avoid a query per group. A group
            // created after the first query has no entry in the map, so its members are passed
            // over.
            for (const auto& m : t.exec_prepared(stmtName(AllMembers)))
                if (auto it = at.find(str(m[0])); it != at.end())
                    out[it->second].members.push_back({str(m[1]), str(m[2]), str(m[3])});
            for (auto& g : out)
                g.memberCount = static_cast<std::int64_t>(g.members.size());
            return out;
        });
    }

    // ---- join applications
    void addApply(const ApplyRec& a) override { write(AddApply, a.id, a.gid, a.fromId, a.time, a.status); }
    std::optional<ApplyRec> apply(const std::string& id) override { return first(applies(ApplyById, id)); }
    bool setApplyStatus(const std::string& id, const std::string& status) override
    {
        // The statement changes only an application that is still pending, so of two people
        // deciding at once just one gets true. Callers can act on the decision when this returns
        // true.
        return write(SetApplyStatus, id, status) == 1;
    }
    std::optional<ApplyRec> pendingApply(const std::string& gid, const std::string& userId) override
    {
        // If several are pending for the same user and group, the query returns the oldest.
        return first(applies(PendingApply, gid, userId));
    }
    std::vector<ApplyRec> pendingAppliesForOwner(const std::string& ownerId) override
    {
        return applies(PendingAppliesForOwner, ownerId);
    }
    std::vector<ApplyRec> pendingApplies() override { return applies(PendingApplies); }

    // ---- friends
    std::vector<UserRec> friendsOf(const std::string& userId) override { return users(FriendsOf, userId); }
    bool areFriends(const std::string& a, const std::string& b) override { return !read(AreFriends, a, b).empty(); }
    void acceptFriendRequest(const std::string& requestId) override
    {
        transact([&](pqxx::work& w) {
            auto r = w.exec_prepared(stmtName(RequestById), requestId);
            // An unknown id ends the lambda early; transact() then commits without having changed
            // anything.
            if (r.empty())
                return;
            const auto req = readRequest(r[0]);
            w.exec_prepared(stmtName(AcceptRequest), requestId);
            // Any request the other way round is settled by this one as well.
            w.exec_prepared(stmtName(AcceptReverseRequests), req.toId, req.fromId);
            // A friendship is two rows, one per direction: accepting a request from u1 to u2
            // stores (u1, u2) and (u2, u1). That is why areFriends() and friendsOf() need to look
            // at column a only. Rows that already exist are left alone.
            w.exec_prepared(stmtName(AddFriend), req.fromId, req.toId);
            w.exec_prepared(stmtName(AddFriend), req.toId, req.fromId);
        });
    }
    void addFriendRequest(const FriendRequestRec& r) override
    {
        write(AddFriendRequest, r.id, r.fromId, r.toId, r.time, r.status);
    }
    std::optional<FriendRequestRec> friendRequest(const std::string& id) override
    {
        return first(requests(RequestById, id));
    }
    void setFriendRequestStatus(const std::string& id, const std::string& status) override
    {
        write(SetRequestStatus, id, status);
    }
    std::optional<FriendRequestRec> pendingRequestBetween(const std::string& from, const std::string& to) override
    {
        return first(requests(PendingRequestBetween, from, to));
    }
    std::vector<FriendRequestRec> pendingRequestsTo(const std::string& userId) override
    {
        return requests(PendingRequestsTo, userId);
    }

    // ---- moments
    void addMoment(const MomentRec& m) override
    {
        write(AddMoment, m.id, m.author, m.text, toJsonList(m.images), m.time);
    }
    std::optional<MomentRec> moment(const std::string& id) override
    {
        // All three statements take the moment's id as $1, so the single argument serves them all.
        return first(moments(MomentById, MomentLikes, MomentComments, id));
    }
    void deleteMoment(const std::string& id) override
    {
        transact([&](pqxx::work& w) {
            // Likes and comments go before the moment they reference, and a failure at any step
            // undoes the steps before it.
            for (S s : {DeleteMomentLikes, DeleteMomentComments, DeleteMoment})
                w.exec_prepared(stmtName(s), id);
        });
    }
    // In a transaction so that a retry after a broken connection cannot toggle twice.
    bool toggleLike(const std::string& mid, const std::string& userId) override
    {
        bool found = false;
        transact([&](pqxx::work& w) {
            // Checked first because inserting a like for a missing moment would break the foreign
            // key and throw. The returned value says whether the moment exists, not whether it is
            // now liked.
            found = !w.exec_params("SELECT 1 FROM moments WHERE id = $1", mid).empty();
            if (found)
                w.exec_prepared(stmtName(ToggleLike), mid, userId);
        });
        return found;
    }
    void addComment(const std::string& mid, const CommentRec& c) override
    {
        write(AddComment, c.id, mid, c.author, c.text, c.time);
    }
    // The limit is $1 in all three statements; the likes and comments queries choose their posts
    // with it through FEED_IDS.
    std::vector<MomentRec> feed(int limit) override { return moments(Feed, FeedLikes, FeedComments, limit); }

    // ---- meta
    std::optional<std::string> meta(const std::string& key) override
    {
        auto r = read(GetMeta, key);
        if (r.empty())
            return std::nullopt;
        return str(r[0][0]);
    }
    void setMeta(const std::string& key, const std::string& value) override { write(SetMeta, key, value); }
    std::int64_t raiseMeta(const std::string& key, std::int64_t value) override
    {
        // Goes through read() although it writes, because the new value comes back as a row, and
        // the statement still commits by itself. The database compares both sides as numbers:
        // raising "9" to 10 gives 10, where a text comparison would keep 9. With 12 stored,
        // raising to 10 returns 12.
        auto r = read(RaiseMeta, key, std::to_string(value));
        return r.empty() ? value : std::atoll(str(r[0][0]).c_str());
    }

private:
    // Runs f with a pooled connection. A connection found broken (the database restarted, say)
    // is dropped and the call made once more on a fresh one. A repeat cannot double a write:
    // single statements here are keyed or set absolute values, the rest run in transactions.
    template <typename F> std::invoke_result_t<F, pqxx::connection&> withConn(F&& f)
    {
        // f may run twice, so lambdas passed in must give the same outcome when started over,
        // which includes any captured variable they set. Errors other than a broken connection,
        // such as a violated constraint, pass straight through without a second attempt.
        for (int attempt = 0;; ++attempt) {
            // The lease lasts for one turn of the loop, so its slot is free again before the next
            // acquire(); with a pool of one, that call would otherwise wait forever. The line
            // stands outside the try, so a failure to connect goes to the caller at once.
            auto lease = m_pool.acquire();
            try {
                // The transaction object lives inside f and is gone by the time the lease returns
                // the connection. libpqxx allows one open transaction per connection at a time.
                return f(lease.conn());
            } catch (const pqxx::broken_connection&) {
                // Emptying the lease makes release() give up the slot whatever the connection
                // reports about being open.
                lease.discard();
                if (attempt > 0)
                    throw;
                m_pool.dropIdle();  // they most likely broke the same way
            }
        }
    }

    // One statement on its own: committed when it returns. Returns the rows it changed.
    template <typename... A> std::size_t write(S s, const A&... args)
    {
        return withConn([&](pqxx::connection& c) {
            // A nontransaction lets the server commit each statement by itself. The count covers
            // rows an UPDATE matched, even if the value stayed the same, and is zero for an insert
            // skipped by its conflict clause; the methods returning bool rely on this by comparing
            // it with 1.
            pqxx::nontransaction t(c);
            return t.exec_prepared(stmtName(s), args...).affected_rows();
        });
    }
    template <typename... A> pqxx::result read(S s, const A&... args)
    {
        return withConn([&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            // The result owns its rows, so callers can go through it after the connection has
            // returned to the pool.
            return t.exec_prepared(stmtName(s), args...);
        });
    }
    // Several statements that stand or fall together.
    template <typename F> void transact(F&& f)
    {
        withConn([&](pqxx::connection& c) {
            // If f throws, this object is destroyed without a commit and the transaction rolls
            // back. Code in f must use w for its statements to be part of it.
            pqxx::work w(c);
            f(w);
            w.commit();
        });
    }

    template <typename... A> std::optional<UserRec> oneUser(S s, const A&... args)
    {
        auto r = read(s, args...);
        if (r.empty())
            return std::nullopt;
        return readUser(r[0]);
    }
    template <typename... A> std::vector<UserRec> users(S s, const A&... args)
    {
        std::vector<UserRec> out;
        for (const auto& r : read(s, args...))
            out.push_back(readUser(r));
        return out;
    }
    template <typename... A> std::vector<MessageRec> messages(S s, const A&... args)
    {
        std::vector<MessageRec> out;
        for (const auto& r : read(s, args...))
            out.push_back(readMsg(r));
        return out;
    }
    template <typename... A> std::vector<ApplyRec> applies(S s, const A&... args)
    {
        std::vector<ApplyRec> out;
        for (const auto& r : read(s, args...))
            out.push_back(readApply(r));
        return out;
    }
    template <typename... A> std::vector<FriendRequestRec> requests(S s, const A&... args)
    {
        std::vector<FriendRequestRec> out;
        for (const auto& r : read(s, args...))
            out.push_back(readRequest(r));
        return out;
    }
    // Posts, then their likes and comments: three queries however many posts there are.
    template <typename A> std::vector<MomentRec> moments(S posts, S likes, S comments, const A& arg)
    {
        return withConn([&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            std::vector<MomentRec> out;
            // Lets likes and comments, which arrive as flat lists over all posts, be attached to
            // the right post without searching the vector for each row.
            std::unordered_map<std::string, std::size_t> at;
            for (const auto& r : t.exec_prepared(stmtName(posts), arg)) {
                at[str(r[0])] = out.size();
                out.push_back(readMoment(r));
            }
            // With no posts there is nothing to attach, so the other two queries are saved.
            if (out.empty())
                return out;
            for (const auto& r : t.exec_prepared(stmtName(likes), arg))
                if (auto it = at.find(str(r[0])); it != at.end())
                    out[it->second].likes.push_back(str(r[1]));
            for (const auto& r : t.exec_prepared(stmtName(comments), arg))
                if (auto it = at.find(str(r[0])); it != at.end())
                    out[it->second].comments.push_back({str(r[1]), str(r[2]), str(r[3]), i64(r[4]), str(r[5])});
            return out;
        });
    }

    // Two old accounts whose names now share a key both keep working: the older keeps the key,
    // the later gets a unique one and is found by its exact name.
    static void rekeyNames(pqxx::work& w)
    {
        // The order decides who keeps a shared key: the oldest account, with the id settling equal
        // creation times.
        auto rows = w.exec("SELECT id, username FROM users ORDER BY created_at, id");
        // Moves all keys out of the way first. The column is UNIQUE, so giving one row its new key
        // while another still held that text as its old key would fail.
        w.exec("UPDATE users SET username_key = E'\\n' || id");
        std::unordered_set<std::string> taken;
        for (const auto& r : rows) {
            const std::string id = str(r[0]);
            std::string key = nameKey(str(r[1]));
            // If u1 and u2 both come to key k, u1 gets "k" and u2 gets "k", a newline and "u2". An
            // empty key gets the same suffix without being entered in the set, and the id in it
            // keeps the result unique.
            if (key.empty() || !taken.insert(key).second)
                key += "\n" + id;
            w.exec_params("UPDATE users SET username_key = $1 WHERE id = $2", key, id);
        }
    }

    void migrate()
    {
        // All outstanding steps run in one transaction. PostgreSQL rolls back schema changes too,
        // so a failing step leaves the database at the version it had before.
        withConn([&](pqxx::connection& c) {
            pqxx::work w(c);
            // Taken before the version is read. A second node waits here until the first commits,
            // then sees the new version and has nothing left to apply. The lock ends with the
            // transaction, so there is no unlock call to forget.
            w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
            w.exec(
                "CREATE TABLE IF NOT EXISTS halcyra_schema(version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
            // A new database has an empty version table, for which COALESCE gives 0, so the steps
            // run from the first one.
            const int current = w.exec1("SELECT COALESCE(MAX(version), 0) FROM halcyra_schema")[0].as<int>();
            const int latest = std::end(kMigrations)[-1].version;
            // Refuses to start rather than work on tables whose layout this build does not know.
            if (current > latest)
                throw std::runtime_error("the database has schema version " + std::to_string(current)
                                         + ", newer than this server knows (" + std::to_string(latest) + ")");
            for (const auto& m : kMigrations) {
                // With version 3 recorded, entries 1 to 3 are skipped and 4 and 5 run.
                if (m.version <= current)
                    continue;
                if (m.sql)
                    w.exec(m.sql);
                else
                    rekeyNames(w);
                // Recorded in the same transaction as the step itself, so a version is listed only
                // if its changes were committed with it.
                w.exec_params("INSERT INTO halcyra_schema(version, applied_at) VALUES($1, $2)", m.version, nowMs());
            }
            w.commit();
        });
    }

    // Constructed before the constructor's body runs, which migrate() depends on for its
    // connection.
    Pool m_pool;
};

}  // namespace

bool isPgUrl(const std::string& url)
{
    // Looks only at the scheme at the start, and case matters. A connection string in the
    // key=value form gives false.
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::unique_ptr<Store> openPgStore(const std::string& url, int poolSize)
{
    // Returns after the migrations are done and lets exceptions from connecting or migrating reach
    // the caller. The caller owns the store, and destroying it closes the pooled connections.
    return std::make_unique<PgStore>(url, poolSize);
}

}  // namespace hsrv
