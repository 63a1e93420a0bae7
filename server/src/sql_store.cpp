// The store, once for every engine: the SQL is written in the form both SQLite and PostgreSQL
// understand, and the few places they differ come from the engine's dialect.
#include "names.h"
#include "sql_conn.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace hsrv::sql {
namespace {

// Writes the strings as one JSON array, so a list of images fits a single text column;
// fromJsonList reads it back. An empty vector gives "[]".
std::string toJsonList(const std::vector<std::string>& v)
{
    boost::json::array a;
    for (const auto& s : v)
        a.emplace_back(s);
    return boost::json::serialize(a);
}

// Reads leniently, since a bad column should not make a whole page of rows fail: empty text,
// malformed JSON or a value that is not an array gives an empty list, and elements that are not
// strings are skipped. For example ["a",1,"b"] comes back as a, b.
std::vector<std::string> fromJsonList(const std::string& s)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    // Parsing with an error code keeps malformed text from throwing out of a row callback.
    boost::system::error_code ec;
    auto v = boost::json::parse(s, ec);
    if (ec || !v.is_array())
        return out;
    for (const auto& e : v.get_array())
        if (e.is_string())
            out.emplace_back(e.get_string());
    return out;
}

// ---------------------------------------------------------------- statements and row readers

const std::string kUserCols = "id, username, pw_hash, avatar, role, banned, created_at, totp_enabled, "
                              "totp_secret, totp_pending, totp_last_step";

// Columns are read by position, so the numbers here must follow the order of kUserCols; a column
// added in the middle there shifts the later ones here. The two sealed TOTP fields are read as
// bytes because setTotp and setTotpPending store them as Bytes.
UserRec readUser(const Row& r)
{
    UserRec u;
    u.id = r.text(0);
    u.username = r.text(1);
    u.pwHash = r.text(2);
    u.avatar = r.text(3);
    u.role = r.text(4);
    u.banned = r.flag(5);
    u.createdAt = r.i64(6);
    u.totpEnabled = r.flag(7);
    u.totpSecret = r.bytes(8);
    u.totpPending = r.bytes(9);
    u.totpLastStep = r.i64(10);
    return u;
}

// The order matches readMsg, and dmRooms repeats the same twelve columns under another alias, so a
// change here has to be made in those places too. COALESCE covers senders without a users row: the
// message still comes back, with empty name and avatar and the role 'user'.
const std::string kMsgCols = "m.id, m.kind, m.from_id, m.content, m.images, m.time, m.to_id, m.gid, "
                             "COALESCE(u.username, ''), COALESCE(u.avatar, ''), COALESCE(u.role, 'user'), m.client_id";
// Built from kMsgCols during static initialization, which runs top to bottom within a source file,
// so this constant has to stay below it. The LEFT JOIN keeps messages whose sender no longer has a
// users row.
const std::string kMsgSelect = "SELECT " + kMsgCols + " FROM messages m LEFT JOIN users u ON u.id = m.from_id ";

// Takes the first twelve columns by position and ignores what follows, which lets dmRooms append
// the room as column 12 and still use this reader.
MessageRec readMsg(const Row& r)
{
    MessageRec m;
    m.id = r.text(0);
    m.kind = r.text(1);
    m.fromId = r.text(2);
    m.content = r.text(3);
    m.images = fromJsonList(r.text(4));
    m.time = r.i64(5);
    m.toId = r.text(6);
    m.gid = r.text(7);
    m.fromName = r.text(8);
    m.fromAvatar = r.text(9);
    m.fromRole = r.text(10);
    m.clientId = r.text(11);
    return m;
}

// Ends in WHERE, so callers append a condition directly, using the aliases a, g and u. The outer
// joins keep an application readable when its group or applicant row is missing.
const std::string kApplySelect
    = "SELECT a.id, a.gid, a.from_id, a.status, a.time, COALESCE(g.name, ''), COALESCE(u.username, ''), "
      "COALESCE(u.avatar, '') FROM group_applies a LEFT JOIN groups g ON g.id = a.gid "
      "LEFT JOIN users u ON u.id = a.from_id WHERE ";

// Aggregate initialization: the values must follow both the column order of kApplySelect and the
// field order of ApplyRec.
ApplyRec readApply(const Row& r)
{
    return {r.text(0), r.text(1), r.text(2), r.text(3), r.i64(4), r.text(5), r.text(6), r.text(7)};
}

// Like kApplySelect, this ends in WHERE and expects a condition on r. The joined user is the
// sender of the request, not its receiver.
const std::string kRequestSelect
    = "SELECT r.id, r.from_id, r.to_id, r.status, r.time, COALESCE(u.username, ''), COALESCE(u.avatar, '') "
      "FROM friend_requests r LEFT JOIN users u ON u.id = r.from_id WHERE ";

FriendRequestRec readRequest(const Row& r)
{
    return {r.text(0), r.text(1), r.text(2), r.text(3), r.i64(4), r.text(5), r.text(6)};
}

// Unlike the two selects above, this one has no WHERE at its end, because listGroups appends just
// an ORDER BY while group adds its own WHERE.
const std::string kGroupSelect = "SELECT g.id, g.name, g.owner, g.avatar, g.join_policy, g.created_at, "
                                 "COALESCE(u.username, '') FROM groups g LEFT JOIN users u ON u.id = g.owner ";

// Leaves members and memberCount alone; group and listGroups fill them from group_members
// afterwards.
GroupRec readGroup(const Row& r)
{
    GroupRec g;
    g.id = r.text(0);
    g.name = r.text(1);
    g.owner = r.text(2);
    g.avatar = r.text(3);
    g.joinPolicy = r.text(4);
    g.createdAt = r.i64(5);
    g.ownerName = r.text(6);
    return g;
}

Param param(const std::string& v)
{
    return v;
}
// Needed for string literals: without this overload a const char* would go to the bool one, since
// a built-in pointer conversion is preferred over constructing a std::string.
Param param(const char* v)
{
    return std::string(v);
}
Param param(std::int64_t v)
{
    return v;
}
// Without an overload for int, a plain limit could convert equally well to int64 or bool and the
// call would be ambiguous. Widening here also gives integers one type in Param.
Param param(int v)
{
    return std::int64_t{v};
}
Param param(bool v)
{
    return v;
}
Param param(const Bytes& v)
{
    return v;
}

// One statement; returns the rows it changed. (The arrays' last slot only keeps them non-empty.)
template <typename... A> std::int64_t exec(Conn& c, const std::string& sql, const A&... args)
{
    // With no arguments the pack is empty and an array of size zero is not allowed, hence the
    // extra Param. The span is cut to sizeof...(A), so the engine sees exactly the parameters that
    // belong to placeholders: two arguments give an array of three and a span of two.
    const Param ps[] = {param(args)..., Param{}};
    return c.run(sql, std::span(ps, sizeof...(A)), {});
}

