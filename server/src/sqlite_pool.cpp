// Each call is routed by what it does: reads to any free reader connection, writes to the one
// writer. Under WAL a reader sees every write committed before its call began.
#include "sqlite_pool.h"

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <vector>

namespace hsrv {
namespace {

// Implements Store over several connections to the same file, so callers hold one object and don't
// choose a connection. Two independent locks do the work: m_writeMutex is held for the whole of a
// write, while m_mutex guards the list of idle readers and is let go before the query runs. A slow
// read therefore blocks neither the writer nor a read on another connection. The choice of read()
// or write() in an override matters: a method that changes rows but goes through read() would
// compete with the writer for SQLite's write lock.
class SqlitePool final : public Store {
public:
    SqlitePool(const std::string& path, int busyTimeoutMs, int readers) :
        m_writer(openSqliteStore(path, busyTimeoutMs))  // first: brings the schema up to date
    {
        // If opening a reader throws, the members built so far are destroyed but ~SqlitePool does
        // not run, so nothing waits for m_all here.
        for (int i = 0; i < readers; ++i)
            m_idle.push_back(openSqliteStore(path, busyTimeoutMs));
        // Taken after the loop, when no reader has been lent out yet, so it is the full number the
        // destructor waits for.
        m_all = m_idle.size();
    }
    // A lent reader is out of m_idle and its Back still refers to this pool, so destruction waits
    // until the list is back to full length. With 4 readers and one read in progress,
    // m_idle.size() is 3 and the wait goes on until that reader returns.
    ~SqlitePool() override
    {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [&] { return m_idle.size() == m_all; });
    }

