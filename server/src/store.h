#pragma once
// Durable state behind a small interface so another database can replace SQLite without
// touching the handlers. Every write has been committed when the call returns.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hsrv {

// The database did not answer in time (or refused for being busy); the caller may try again.
struct StoreBusy : std::runtime_error {
    StoreBusy() : std::runtime_error("the database did not answer in time") { }
};

// The database stopped answering while the call ran: a write may or may not have been committed.
struct StoreCutOff : StoreBusy { };

// A message repeating one of its sender's client ids from this long ago or later is the same message.
constexpr std::int64_t kClientIdWindowMs = 24LL * 60 * 60 * 1000;
// Recalls and hall clears are remembered this long (a client resuming from an older point gets
// its rooms whole).
constexpr std::int64_t kRecallMemoryMs = 30LL * 24 * 60 * 60 * 1000;

struct UserRec {
    std::string id, username, pwHash, avatar, role = "user";
    bool banned = false;
    std::int64_t createdAt = 0;
    bool totpEnabled = false;
    std::string totpSecret;  // sealed
    std::string totpPending;  // sealed, awaiting confirmation
    std::int64_t totpLastStep = -1;
};

struct MessageRec {
    std::string id, kind, fromId, content;
    std::vector<std::string> images;
    std::int64_t time = 0;
    std::string toId, gid;
    std::string clientId;  // the sender's own id for the message, "" when it sent none
    // Filled from the sender's current record when read back.
    std::string fromName, fromAvatar, fromRole;
};

// How far a user has read one room: the newest message read, with its time so marks compare
// in the order rooms list their messages.
struct ReadMark {
    std::string room, msgId;  // room: "global", "dm:<peer>" or "group:<gid>"
    std::int64_t time = 0;
};

// A message recalled (or, with msgId "", the hall cleared of everything up to msgTime), kept for a
// while so a client resuming from its cache learns which copies to drop.
struct RecallRec {
    std::string msgId;
    std::int64_t msgTime = 0, recalledAt = 0;
};

struct MemberRec {
    std::string id, name, avatar;
};

struct GroupRec {
    std::string id, name, owner, avatar, joinPolicy = "auto";
    std::int64_t createdAt = 0;
    std::vector<MemberRec> members;  // in joining order
    std::string ownerName;
    std::int64_t memberCount = 0;
    bool hasMember(const std::string& uid) const
    {
        for (const auto& m : members)
            if (m.id == uid)
                return true;
        return false;
    }
};

struct FriendRequestRec {
    std::string id, fromId, toId, status = "pending";
    std::int64_t time = 0;
    std::string fromName, fromAvatar;
};

struct ApplyRec {
    std::string id, gid, fromId, status = "pending";
    std::int64_t time = 0;
    std::string groupName, fromName, fromAvatar;
};

struct CommentRec {
    std::string id, author, text;
    std::int64_t time = 0;
    std::string authorName;
};

struct MomentRec {
    std::string id, author, text;
    std::vector<std::string> images;
    std::int64_t time = 0;
    std::vector<std::string> likes;
    std::vector<CommentRec> comments;
    std::string authorName, authorAvatar;
};

class Store {
public:
    virtual ~Store() = default;

    // Users
    virtual std::optional<UserRec> userById(const std::string& id) = 0;
    // By the exact name first, else by nameKey() (names.h): "Ａlice" finds "alice".
    virtual std::optional<UserRec> userByName(const std::string& name) = 0;
    virtual bool createUser(const UserRec& u) = 0;  // false when the name's key is taken
    virtual bool renameUser(const std::string& id, const std::string& name) = 0;
    virtual void setPasswordHash(const std::string& id, const std::string& hash) = 0;
    virtual void setRole(const std::string& id, const std::string& role) = 0;
    virtual void setBanned(const std::string& id, bool banned) = 0;
    // The TOTP step only moves forward, checked and set in one step, so a code is accepted once
    // however many nodes see it: these return false when lastStep/step is not beyond the stored one.
    virtual bool setTotp(const std::string& id, const std::string& sealedSecret, bool enabled, std::int64_t lastStep)
        = 0;
    virtual void setTotpPending(const std::string& id, const std::string& sealedSecret) = 0;
    virtual bool setTotpLastStep(const std::string& id, std::int64_t step) = 0;
    virtual std::vector<UserRec> listUsers() = 0;