// Every row a query gives, each read by `read`.
template <typename R, typename... A>
std::vector<std::invoke_result_t<R, const Row&>> rows(Conn& c, R read, const std::string& sql, const A&... args)
{
    // The element type is whatever the reader returns, so the same helper yields records, single
    // strings or pairs. The vector is local to the call, so running a caller's lambda again starts
    // from an empty result.
    std::vector<std::invoke_result_t<R, const Row&>> out;
    const Param ps[] = {param(args)..., Param{}};
    c.run(sql, std::span(ps, sizeof...(A)), [&](const Row& r) { out.push_back(read(r)); });
    return out;
}

// Turns a query for at most one row into an optional. The vector is taken by value so its front
// element can be moved out; further rows are dropped, which is why callers that may match several
// add an ORDER BY.
template <typename T> std::optional<T> first(std::vector<T> v)
{
    if (v.empty())
        return std::nullopt;
    return std::move(v.front());
}

std::string textAt0(const Row& r)
{
    return r.text(0);
}

// Derives the room column that the paging queries search by: dmKey of both users for "dm", the
// group id for "group", and an empty room for other kinds such as "global". insertMessage stores
// it, so reads must build the same value to find the message.
std::string messageRoom(const MessageRec& m)
{
    return m.kind == "dm" ? dmKey(m.fromId, m.toId) : m.kind == "group" ? m.gid : "";
}

// A LIKE pattern finding `text` anywhere, its wildcards taken literally (ESCAPE '\').
std::string containsPattern(const std::string& text)
{
    // For the text 50%_a the result is %50\%\_a%: the outer percent signs match anything around
    // it, the escaped characters match themselves. The backslash is escaped as well, or one typed
    // by a user would swallow the character after it. Empty text gives %%, which matches any
    // string.
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + '%';
}

// ---------------------------------------------------------------- the store

class SqlStore final : public Store {
    // How every call runs: on a connection for reading, for writing, or in a transaction.
    template <typename F> auto call(bool write, F&& f)
    {
        using R = std::invoke_result_t<F, Conn&>;
        // Both branches hand the work to the engine as a void callback. The engine may run that
        // callback again on a new connection, so lambdas passed in should build their results
        // inside themselves rather than append to something captured from outside.
        if constexpr (std::is_void_v<R>) {
            m_engine->with(write, [&](Conn& c) { f(c); });
        } else {
            // The result lives outside the callback and is assigned, not appended to, so a second
            // run replaces what the first left. This requires the lambda's return type to be
            // default constructible.
            R result{};
            m_engine->with(write, [&](Conn& c) { result = f(c); });
            return result;
        }
    }
    template <typename F> auto read(F&& f) { return call(false, std::forward<F>(f)); }
    template <typename F> auto write(F&& f) { return call(true, std::forward<F>(f)); }
    // Several statements that stand or fall together.
    template <typename F> auto transact(F&& f)
    {
        return write([&](Conn& c) {
            // begin stands before the try: if it throws, there is no transaction to roll back.
            // From here on f, the commit and a possible rollback use the same connection.
            c.begin();
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F, Conn&>>) {
                    f(c);
                    c.commit();
                } else {
                    // A normal return commits, even when f returns false or an outcome such as
                    // Full; only an exception rolls back. A lambda that wants to refuse must
                    // therefore do so before making changes it does not want kept.
                    auto r = f(c);
                    c.commit();
                    return r;
                }
            } catch (...) {
                // Reached when f or the commit throws. rollback is noexcept, so the original
                // exception is the one that goes on to the engine, which can then decide whether
                // to run the whole transaction again.
                c.rollback();
                throw;
            }
        });
    }