    // ---- reads: any free reader
    std::optional<UserRec> userById(const std::string& id) override
    {
        // The lambda captures by reference, which is enough because read() runs it before
        // returning. The record comes back by value, so nothing in it depends on the connection
        // once another thread has that reader.
        return read([&](Store& s) { return s.userById(id); });
    }
    std::optional<UserRec> userByName(const std::string& name) override
    {
        return read([&](Store& s) { return s.userByName(name); });
    }
    std::vector<UserRec> listUsers() override
    {
        return read([&](Store& s) { return s.listUsers(); });
    }
    std::optional<std::string> userForToken(const std::string& hash, std::int64_t now) override
    {
        return read([&](Store& s) { return s.userForToken(hash, now); });
    }
    std::optional<std::int64_t> tokenExpiresAt(const std::string& hash, std::int64_t now) override
    {
        return read([&](Store& s) { return s.tokenExpiresAt(hash, now); });
    }
    std::optional<MessageRec> message(const std::string& id) override
    {
        return read([&](Store& s) { return s.message(id); });
    }
    std::optional<MessageRec> messageByClientId(const std::string& fromId, const std::string& clientId,
                                                std::int64_t since) override
    {
        return read([&](Store& s) { return s.messageByClientId(fromId, clientId, since); });
    }
    std::vector<MessageRec> hallMessages(int limit) override
    {
        return read([&](Store& s) { return s.hallMessages(limit); });
    }
    std::map<std::string, std::vector<MessageRec>> dmRooms(const std::string& userId, int maxRooms,
                                                           int perRoom) override
    {
        // The store answers this with one query for the rooms and another per room, all on the
        // same borrowed reader, so the call holds its connection longer than a single lookup does.
        return read([&](Store& s) { return s.dmRooms(userId, maxRooms, perRoom); });
    }
    std::vector<MessageRec> groupMessages(const std::string& gid, int limit) override
    {
        return read([&](Store& s) { return s.groupMessages(gid, limit); });
    }
    std::vector<MessageRec> roomPage(const std::string& kind, const std::string& room, std::int64_t beforeTime,
                                     const std::string& beforeId, int limit) override
    {
        return read([&](Store& s) { return s.roomPage(kind, room, beforeTime, beforeId, limit); });
    }
    std::vector<ReadMark> readMarks(const std::string& userId) override
    {
        return read([&](Store& s) { return s.readMarks(userId); });
    }
    std::optional<GroupRec> group(const std::string& gid) override
    {
        return read([&](Store& s) { return s.group(gid); });
    }
    std::vector<std::string> groupIdsOf(const std::string& userId) override
    {
        return read([&](Store& s) { return s.groupIdsOf(userId); });
    }
    std::vector<GroupRec> searchGroups(const std::string& keyword, int limit) override
    {
        return read([&](Store& s) { return s.searchGroups(keyword, limit); });
    }
    std::vector<GroupRec> listGroups() override
    {
        return read([&](Store& s) { return s.listGroups(); });
    }
    std::optional<ApplyRec> apply(const std::string& id) override
    {
        return read([&](Store& s) { return s.apply(id); });
    }
    std::optional<ApplyRec> pendingApply(const std::string& gid, const std::string& userId) override
    {
        return read([&](Store& s) { return s.pendingApply(gid, userId); });
    }
    std::vector<ApplyRec> pendingAppliesForOwner(const std::string& ownerId) override
    {
        return read([&](Store& s) { return s.pendingAppliesForOwner(ownerId); });
    }
    std::vector<ApplyRec> pendingApplies() override
    {
        return read([&](Store& s) { return s.pendingApplies(); });
    }
    std::vector<UserRec> friendsOf(const std::string& userId) override
    {
        return read([&](Store& s) { return s.friendsOf(userId); });
    }
    bool areFriends(const std::string& a, const std::string& b) override
    {
        return read([&](Store& s) { return s.areFriends(a, b); });
    }
    std::optional<FriendRequestRec> friendRequest(const std::string& id) override
    {
        return read([&](Store& s) { return s.friendRequest(id); });
    }
    std::optional<FriendRequestRec> pendingRequestBetween(const std::string& from, const std::string& to) override
    {
        return read([&](Store& s) { return s.pendingRequestBetween(from, to); });
    }
    std::vector<FriendRequestRec> pendingRequestsTo(const std::string& userId) override
    {
        return read([&](Store& s) { return s.pendingRequestsTo(userId); });
    }
    std::optional<MomentRec> moment(const std::string& id) override
    {
        return read([&](Store& s) { return s.moment(id); });
    }
    std::vector<MomentRec> feed(int limit) override
    {
        return read([&](Store& s) { return s.feed(limit); });
    }
    std::optional<std::string> meta(const std::string& key) override
    {
        return read([&](Store& s) { return s.meta(key); });
    }