    // Login tokens, stored only as hashes
    virtual void addToken(const std::string& hash, const std::string& userId, std::int64_t expiresAt) = 0;
    virtual std::optional<std::string> userForToken(const std::string& hash, std::int64_t now) = 0;
    virtual void revokeToken(const std::string& hash) = 0;
    virtual void revokeUserTokens(const std::string& userId, const std::string& exceptHash = {}) = 0;
    // When a live token runs out; nothing for an unknown or expired one.
    virtual std::optional<std::int64_t> tokenExpiresAt(const std::string& hash, std::int64_t now) = 0;
    // Deletes the tokens expired by now; returns how many.
    virtual std::int64_t purgeExpiredTokens(std::int64_t now) = 0;

    // Messages
    virtual void addMessage(const MessageRec& m) = 0;
    // Several messages committed together (one disk flush for a burst); all or none. A message
    // whose sender already stored its client id (within kClientIdWindowMs, or earlier in the
    // batch) is not stored again: its slot holds that earlier message; stored ones get nothing.
    virtual std::vector<std::optional<MessageRec>> addMessages(const std::vector<MessageRec>& ms) = 0;
    virtual std::optional<MessageRec> message(const std::string& id) = 0;
    // The newest message of `fromId` with this client id sent at `since` or later.
    virtual std::optional<MessageRec> messageByClientId(const std::string& fromId, const std::string& clientId,
                                                        std::int64_t since)
        = 0;
    // Deletes it and remembers the recall (see recallsSince) in the same transaction.
    virtual void deleteMessage(const std::string& id, std::int64_t recalledAt) = 0;
    virtual std::vector<MessageRec> hallMessages(int limit) = 0;
    // Deletes every hall message and remembers a clear up to the newest of them (or `at`, when
    // later) as one recall with msgId "".
    virtual void clearHall(std::int64_t at) = 0;
    // A room's recalls remembered from `since` (recalledAt) on, of messages at or before
    // (upToTime, upToId), hall clears included; oldest first, at most limit.
    virtual std::vector<RecallRec> recallsSince(const std::string& kind, const std::string& room, std::int64_t since,
                                                std::int64_t upToTime, const std::string& upToId, int limit)
        = 0;
    // Forgets recalls made before `before`; returns how many.
    virtual std::int64_t purgeRecalls(std::int64_t before) = 0;
    // From when recalls are remembered at all (the database's upgrade to keeping them).
    virtual std::int64_t recallsKeptSince() = 0;
    // The user's maxRooms most recently active direct conversations, keyed by dmKey, the newest
    // perRoom messages of each, oldest first.
    virtual std::map<std::string, std::vector<MessageRec>> dmRooms(const std::string& userId, int maxRooms, int perRoom)
        = 0;
    // The dmKeys of the user's maxRooms most recently active direct conversations (as dmRooms).
    virtual std::vector<std::string> dmRoomKeys(const std::string& userId, int maxRooms) = 0;
    virtual std::vector<MessageRec> groupMessages(const std::string& gid, int limit) = 0;
    // The oldest `limit` messages of a room after (afterTime, afterId) in (time, id) order,
    // oldest first: what a client holding up to there lacks.
    virtual std::vector<MessageRec> roomAfter(const std::string& kind, const std::string& room, std::int64_t afterTime,
                                              const std::string& afterId, int limit)
        = 0;
    // One page of a room (kind "global" with room "", "dm" with dmKey, "group" with the gid):
    // the newest `limit` messages before (beforeTime, beforeId) in (time, id) order, or the
    // newest of all when beforeId is empty; oldest first. Rooms list in that same order.
    virtual std::vector<MessageRec> roomPage(const std::string& kind, const std::string& room, std::int64_t beforeTime,
                                             const std::string& beforeId, int limit)
        = 0;

    // Read marks, one per user and room
    // Moves the mark to (time, msgId) unless the stored one is as new or newer; true when moved.
    virtual bool raiseReadMark(const std::string& userId, const ReadMark& mark) = 0;
    virtual std::vector<ReadMark> readMarks(const std::string& userId) = 0;