public:
    // The dialect is fetched through m_engine because the parameter has been moved from by then.
    // That relies on m_engine being declared before m_d, as members are initialized in declaration
    // order.
    explicit SqlStore(std::unique_ptr<Engine> engine) : m_engine(std::move(engine)), m_d(m_engine->dialect()) { }

    // ---- users
    std::optional<UserRec> userById(const std::string& id) override
    {
        return read(
            [&](Conn& c) { return first(rows(c, readUser, "SELECT " + kUserCols + " FROM users WHERE id = ?", id)); });
    }
    // Exact first: two old accounts whose names share a key since keys became Unicode-aware both
    // keep their logins.
    std::optional<UserRec> userByName(const std::string& name) override
    {
        // Both lookups run on one connection in one callback. The second query runs only when no
        // username matches exactly, and finds a name typed in a different form that folds to the
        // same key.
        return read([&](Conn& c) {
            if (auto u = first(rows(c, readUser, "SELECT " + kUserCols + " FROM users WHERE username = ?", name)))
                return u;
            return first(
                rows(c, readUser, "SELECT " + kUserCols + " FROM users WHERE username_key = ?", nameKey(name)));
        });
    }
    bool createUser(const UserRec& u) override
    {
        // The unique key decides, not a lookup beforehand, so of two registrations for names with
        // the same key one inserts a row and the other changes none and gets false. Just a clash
        // on username_key is absorbed this way; the conflict target does not cover other
        // constraints.
        return write([&](Conn& c) {
            return exec(c,
                        "INSERT INTO users(id, username, username_key, pw_hash, avatar, role, banned, created_at) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (username_key) DO NOTHING",
                        u.id, u.username, nameKey(u.username), u.pwHash, u.avatar, u.role, u.banned, u.createdAt)
                == 1;
        });
    }
    bool renameUser(const std::string& id, const std::string& name) override
    {
        return write([&](Conn& c) {
            // An UPDATE has no ON CONFLICT clause, so a key held by another user arrives as
            // Conflict and is turned into false here, inside the callback, before the engine sees
            // an exception. Name and key change in one statement and cannot drift apart.
            try {
                exec(c, "UPDATE users SET username = ?, username_key = ? WHERE id = ?", name, nameKey(name), id);
                return true;
            } catch (const Conflict&) {
                return false;
            }
        });
    }
    void setPasswordHash(const std::string& id, const std::string& hash) override
    {
        write([&](Conn& c) { exec(c, "UPDATE users SET pw_hash = ? WHERE id = ?", hash, id); });
    }
    void setRole(const std::string& id, const std::string& role) override
    {
        write([&](Conn& c) { exec(c, "UPDATE users SET role = ? WHERE id = ?", role, id); });
    }
    void setBanned(const std::string& id, bool banned) override
    {
        write([&](Conn& c) { exec(c, "UPDATE users SET banned = ? WHERE id = ?", banned, id); });
    }
    // The step moves only forward, so a code accepted on one node is refused on every other.
    bool setTotp(const std::string& id, const std::string& sealed, bool enabled, std::int64_t lastStep) override
    {
        // The comparison in the WHERE makes check and change one atomic step. With a stored step
        // of 100, a call with 101 writes everything and returns true; a call with 100 changes
        // nothing, not even the secret, and returns false. This holds for switching TOTP off as
        // well. Success also clears the pending secret.
        return write([&](Conn& c) {
            return exec(c,
                        "UPDATE users SET totp_secret = ?, totp_enabled = ?, totp_last_step = ?, totp_pending = NULL "
                        "WHERE id = ? AND totp_last_step < ?",
                        Bytes{sealed}, enabled, lastStep, id, lastStep)
                == 1;
        });
    }
    // Stores the sealed secret beside the active one, which stays in force until setTotp replaces
    // it and clears this column. No step is compared, so a later call overwrites an earlier
    // pending secret.
    void setTotpPending(const std::string& id, const std::string& sealed) override
    {
        write([&](Conn& c) { exec(c, "UPDATE users SET totp_pending = ? WHERE id = ?", Bytes{sealed}, id); });
    }
    bool setTotpLastStep(const std::string& id, std::int64_t step) override
    {
        // Uses up one code: with the stored step at 100, two calls for 101 arriving together
        // update one after the other, so the first returns true and the second finds 101 < 101
        // false and returns false. An unknown id gives false too.
        return write([&](Conn& c) {
            return exec(c, "UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?", step, id, step)
                == 1;
        });
    }
    std::vector<UserRec> listUsers() override
    {
        return read(
            [&](Conn& c) { return rows(c, readUser, "SELECT " + kUserCols + " FROM users ORDER BY created_at, id"); });
    }

    // ---- tokens
    void addToken(const std::string& hash, const std::string& userId, std::int64_t expiresAt) override
    {
        write([&](Conn& c) {
            exec(c, "INSERT INTO tokens(hash, user_id, expires_at) VALUES(?, ?, ?)", hash, userId, expiresAt);
        });
    }
    std::optional<std::string> userForToken(const std::string& hash, std::int64_t now) override
    {
        // A token is valid strictly before its expiry: one with expires_at 1000 is found at 999
        // and not at 1000. purgeExpiredTokens uses the exact complement, so it removes no token
        // that would still be accepted here.
        return read([&](Conn& c) {
            return first(rows(c, textAt0, "SELECT user_id FROM tokens WHERE hash = ? AND expires_at > ?", hash, now));
        });
    }
    void revokeToken(const std::string& hash) override
    {
        write([&](Conn& c) { exec(c, "DELETE FROM tokens WHERE hash = ?", hash); });
    }
    void revokeUserTokens(const std::string& userId, const std::string& exceptHash) override
    {
        // Signs the user out everywhere except for the session whose token hash is given. The hash
        // is compared within this user's own rows, so other accounts are not touched.
        write([&](Conn& c) { exec(c, "DELETE FROM tokens WHERE user_id = ? AND hash <> ?", userId, exceptHash); });
    }
    std::optional<std::int64_t> tokenExpiresAt(const std::string& hash, std::int64_t now) override
    {
        return read([&](Conn& c) {
            return first(rows(
                c, [](const Row& r) { return r.i64(0); },
                "SELECT expires_at FROM tokens WHERE hash = ? AND expires_at > ?", hash, now));
        });
    }
    std::int64_t purgeExpiredTokens(std::int64_t now) override
    {
        // Returns how many tokens were deleted. Lookups already ignore expired ones, so this frees
        // space and changes nothing about who is signed in.
        return write([&](Conn& c) { return exec(c, "DELETE FROM tokens WHERE expires_at <= ?", now); });
    }

    // ---- messages
    void addMessage(const MessageRec& m) override
    {
        write([&](Conn& c) { insertMessage(c, m); });
    }
    std::vector<std::optional<MessageRec>> addMessages(const std::vector<MessageRec>& ms) override
    {
        // The result has one entry per input, in the same order: the earlier message when the
        // sender already used that client id within kClientIdWindowMs before the message's time,
        // or nullopt when the message was inserted. Two entries with the same sender and client id
        // in one batch therefore insert once, and the second returns the first. One failure undoes
        // the whole batch.
        return transact([&](Conn& c) {
            std::vector<std::optional<MessageRec>> out;
            out.reserve(ms.size());
            for (const auto& m : ms) {
                // Earlier rows of this batch are visible here: the transaction sees its own writes.
                out.push_back(byClientId(c, m.fromId, m.clientId, m.time - kClientIdWindowMs));
                if (!out.back())
                    insertMessage(c, m);
            }
            return out;
        });
    }
    std::optional<MessageRec> message(const std::string& id) override
    {
        return read([&](Conn& c) { return first(rows(c, readMsg, kMsgSelect + "WHERE m.id = ?", id)); });
    }
    std::optional<MessageRec> messageByClientId(const std::string& fromId, const std::string& clientId,
                                                std::int64_t since) override
    {
        return read([&](Conn& c) { return byClientId(c, fromId, clientId, since); });
    }
    // The recall is remembered with the delete, so no client resuming later misses it.
    void deleteMessage(const std::string& id, std::int64_t recalledAt) override
    {
        transact([&](Conn& c) {
            // Copies kind, room, id and time from the message itself, so it has to run before the
            // DELETE, after which there would be nothing to copy. For an unknown id the SELECT
            // gives no row and both statements do nothing. The cast gives the bare parameter a
            // definite type.
            exec(c,
                 "INSERT INTO recalls(kind, room, msg_id, msg_time, recalled_at) "
                 "SELECT kind, room, id, time, CAST(? AS BIGINT) FROM messages WHERE id = ?",
                 recalledAt, id);
            exec(c, "DELETE FROM messages WHERE id = ?", id);
        });
    }
    // The empty room is what messageRoom stores for hall messages, and the empty beforeId asks
    // roomPage for the newest page.
    std::vector<MessageRec> hallMessages(int limit) override { return roomPage("global", "", 0, "", limit); }
    // Cleared up to the newest message deleted, which may run ahead of the clock: a client drops
    // every cached copy up to there.
    void clearHall(std::int64_t at) override
    {
        transact([&](Conn& c) {
            // An aggregate without GROUP BY gives one row even for an empty hall, so a clear is
            // recorded either way, marked by its empty msg_id. If the newest message has time 5000
            // and at is 4000, msg_time becomes 5000 and recalled_at stays 4000; with no messages
            // both are 4000. It must precede the DELETE, or MAX would find nothing.
            exec(c,
                 std::string("INSERT INTO recalls(kind, room, msg_id, msg_time, recalled_at) "
                             "SELECT 'global', '', '', ")
                     + m_d.greatest
                     + "(COALESCE(MAX(time), 0), CAST(? AS BIGINT)), CAST(? AS BIGINT) FROM messages "
                       "WHERE kind = 'global'",
                 at, at);
            exec(c, "DELETE FROM messages WHERE kind = 'global'");
        });
    }
    std::vector<RecallRec> recallsSince(const std::string& kind, const std::string& room, std::int64_t since,
                                        std::int64_t upToTime, const std::string& upToId, int limit) override
    {
        // Returns recalls made at or after since, but leaves out messages newer than the given
        // position: with a position of (100, 'c'), a recalled (100, 'b') is listed and (101, 'a')
        // is not. Hall clears have an empty msg_id and skip that test, since they concern a range
        // and not one message.
        return read([&](Conn& c) {
            return rows(
                c,
                [](const Row& r) {
                    return RecallRec{r.text(0), r.i64(1), r.i64(2)};
                },
                "SELECT msg_id, msg_time, recalled_at FROM recalls WHERE kind = ? AND room = ? AND recalled_at >= ? "
                "AND (msg_id = '' OR (msg_time, msg_id) <= (?, ?)) ORDER BY recalled_at, msg_id LIMIT ?",
                kind, room, since, upToTime, upToId, limit);
        });
    }
    std::int64_t purgeRecalls(std::int64_t before) override
    {
        // Strictly older recalls go; one made exactly at `before` stays.
        return write([&](Conn& c) { return exec(c, "DELETE FROM recalls WHERE recalled_at < ?", before); });
    }
    std::int64_t recallsKeptSince() override
    {
        // Reads the value startRecalls wrote. A missing entry is reported as 0, the same as for a
        // database that has kept recalls from its beginning.
        const auto v = meta("recalls_since");
        return v ? std::atoll(v->c_str()) : 0;
    }
    // The newest perRoom of the maxRooms latest conversations in one query, oldest first in each.
    // Each room is read as a range of its index from the time of its perRoom-th newest message
    // on, so a long conversation costs no more than a short one.
    std::map<std::string, std::vector<MessageRec>> dmRooms(const std::string& userId, int maxRooms,
                                                           int perRoom) override
    {
        // Stops here because a limit of zero would make the OFFSET below -1, and negative limits
        // have no common meaning in the two engines.
        if (maxRooms <= 0 || perRoom <= 0)
            return {};
        return read([&](Conn& c) {
            std::map<std::string, std::vector<MessageRec>> out;
            // The values follow the order of the placeholders in the text, not the order of
            // evaluation: the OFFSET comes first because it is written first. With perRoom 3 it is
            // 2, which skips the two newest messages and lands on the third.
            const Param ps[]
                = {std::int64_t{perRoom - 1}, userId, userId, std::int64_t{maxRooms}, std::int64_t{perRoom}};
            // r picks the rooms with the latest inserted messages and the time to read each from.
            // A room with fewer than perRoom messages has no such row, so since is NULL and the
            // COALESCE lets the whole room in. Several messages may share the time since, so more
            // than perRoom can pass that test; row_number, ordered by time and id, then cuts each
            // room to the exact count. Column 12 carries the room used as map key.
            c.run("WITH r AS (SELECT x.room, (SELECT n.time FROM messages n WHERE n.kind = 'dm' AND n.room = x.room "
                  "    ORDER BY n.time DESC, n.id DESC LIMIT 1 OFFSET ?) AS since "
                  "  FROM (SELECT room FROM messages WHERE kind = 'dm' AND (from_id = ? OR to_id = ?) "
                  "    GROUP BY room ORDER BY MAX(seq) DESC LIMIT ?) x) "
                  "SELECT t.id, t.kind, t.from_id, t.content, t.images, t.time, t.to_id, t.gid, "
                  "COALESCE(u.username, ''), COALESCE(u.avatar, ''), COALESCE(u.role, 'user'), t.client_id, t.room "
                  "FROM (SELECT m.*, row_number() OVER (PARTITION BY m.room ORDER BY m.time DESC, m.id DESC) AS rn "
                  "  FROM r JOIN messages m ON m.kind = 'dm' AND m.room = r.room "
                  "    AND m.time >= COALESCE(r.since, -9223372036854775807)) t "
                  "LEFT JOIN users u ON u.id = t.from_id WHERE t.rn <= ? ORDER BY t.room, t.time, t.id",
                  ps, [&](const Row& r) { out[r.text(12)].push_back(readMsg(r)); });
            return out;
        });
    }
    std::vector<MessageRec> groupMessages(const std::string& gid, int limit) override
    {
        return roomPage("group", gid, 0, "", limit);
    }
    std::vector<std::string> dmRoomKeys(const std::string& userId, int maxRooms) override
    {
        return read([&](Conn& c) {
            return rows(c, textAt0,
                        "SELECT room FROM messages WHERE kind = 'dm' AND (from_id = ? OR to_id = ?) "
                        "GROUP BY room ORDER BY MAX(seq) DESC LIMIT ?",
                        userId, userId, maxRooms);
        });
    }
    std::vector<MessageRec> roomAfter(const std::string& kind, const std::string& room, std::int64_t afterTime,
                                      const std::string& afterId, int limit) override
    {
        // The pair comparison continues exactly after a known message, even among equal times:
        // after (100, 'b') comes (100, 'c'), while (100, 'b') itself is left out. ORDER BY uses
        // the same pair, so passing the last row's time and id gives the next page without gaps or
        // repeats.
        return read([&](Conn& c) {
            return rows(c, readMsg,
                        kMsgSelect
                            + "WHERE m.kind = ? AND m.room = ? AND (m.time, m.id) > (?, ?) "
                              "ORDER BY m.time, m.id LIMIT ?",
                        kind, room, afterTime, afterId, limit);
        });
    }
    std::vector<MessageRec> roomPage(const std::string& kind, const std::string& room, std::int64_t beforeTime,
                                     const std::string& beforeId, int limit) override
    {
        return read([&](Conn& c) {
            // An empty beforeId means the newest page, and beforeTime is then ignored. Both
            // queries sort newest first so that LIMIT keeps the messages closest to the position;
            // sorted the other way it would keep the oldest of the room.
            auto out = beforeId.empty()
                ? rows(c, readMsg,
                       kMsgSelect + "WHERE m.kind = ? AND m.room = ? ORDER BY m.time DESC, m.id DESC LIMIT ?", kind,
                       room, limit)
                : rows(c, readMsg,
                       kMsgSelect
                           + "WHERE m.kind = ? AND m.room = ? AND (m.time, m.id) < (?, ?) "
                             "ORDER BY m.time DESC, m.id DESC LIMIT ?",
                       kind, room, beforeTime, beforeId, limit);
            // Callers get each page oldest first, the same order as roomAfter gives, so the page
            // read newest first is turned round.
            std::reverse(out.begin(), out.end());
            return out;
        });
    }

    // ---- read marks
    // A mark is worth less than a flush to disk: a crash may forget the newest marks (their
    // messages count as unread again) but never anything else.
    bool raiseReadMark(const std::string& userId, const ReadMark& mark) override
    {
        return write([&](Conn& c) {
            std::int64_t moved = 0;
            c.lazily([&] {
                // One statement inserts the first mark of a room or moves an existing one forward.
                // The WHERE compares time, then id, so a late report of an older message, or the
                // same mark sent twice, changes no row and leaves moved at 0.
                moved = exec(c,
                             "INSERT INTO read_marks(user_id, room, msg_id, time) VALUES(?, ?, ?, ?) "
                             "ON CONFLICT (user_id, room) DO UPDATE SET msg_id = excluded.msg_id, time = excluded.time "
                             "WHERE (excluded.time, excluded.msg_id) > (read_marks.time, read_marks.msg_id)",
                             userId, mark.room, mark.msgId, mark.time);
            });
            // True tells the caller that the mark really advanced, either by the insert or by the
            // update.
            return moved == 1;
        });
    }
    std::vector<ReadMark> readMarks(const std::string& userId) override
    {
        return read([&](Conn& c) {
            return rows(
                c,
                [](const Row& r) {
                    return ReadMark{r.text(0), r.text(1), r.i64(2)};
                },
                "SELECT room, msg_id, time FROM read_marks WHERE user_id = ? ORDER BY room", userId);
        });
    }

    // ---- groups
    void createGroup(const GroupRec& g, const std::vector<std::string>& memberIds) override
    {
        // Group and first members commit together, so no reader finds a group whose members are
        // still missing.
        transact([&](Conn& c) {
            exec(c,
                 "INSERT INTO groups(id, name, name_key, owner, avatar, join_policy, created_at) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?)",
                 g.id, g.name, nameKey(g.name), g.owner, g.avatar, g.joinPolicy, g.createdAt);
            insertMembers(c, g.id, memberIds);
        });
    }
    std::optional<GroupRec> group(const std::string& gid) override
    {
        return read([&](Conn& c) {
            // The member query runs only when the group exists. Members come in the order they
            // joined (seq), and a member without a users row is kept with an empty name and
            // avatar, so memberCount still matches the table.
            auto g = first(rows(c, readGroup, kGroupSelect + "WHERE g.id = ?", gid));
            if (g) {
                g->members = rows(
                    c,
                    [](const Row& r) {
                        return MemberRec{r.text(0), r.text(1), r.text(2)};
                    },
                    "SELECT m.user_id, COALESCE(u.username, ''), COALESCE(u.avatar, '') FROM group_members m "
                    "LEFT JOIN users u ON u.id = m.user_id WHERE m.gid = ? ORDER BY m.seq",
                    gid);
                g->memberCount = static_cast<std::int64_t>(g->members.size());
            }
            return g;
        });
    }
    std::vector<std::string> groupIdsOf(const std::string& userId) override
    {
        return read([&](Conn& c) {
            return rows(c, textAt0, "SELECT gid FROM group_members WHERE user_id = ? ORDER BY seq", userId);
        });
    }
    bool addMembers(const std::string& gid, const std::vector<std::string>& ids, std::int64_t maxMembers) override
    {
        return transact([&](Conn& c) {
            // Taken before the members are read: a second addMembers or acceptApply for this group
            // waits here, so the count below cannot go stale before the insert.
            lockGroup(c, gid);
            const auto members = rows(c, textAt0, "SELECT user_id FROM group_members WHERE gid = ?", gid);
            const std::unordered_set<std::string> in(members.begin(), members.end());
            // Works out the size after the insert, counting only people who are new. With a member
            // a and ids a, b, b the set holds a and b, and after is 1 + 1 = 2, so a maximum of 2
            // lets it through and a maximum of 1 refuses it.
            std::int64_t after = static_cast<std::int64_t>(in.size());
            for (const auto& id : std::unordered_set<std::string>(ids.begin(), ids.end()))
                after += in.contains(id) ? 0 : 1;
            if (after > maxMembers)
                return false;
            // The list may still contain duplicates and present members; insertMembers skips
            // those. It is all or nothing: when the total is too large, none of the ids is added.
            insertMembers(c, gid, ids);
            return true;
        });
    }
    void removeMember(const std::string& gid, const std::string& userId) override
    {
        write([&](Conn& c) { exec(c, "DELETE FROM group_members WHERE gid = ? AND user_id = ?", gid, userId); });
    }
    void renameGroup(const std::string& gid, const std::string& name) override
    {
        write([&](Conn& c) {
            exec(c, "UPDATE groups SET name = ?, name_key = ? WHERE id = ?", name, nameKey(name), gid);
        });
    }
    void setJoinPolicy(const std::string& gid, const std::string& policy) override
    {
        write([&](Conn& c) { exec(c, "UPDATE groups SET join_policy = ? WHERE id = ?", policy, gid); });
    }
    // Everything of the group goes by name here, not by the references' cascades alone: its
    // messages and its members' read marks refer to it only by the room's name.
    void deleteGroup(const std::string& gid) override
    {
        transact([&](Conn& c) {
            // Read marks name a group's room with a "group:" prefix, while messages and recalls
            // hold the bare id beside their kind; mixing the two forms would match nothing. The
            // groups row goes last, after the rows that refer to it.
            exec(c, "DELETE FROM read_marks WHERE room = ?", "group:" + gid);
            exec(c, "DELETE FROM messages WHERE kind = 'group' AND room = ?", gid);
            exec(c, "DELETE FROM recalls WHERE kind = 'group' AND room = ?", gid);
            exec(c, "DELETE FROM group_applies WHERE gid = ?", gid);
            exec(c, "DELETE FROM group_members WHERE gid = ?", gid);
            exec(c, "DELETE FROM groups WHERE id = ?", gid);
        });
    }
    // Names compare by their folded keys (as user names do), so case and width never hide a group.
    std::vector<GroupRec> searchGroups(const std::string& keyword, int limit) override
    {
        // The folded keyword is matched anywhere in name_key, whereas the id has to equal the
        // keyword as typed. The select lists other columns than kGroupSelect, so it has its own
        // reader; joinPolicy, createdAt and members are not filled in, and the count comes from a
        // subquery.
        return read([&](Conn& c) {
            return rows(
                c,
                [](const Row& r) {
                    GroupRec g;
                    g.id = r.text(0);
                    g.name = r.text(1);
                    g.owner = r.text(2);
                    g.avatar = r.text(3);
                    g.ownerName = r.text(4);
                    g.memberCount = r.i64(5);
                    return g;
                },
                "SELECT g.id, g.name, g.owner, g.avatar, COALESCE(u.username, ''), "
                "(SELECT COUNT(*) FROM group_members m WHERE m.gid = g.id) "
                "FROM groups g LEFT JOIN users u ON u.id = g.owner "
                "WHERE g.name_key LIKE ? ESCAPE '\\' OR g.id = ? ORDER BY g.created_at, g.id LIMIT ?",
                containsPattern(nameKey(keyword)), keyword, limit);
        });
    }
    std::vector<GroupRec> listGroups() override
    {
        return read([&](Conn& c) {
            auto out = rows(c, readGroup, kGroupSelect + "ORDER BY g.created_at, g.id");
            // Maps a group id to its index in out, so one query over all members can be spread
            // over the groups instead of one query per group. Indexes stay valid because out no
            // longer changes size.
            std::unordered_map<std::string, std::size_t> at;
            for (std::size_t i = 0; i < out.size(); ++i)
                at[out[i].id] = i;
            c.run("SELECT m.gid, m.user_id, COALESCE(u.username, ''), COALESCE(u.avatar, '') FROM group_members m "
                  "LEFT JOIN users u ON u.id = m.user_id ORDER BY m.seq",
                  {}, [&](const Row& r) {
                      // The two queries are separate statements, so a group created between them
                      // can have members here without an entry in `at`; those rows are skipped.
                      if (auto it = at.find(r.text(0)); it != at.end())
                          out[it->second].members.push_back({r.text(1), r.text(2), r.text(3)});
                  });
            for (auto& g : out)
                g.memberCount = static_cast<std::int64_t>(g.members.size());
            return out;
        });
    }

    // ---- join applications
    bool addApply(const ApplyRec& a) override
    {
        // ON CONFLICT without a target also covers the partial unique index from kOnePending. A
        // second pending application by the same user to the same group therefore inserts nothing
        // and returns false, while settled ones do not stand in the way.
        return write([&](Conn& c) {
            return exec(c,
                        "INSERT INTO group_applies(id, gid, from_id, time, status) VALUES(?, ?, ?, ?, ?) "
                        "ON CONFLICT DO NOTHING",
                        a.id, a.gid, a.fromId, a.time, a.status)
                == 1;
        });
    }
    std::optional<ApplyRec> apply(const std::string& id) override
    {
        return read([&](Conn& c) { return first(rows(c, readApply, kApplySelect + "a.id = ?", id)); });
    }
    bool setApplyStatus(const std::string& id, const std::string& status) override
    {
        // Only a pending application can change, so when two decisions arrive together the first
        // wins and the second gets false. An unknown id gives false as well.
        return write([&](Conn& c) {
            return exec(c, "UPDATE group_applies SET status = ? WHERE id = ? AND status = 'pending'", status, id) == 1;
        });
    }
    JoinOutcome acceptApply(const std::string& id, std::int64_t maxMembers) override
    {
        // The steps go from reading the application to locking its group, counting, settling and
        // inserting. The early returns all come before any lasting change, so the commit that
        // follows them keeps nothing but the lock's update of a column to itself.
        return transact([&](Conn& c) {
            auto a = first(rows(c, readApply, kApplySelect + "a.id = ?", id));
            if (!a || a->status != "pending")
                return JoinOutcome::NotPending;
            // The group id is known only from the application, so the lock comes second. If the
            // group has been deleted meanwhile there is nothing to join, and the result is the
            // same as for a settled application.
            if (!lockGroup(c, a->gid))
                return JoinOutcome::NotPending;
            // One query gives the member count and whether the applicant is among them. The
            // aggregate returns exactly one row, so [0] exists; over no members SUM is NULL, hence
            // the COALESCE. The binding copies the pair, because the vector it comes from is gone
            // at the end of this statement.
            const auto [members, mine] = rows(
                c, [](const Row& r) { return std::make_pair(r.i64(0), r.i64(1)); },
                "SELECT COUNT(*), COALESCE(SUM(CASE WHEN user_id = ? THEN 1 ELSE 0 END), 0) FROM group_members "
                "WHERE gid = ?",
                a->fromId, a->gid)[0];
            const bool member = mine > 0;
            // Someone who is already a member takes no new place: at 200 of 200 they still get
            // Joined, while a newcomer gets Full and the application stays pending for a later
            // try.
            if (!member && members >= maxMembers)
                return JoinOutcome::Full;
            // The status read at the top was seen before the lock, so another call may have
            // settled the application since. Testing it again in the UPDATE makes sure only one
            // call goes on to insert the member.
            if (exec(c, "UPDATE group_applies SET status = 'accepted' WHERE id = ? AND status = 'pending'", id) != 1)
                return JoinOutcome::NotPending;
            insertMembers(c, a->gid, {a->fromId});
            return JoinOutcome::Joined;
        });
    }
    std::optional<ApplyRec> pendingApply(const std::string& gid, const std::string& userId) override
    {
        return read([&](Conn& c) {
            return first(rows(
                c, readApply,
                kApplySelect + "a.gid = ? AND a.from_id = ? AND a.status = 'pending' ORDER BY a.time, a.id LIMIT 1",
                gid, userId));
        });
    }
    std::vector<ApplyRec> pendingAppliesForOwner(const std::string& ownerId) override
    {
        // The condition on g.owner drops applications whose group row is missing, as the outer
        // join gives NULL there. Ownership is looked up at query time, so a new owner sees the
        // pending applications at once.
        return read([&](Conn& c) {
            return rows(c, readApply, kApplySelect + "a.status = 'pending' AND g.owner = ? ORDER BY a.time, a.id",
                        ownerId);
        });
    }
    std::vector<ApplyRec> pendingApplies() override
    {
        return read(
            [&](Conn& c) { return rows(c, readApply, kApplySelect + "a.status = 'pending' ORDER BY a.time, a.id"); });
    }

    // ---- friends
    // The friends table shares no column name with users, so the user columns need no prefix.
    std::vector<UserRec> friendsOf(const std::string& userId) override
    {
        // Friendship is stored as one row in each direction, so looking at column a alone finds
        // every friend, in the order the links were made. Adding a column such as id to friends
        // would make the unprefixed kUserCols ambiguous.
        return read([&](Conn& c) {
            return rows(c, readUser,
                        "SELECT " + kUserCols
                            + " FROM friends f JOIN users u ON u.id = f.b WHERE f.a = ? ORDER BY f.seq",
                        userId);
        });
    }
    bool areFriends(const std::string& a, const std::string& b) override
    {
        return read(
            [&](Conn& c) { return !rows(c, textAt0, "SELECT a FROM friends WHERE a = ? AND b = ?", a, b).empty(); });
    }
    bool acceptFriendRequest(const std::string& requestId) override
    {
        // Settling the request and making both links commit together, so areFriends gives the same
        // answer whichever way round it is asked.
        return transact([&](Conn& c) {
            auto r = first(rows(c, readRequest, kRequestSelect + "r.id = ?", requestId));
            // Only from pending: of two accepts at once, the second finds it settled.
            if (!r
                || exec(c, "UPDATE friend_requests SET status = 'accepted' WHERE id = ? AND status = 'pending'",
                        requestId)
                    != 1)
                return false;
            // Any request the other way round is settled by this one as well.
            exec(
                c,
                "UPDATE friend_requests SET status = 'accepted' WHERE from_id = ? AND to_id = ? AND status = 'pending'",
                r->toId, r->fromId);
            // Used once per direction. DO NOTHING lets people who are already linked accept
            // another request without an error.
            const std::string link = "INSERT INTO friends(a, b) VALUES(?, ?) ON CONFLICT (a, b) DO NOTHING";
            exec(c, link, r->fromId, r->toId);
            exec(c, link, r->toId, r->fromId);
            return true;
        });
    }
    bool addFriendRequest(const FriendRequestRec& r) override
    {
        // A second pending request from the same sender to the same receiver hits the unique index
        // of kOnePending and returns false. The index is on the ordered pair, so a request the
        // other way round is still possible; acceptFriendRequest settles both.
        return write([&](Conn& c) {
            return exec(c,
                        "INSERT INTO friend_requests(id, from_id, to_id, time, status) VALUES(?, ?, ?, ?, ?) "
                        "ON CONFLICT DO NOTHING",
                        r.id, r.fromId, r.toId, r.time, r.status)
                == 1;
        });
    }
    std::optional<FriendRequestRec> friendRequest(const std::string& id) override
    {
        return read([&](Conn& c) { return first(rows(c, readRequest, kRequestSelect + "r.id = ?", id)); });
    }
    bool setFriendRequestStatus(const std::string& id, const std::string& status) override
    {
        return write([&](Conn& c) {
            return exec(c, "UPDATE friend_requests SET status = ? WHERE id = ? AND status = 'pending'", status, id)
                == 1;
        });
    }
    std::optional<FriendRequestRec> pendingRequestBetween(const std::string& from, const std::string& to) override
    {
        return read([&](Conn& c) {
            return first(rows(
                c, readRequest,
                kRequestSelect + "r.from_id = ? AND r.to_id = ? AND r.status = 'pending' ORDER BY r.time, r.id LIMIT 1",
                from, to));
        });
    }
    std::vector<FriendRequestRec> pendingRequestsTo(const std::string& userId) override
    {
        return read([&](Conn& c) {
            return rows(c, readRequest, kRequestSelect + "r.status = 'pending' AND r.to_id = ? ORDER BY r.time, r.id",
                        userId);
        });
    }

    // ---- moments
    void addMoment(const MomentRec& m) override
    {
        write([&](Conn& c) {
            exec(c, "INSERT INTO moments(id, author, text, images, time) VALUES(?, ?, ?, ?, ?)", m.id, m.author, m.text,
                 toJsonList(m.images), m.time);
        });
    }
    std::optional<MomentRec> moment(const std::string& id) override
    {
        // The shared query in moments expects a subselect giving ids, so the single id is wrapped
        // in one. The cast tells the engine the type of a parameter that stands alone in a select
        // list.
        return read([&](Conn& c) { return first(moments(c, "SELECT CAST(? AS TEXT)", param(id))); });
    }
    void deleteMoment(const std::string& id) override
    {
        // Likes and comments go before the moment they refer to, and a failure part way leaves all
        // of them in place.
        transact([&](Conn& c) {
            exec(c, "DELETE FROM moment_likes WHERE mid = ?", id);
            exec(c, "DELETE FROM moment_comments WHERE mid = ?", id);
            exec(c, "DELETE FROM moments WHERE id = ?", id);
        });
    }
    // In a transaction so that a retry after a broken connection cannot toggle twice.
    bool toggleLike(const std::string& mid, const std::string& userId) override
    {
        // The result says whether the moment exists, not whether it is now liked: liking and
        // unliking both return true.
        return transact([&](Conn& c) {
            if (rows(c, textAt0, "SELECT id FROM moments WHERE id = ?", mid).empty())
                return false;
            // The DELETE doubles as the test: one deleted row means the like was there and is now
            // gone, zero means it has to be added. DO NOTHING covers the same user's like arriving
            // from another request in between.
            if (exec(c, "DELETE FROM moment_likes WHERE mid = ? AND user_id = ?", mid, userId) == 0)
                exec(c, "INSERT INTO moment_likes(mid, user_id) VALUES(?, ?) ON CONFLICT (mid, user_id) DO NOTHING",
                     mid, userId);
            return true;
        });
    }
    void addComment(const std::string& mid, const CommentRec& cm) override
    {
        write([&](Conn& c) {
            exec(c, "INSERT INTO moment_comments(id, mid, author, text, time) VALUES(?, ?, ?, ?, ?)", cm.id, mid,
                 cm.author, cm.text, cm.time);
        });
    }
    std::vector<MomentRec> feed(int limit) override
    {
        return read(
            [&](Conn& c) { return moments(c, "SELECT id FROM moments ORDER BY seq DESC LIMIT ?", param(limit)); });
    }

    // ---- settings
    std::optional<std::string> meta(const std::string& key) override
    {
        return read([&](Conn& c) { return first(rows(c, textAt0, "SELECT value FROM meta WHERE key = ?", key)); });
    }
    void setMeta(const std::string& key, const std::string& value) override
    {
        write([&](Conn& c) {
            exec(c, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                 key, value);
        });
    }
    std::int64_t raiseMeta(const std::string& key, std::int64_t value) override
    {
        // Meta values are text, so both sides are cast to numbers first; compared as text, '9'
        // would beat '10'. With 50 stored and 40 given the row stays at 50, and RETURNING hands
        // back 50, so the caller learns the value in force and not the one it sent.
        const std::string sql
            = std::string("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT (key) DO UPDATE SET value = CAST(")
            + m_d.greatest + "(CAST(meta.value AS BIGINT), CAST(excluded.value AS BIGINT)) AS TEXT) RETURNING value";
        return write([&](Conn& c) {
            auto v = first(rows(c, textAt0, sql, key, std::to_string(value)));
            return v ? std::atoll(v->c_str()) : value;
        });
    }

    std::uint64_t statementsRun() const override { return m_engine->statementsRun(); }