    // ---- writes: the writer
    bool createUser(const UserRec& u) override
    {
        // The check for a taken name and the insert happen inside this one store call. Split into
        // a read() and a write(), another thread could create the same name between them.
        return write([&](Store& s) { return s.createUser(u); });
    }
    bool renameUser(const std::string& id, const std::string& name) override
    {
        return write([&](Store& s) { return s.renameUser(id, name); });
    }
    void setPasswordHash(const std::string& id, const std::string& hash) override
    {
        write([&](Store& s) { s.setPasswordHash(id, hash); });
    }
    void setRole(const std::string& id, const std::string& role) override
    {
        write([&](Store& s) { s.setRole(id, role); });
    }
    void setBanned(const std::string& id, bool banned) override
    {
        write([&](Store& s) { s.setBanned(id, banned); });
    }
    bool setTotp(const std::string& id, const std::string& sealedSecret, bool enabled, std::int64_t lastStep) override
    {
        return write([&](Store& s) { return s.setTotp(id, sealedSecret, enabled, lastStep); });
    }
    void setTotpPending(const std::string& id, const std::string& sealedSecret) override
    {
        write([&](Store& s) { s.setTotpPending(id, sealedSecret); });
    }
    bool setTotpLastStep(const std::string& id, std::int64_t step) override
    {
        return write([&](Store& s) { return s.setTotpLastStep(id, step); });
    }
    void addToken(const std::string& hash, const std::string& userId, std::int64_t expiresAt) override
    {
        write([&](Store& s) { s.addToken(hash, userId, expiresAt); });
    }
    void revokeToken(const std::string& hash) override
    {
        write([&](Store& s) { s.revokeToken(hash); });
    }
    void revokeUserTokens(const std::string& userId, const std::string& exceptHash) override
    {
        write([&](Store& s) { s.revokeUserTokens(userId, exceptHash); });
    }
    std::int64_t purgeExpiredTokens(std::int64_t now) override
    {
        return write([&](Store& s) { return s.purgeExpiredTokens(now); });
    }
    void addMessage(const MessageRec& m) override
    {
        write([&](Store& s) { s.addMessage(m); });
    }
    std::vector<std::optional<MessageRec>> addMessages(const std::vector<MessageRec>& ms) override
    {
        return write([&](Store& s) { return s.addMessages(ms); });
    }
    void deleteMessage(const std::string& id) override
    {
        write([&](Store& s) { s.deleteMessage(id); });
    }
    void clearHall() override
    {
        write([&](Store& s) { s.clearHall(); });
    }
    // Belongs to the writer for one more reason than the row it changes: the store lowers the
    // connection's synchronous setting while it runs. The write lock keeps other pool writes from
    // committing under that setting.
    bool raiseReadMark(const std::string& userId, const ReadMark& mark) override
    {
        return write([&](Store& s) { return s.raiseReadMark(userId, mark); });
    }
    void createGroup(const GroupRec& g, const std::vector<std::string>& memberIds) override
    {
        write([&](Store& s) { s.createGroup(g, memberIds); });
    }
    void addMembers(const std::string& gid, const std::vector<std::string>& ids) override
    {
        write([&](Store& s) { s.addMembers(gid, ids); });
    }
    void removeMember(const std::string& gid, const std::string& userId) override
    {
        write([&](Store& s) { s.removeMember(gid, userId); });
    }
    void renameGroup(const std::string& gid, const std::string& name) override
    {
        write([&](Store& s) { s.renameGroup(gid, name); });
    }
    void setJoinPolicy(const std::string& gid, const std::string& policy) override
    {
        write([&](Store& s) { s.setJoinPolicy(gid, policy); });
    }
    void deleteGroup(const std::string& gid) override
    {
        write([&](Store& s) { s.deleteGroup(gid); });
    }
    bool addApply(const ApplyRec& a) override
    {
        return write([&](Store& s) { return s.addApply(a); });
    }
    bool setApplyStatus(const std::string& id, const std::string& status) override
    {
        return write([&](Store& s) { return s.setApplyStatus(id, status); });
    }
    bool acceptFriendRequest(const std::string& requestId) override
    {
        return write([&](Store& s) { return s.acceptFriendRequest(requestId); });
    }
    bool addFriendRequest(const FriendRequestRec& r) override
    {
        return write([&](Store& s) { return s.addFriendRequest(r); });
    }
    bool setFriendRequestStatus(const std::string& id, const std::string& status) override
    {
        return write([&](Store& s) { return s.setFriendRequestStatus(id, status); });
    }
    void addMoment(const MomentRec& m) override
    {
        write([&](Store& s) { s.addMoment(m); });
    }
    void deleteMoment(const std::string& id) override
    {
        write([&](Store& s) { s.deleteMoment(id); });
    }
    // Looking for the like and then adding or removing it is one call under the write lock, so two
    // toggles by the same user run one after the other and cancel out.
    bool toggleLike(const std::string& mid, const std::string& userId) override
    {
        return write([&](Store& s) { return s.toggleLike(mid, userId); });
    }
    void addComment(const std::string& mid, const CommentRec& c) override
    {
        write([&](Store& s) { s.addComment(mid, c); });
    }
    void setMeta(const std::string& key, const std::string& value) override
    {
        write([&](Store& s) { s.setMeta(key, value); });
    }
    // Goes to the writer although it returns a value: the comparison with the stored number and
    // the update are one step, and the result is what the row holds afterwards.
    std::int64_t raiseMeta(const std::string& key, std::int64_t value) override
    {
        return write([&](Store& s) { return s.raiseMeta(key, value); });
    }