    // Groups
    virtual void createGroup(const GroupRec& g, const std::vector<std::string>& memberIds) = 0;
    virtual std::optional<GroupRec> group(const std::string& gid) = 0;
    virtual std::vector<std::string> groupIdsOf(const std::string& userId) = 0;
    // Adds them in one transaction unless the group would then have more than maxMembers: false,
    // and nobody added.
    virtual bool addMembers(const std::string& gid, const std::vector<std::string>& ids,
                            std::int64_t maxMembers = std::numeric_limits<std::int64_t>::max())
        = 0;
    virtual void removeMember(const std::string& gid, const std::string& userId) = 0;
    virtual void renameGroup(const std::string& gid, const std::string& name) = 0;
    virtual void setJoinPolicy(const std::string& gid, const std::string& policy) = 0;
    virtual void deleteGroup(const std::string& gid) = 0;
    virtual std::vector<GroupRec> searchGroups(const std::string& keyword, int limit) = 0;  // no member lists
    virtual std::vector<GroupRec> listGroups() = 0;

    // Join applications
    // False when the user already has a pending application to that group.
    virtual bool addApply(const ApplyRec& a) = 0;
    virtual std::optional<ApplyRec> apply(const std::string& id) = 0;
    // Settles a pending application; false when it was not pending (settled elsewhere meanwhile).
    virtual bool setApplyStatus(const std::string& id, const std::string& status) = 0;
    enum class JoinOutcome { Joined, NotPending, Full };
    // Settles a pending application as accepted and adds its applicant, in one transaction with
    // the group's size checked inside it: two accepts at once cannot pass maxMembers together.
    virtual JoinOutcome acceptApply(const std::string& id, std::int64_t maxMembers) = 0;
    virtual std::optional<ApplyRec> pendingApply(const std::string& gid, const std::string& userId) = 0;
    virtual std::vector<ApplyRec> pendingAppliesForOwner(const std::string& ownerId) = 0;
    virtual std::vector<ApplyRec> pendingApplies() = 0;

    // Friends
    virtual std::vector<UserRec> friendsOf(const std::string& userId) = 0;
    virtual bool areFriends(const std::string& a, const std::string& b) = 0;
    // Marks the pending request accepted and links both users in one transaction; false when it
    // was not pending.
    virtual bool acceptFriendRequest(const std::string& requestId) = 0;
    // False when a pending request from the same user to the same user exists already.
    virtual bool addFriendRequest(const FriendRequestRec& r) = 0;
    virtual std::optional<FriendRequestRec> friendRequest(const std::string& id) = 0;
    // Settles a pending request; false when it was not pending.
    virtual bool setFriendRequestStatus(const std::string& id, const std::string& status) = 0;
    virtual std::optional<FriendRequestRec> pendingRequestBetween(const std::string& from, const std::string& to) = 0;
    virtual std::vector<FriendRequestRec> pendingRequestsTo(const std::string& userId) = 0;

    // Moments
    virtual void addMoment(const MomentRec& m) = 0;
    virtual std::optional<MomentRec> moment(const std::string& id) = 0;
    virtual void deleteMoment(const std::string& id) = 0;
    // False when there is no such moment.
    virtual bool toggleLike(const std::string& mid, const std::string& userId) = 0;
    virtual void addComment(const std::string& mid, const CommentRec& c) = 0;
    // The newest moments with their likes and comments, in a fixed number of queries.
    virtual std::vector<MomentRec> feed(int limit) = 0;

    // Small settings: hall name, announcement, peak of users online
    virtual std::optional<std::string> meta(const std::string& key) = 0;
    virtual void setMeta(const std::string& key, const std::string& value) = 0;
    // Raises an integer setting to value unless it is already higher; returns the stored value.
    virtual std::int64_t raiseMeta(const std::string& key, std::int64_t value) = 0;

    // Statements run so far (diagnostics for tests and benchmarks; 0 when not counted).
    virtual std::uint64_t statementsRun() const { return 0; }
};

// busyTimeoutMs: how long a statement waits for a lock held elsewhere before failing busy.
std::unique_ptr<Store> openSqliteStore(const std::string& path, int busyTimeoutMs = 5000);

}  // namespace hsrv