private:
    static void insertMessage(Conn& c, const MessageRec& m)
    {
        // A message without images stores empty text instead of "[]"; fromJsonList reads both as
        // an empty list. The room is computed here and not taken from the caller, which keeps it
        // in line with kind, to_id and gid.
        exec(c,
             "INSERT INTO messages(id, kind, room, from_id, content, images, time, to_id, gid, client_id) "
             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             m.id, m.kind, messageRoom(m), m.fromId, m.content, m.images.empty() ? std::string() : toJsonList(m.images),
             m.time, m.toId, m.gid, m.clientId);
    }
    static std::optional<MessageRec> byClientId(Conn& c, const std::string& fromId, const std::string& clientId,
                                                std::int64_t since)
    {
        // Without this test, two unrelated messages sent with no client id would count as the same
        // one and addMessages would drop the second.
        if (clientId.empty())  // messages sent without one all have ""
            return std::nullopt;
        return first(
            rows(c, readMsg,
                 kMsgSelect + "WHERE m.from_id = ? AND m.client_id = ? AND m.time >= ? ORDER BY m.seq DESC LIMIT 1",
                 fromId, clientId, since));
    }
    // Takes the group's row lock (PostgreSQL; SQLite's writer is alone anyway), so changes to one
    // group's members count in turn. False when there is no such group.
    static bool lockGroup(Conn& c, const std::string& gid)
    {
        // Setting a column to its own value changes nothing but makes PostgreSQL lock the row
        // until the transaction ends. It is therefore of use only inside transact; in a single
        // statement the lock would be released at once.
        return exec(c, "UPDATE groups SET join_policy = join_policy WHERE id = ?", gid) == 1;
    }
    static void insertMembers(Conn& c, const std::string& gid, const std::vector<std::string>& ids)
    {
        // People who are already members keep their row and so their place in the seq order.
        // Limits are not checked here; addMembers and acceptApply do that first, under the group's
        // lock.
        for (const auto& id : ids)
            exec(c, "INSERT INTO group_members(gid, user_id) VALUES(?, ?) ON CONFLICT (gid, user_id) DO NOTHING", gid,
                 id);
    }

    // The moments `chosen` picks (a query of one parameter), newest first, with their likes and
    // comments: three queries however many moments there are.
    static std::vector<MomentRec> moments(Conn& c, const std::string& chosen, const Param& arg)
    {
        // The `chosen` subselect is repeated in each of the three queries, with the same single
        // parameter bound each time, so it has to contain exactly one placeholder and return
        // moment ids.
        const Param ps[] = {arg};
        std::vector<MomentRec> out;
        std::unordered_map<std::string, std::size_t> at;
        c.run("SELECT m.id, m.author, m.text, m.images, m.time, COALESCE(u.username, ''), COALESCE(u.avatar, '') "
              "FROM moments m LEFT JOIN users u ON u.id = m.author WHERE m.id IN ("
                  + chosen + ") ORDER BY m.seq DESC",
              ps, [&](const Row& r) {
                  MomentRec m;
                  m.id = r.text(0);
                  m.author = r.text(1);
                  m.text = r.text(2);
                  m.images = fromJsonList(r.text(3));
                  m.time = r.i64(4);
                  m.authorName = r.text(5);
                  m.authorAvatar = r.text(6);
                  // The index is noted before the push, when size() is still the position this
                  // moment will get, and before the move, which may empty m.id.
                  at[m.id] = out.size();
                  out.push_back(std::move(m));
              });
        // With no moments there is nothing to attach likes or comments to, so the other two
        // queries are saved.
        if (out.empty())
            return out;
        c.run("SELECT mid, user_id FROM moment_likes WHERE mid IN (" + chosen + ") ORDER BY seq", ps,
              [&](const Row& r) {
                  // `chosen` is evaluated anew in this query. For feed, a moment posted in between
                  // can shift the newest ones, so likes may arrive for a moment that is not in
                  // out; the lookup skips them. The comments below are handled the same way.
                  if (auto it = at.find(r.text(0)); it != at.end())
                      out[it->second].likes.push_back(r.text(1));
              });
        c.run("SELECT c.mid, c.id, c.author, c.text, c.time, COALESCE(u.username, '') FROM moment_comments c "
              "LEFT JOIN users u ON u.id = c.author WHERE c.mid IN ("
                  + chosen + ") ORDER BY c.seq",
              ps, [&](const Row& r) {
                  if (auto it = at.find(r.text(0)); it != at.end())
                      out[it->second].comments.push_back({r.text(1), r.text(2), r.text(3), r.i64(4), r.text(5)});
              });
        return out;
    }

    std::unique_ptr<Engine> m_engine;
    // Refers to the dialect owned by the engine, so it stays usable as long as m_engine holds that
    // engine.
    const Dialect& m_d;
};

}  // namespace