    // The sum can go down between two calls. With idle readers at 10 and 20, lending out the
    // second takes 20 off the total until it comes back.
    std::uint64_t statementsRun() const override
    {
        std::uint64_t n = m_writer->statementsRun();
        // Held during the loop so that no idle reader is handed to a thread, and starts counting,
        // while its counter is read.
        std::lock_guard lock(m_mutex);
        for (const auto& r : m_idle)
            n += r->statementsRun();
        return n;  // readers busy right now are left out: a diagnostic, not an account
    }

private:
    // Runs f on the writer under m_writeMutex. The lock covers the whole of f and not single
    // statements, because the store keeps state per connection: its transaction depth and SQLite's
    // count of changed rows would mix if two calls interleaved. An exception from f passes through
    // and releases the lock.
    template <typename F> std::invoke_result_t<F, Store&> write(F&& f)
    {
        std::lock_guard lock(m_writeMutex);
        return f(*m_writer);
    }
    // Borrows a reader, runs f on it and gives it back, also when f throws. The connection belongs
    // to this thread alone in between, which it needs because the store opens it without SQLite's
    // own locking. f must not call back into the pool's reads: with all readers lent out, it would
    // wait for the one its own thread holds.
    template <typename F> std::invoke_result_t<F, Store&> read(F&& f)
    {
        std::unique_ptr<Store> reader;
        {
            std::unique_lock lock(m_mutex);
            // The predicate is checked again under the lock after a wake-up, since another thread
            // may have taken the returned reader first.
            m_freed.wait(lock, [&] { return !m_idle.empty(); });
            // Taking from the back reuses the reader returned last, so under light load the same
            // connection, with its statements already prepared, serves again and again.
            reader = std::move(m_idle.back());
            m_idle.pop_back();
        }
        // Returns the reader on scope exit. It is declared after reader and so destroyed before
        // it, while the pointer is still there to be moved back.
        struct Back {
            SqlitePool& pool;
            std::unique_ptr<Store>& reader;
            ~Back()
            {
                {
                    std::lock_guard lock(pool.m_mutex);
                    // Cannot reallocate, and so cannot throw from this destructor: the vector
                    // reached its full capacity in the constructor and pop_back does not shrink
                    // it.
                    pool.m_idle.push_back(std::move(reader));
                }
                pool.m_freed.notify_one();
            }
        } back{*this, reader};
        // The return value is built before back is destroyed, so f has finished with the
        // connection by the time another thread can get it.
        return f(*reader);
    }

    // Declared before m_idle and so destroyed after it: the readers close first and the writer is
    // the pool's last connection to the file.
    std::unique_ptr<Store> m_writer;
    // Serialises use of m_writer. No code here holds it together with m_mutex, so the two have no
    // lock order to keep.
    std::mutex m_writeMutex;
    // Guards m_idle, and is mutable because statementsRun() is const but must lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    // Owns the readers that are free at the moment; a lent one is owned by the local pointer in
    // read().
    std::vector<std::unique_ptr<Store>> m_idle;
    // Fixed once the constructor ends; m_all minus m_idle.size() is the number of reads in
    // progress.
    std::size_t m_all = 0;
};

}  // namespace

// The caller owns the result. readers must be at least 1: with none, m_idle stays empty and the
// first read waits forever.
std::unique_ptr<Store> openSqlitePool(const std::string& path, int busyTimeoutMs, int readers)
{
    return std::make_unique<SqlitePool>(path, busyTimeoutMs, readers);
}

}  // namespace hsrv