std::unique_ptr<Store> openStore(std::unique_ptr<Engine> engine)
{
    return std::make_unique<SqlStore>(std::move(engine));
}

// tieBreak is put into the ORDER BY as SQL text, so it has to be a column or expression of the
// engine at hand. The order decides who keeps a shared key.
void rekeyUserNames(Conn& c, const char* tieBreak)
{
    auto users = rows(
        c, [](const Row& r) { return std::make_pair(r.text(0), r.text(1)); },
        std::string("SELECT id, username FROM users ORDER BY created_at, ") + tieBreak);
    // First moves every row to a placeholder key made of a newline and its id. Otherwise giving
    // one user a new key could collide with the old key of a user the loop has not reached yet,
    // and the unique constraint would stop the step.
    exec(c, "UPDATE users SET username_key = CAST(? AS TEXT) || id", "\n");
    std::unordered_set<std::string> taken;
    for (const auto& [id, name] : users) {
        std::string key = nameKey(name);
        // The first user with a key gets it plain; later ones get the key, a newline and their id.
        // If u1 and u2 both fold to ann, u1 gets "ann" and u2 gets "ann\nu2", which stays unique.
        // An empty key gets the suffix too, so no account ends up with an empty one.
        if (key.empty() || !taken.insert(key).second)
            key += "\n" + id;
        exec(c, "UPDATE users SET username_key = ? WHERE id = ?", key, id);
    }
}

void keyGroupNames(Conn& c)
{
    auto groups = rows(
        c, [](const Row& r) { return std::make_pair(r.text(0), r.text(1)); }, "SELECT id, name FROM groups");
    // Groups may share a key, as searchGroups only matches against it, so no tie-breaking is
    // needed here. The rows are collected in full before the updates begin.
    for (const auto& [id, name] : groups)
        exec(c, "UPDATE groups SET name_key = ? WHERE id = ?", nameKey(name), id);
}

std::string numberPlaceholders(const std::string& sql)
{
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char ch : sql) {
        // A doubled quote inside a literal flips the flag twice and leaves it as it was, so 'it''s
        // ?' keeps its question mark. Only single quotes are tracked.
        if (ch == '\'')
            quoted = !quoted;
        // Numbers count up from 1 in text order, matching the order of the bound values: a = ? AND
        // b = '?' AND c = ? becomes a = $1 AND b = '?' AND c = $2.
        if (ch == '?' && !quoted)
            out += "$" + std::to_string(++n);
        else
            out += ch;
    }
    return out;
}

// The first index serves recallsSince, which asks for one room from a given time; the second
// serves purgeRecalls, which deletes by time across all rooms. An empty msg_id marks a hall clear,
// so the column can be NOT NULL.
const char* const kRecalls = R"SQL(
CREATE TABLE recalls(
  kind TEXT NOT NULL, room TEXT NOT NULL, msg_id TEXT NOT NULL, msg_time BIGINT NOT NULL,
  recalled_at BIGINT NOT NULL);
CREATE INDEX recalls_room ON recalls(kind, room, recalled_at);
CREATE INDEX recalls_at ON recalls(recalled_at);
)SQL";

// A database without accounts yet has no client that could have missed a recall: from the start.
void startRecalls(Conn& c)
{
    // One user row is enough to know that clients may hold cached messages from before recalls
    // were recorded.
    const bool fresh = rows(c, textAt0, "SELECT id FROM users LIMIT 1").empty();
    // An entry that is already there is kept, so running this again does not move the start
    // forward.
    exec(c, "INSERT INTO meta(key, value) VALUES('recalls_since', ?) ON CONFLICT (key) DO NOTHING",
         std::to_string(fresh ? 0 : nowMs()));
}

// The deletes must come before the indexes, which could not be created while duplicates exist. A
// pending row goes when another for the same pair is earlier, or equally old with a smaller id, so
// the earliest stays: of times 10, 10 and 20 with ids a, b and c, only a remains. The indexes
// cover pending rows alone, so settled ones may repeat.
const char* const kOnePending = R"SQL(
DELETE FROM group_applies WHERE status = 'pending' AND EXISTS (
  SELECT 1 FROM group_applies b WHERE b.status = 'pending' AND b.gid = group_applies.gid
    AND b.from_id = group_applies.from_id
    AND (b.time < group_applies.time OR (b.time = group_applies.time AND b.id < group_applies.id)));
CREATE UNIQUE INDEX group_applies_pending ON group_applies(gid, from_id) WHERE status = 'pending';
DELETE FROM friend_requests WHERE status = 'pending' AND EXISTS (
  SELECT 1 FROM friend_requests b WHERE b.status = 'pending' AND b.from_id = friend_requests.from_id
    AND b.to_id = friend_requests.to_id
    AND (b.time < friend_requests.time OR (b.time = friend_requests.time AND b.id < friend_requests.id)));
CREATE UNIQUE INDEX friend_requests_pending ON friend_requests(from_id, to_id) WHERE status = 'pending';
)SQL";

}  // namespace hsrv::sql
