#pragma once
// The records the server sends and the client keeps, with their JSON decoding.
// Decoding is lenient about missing members and strict about types: a member of the wrong
// JSON type anywhere fails the whole record with JsonTypeError. The records the client keeps on disk
// have a toJson that fromJson reads back (the server's member names; absent optionals left out).

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

// Raised when a reply or an event cannot be decoded: malformed UTF-8, malformed JSON,
// a value of the wrong JSON type.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member of the wrong JSON type.
class JsonTypeError : public DecodeError {
public:
    using DecodeError::DecodeError;
};

struct User;
struct ChatMessage;
struct ChatGroup;
struct FriendRequest;
struct GroupRequest;
struct SearchGroup;
struct MomentComment;
struct Moment;
struct HelloMessage;
struct HistoryPage;
struct TotpEnableResponse;

// Records are shared, never copied. A changed User is replaced by a new record, so it is const;
// ChatMessage.isMine and the ChatGroup name/members/avatar change in place.
using UserPtr = std::shared_ptr<const User>;
using ChatMessagePtr = std::shared_ptr<ChatMessage>;
using ChatGroupPtr = std::shared_ptr<ChatGroup>;
using FriendRequestPtr = std::shared_ptr<const FriendRequest>;
using GroupRequestPtr = std::shared_ptr<const GroupRequest>;
using SearchGroupPtr = std::shared_ptr<const SearchGroup>;
using MomentPtr = std::shared_ptr<const Moment>;
using HelloMessagePtr = std::shared_ptr<const HelloMessage>;
using HistoryPagePtr = std::shared_ptr<const HistoryPage>;

// A map from a conversation key to its messages, in the server's order.
using MessageMap = std::vector<std::pair<QString, QList<ChatMessagePtr>>>;
// How far the user has read each room: room key ("global", "dm:<peerId>", "group:<gid>") -> the
// newest message id read.
using ReadMarks = QHash<QString, QString>;

// Texts that repeat from one event to the next (sender ids, names, avatars and roles, group ids):
// while a Scope is open on this thread, decoded records share one QString per distinct text
// instead of converting and allocating it again. Bounded: emptied when it holds `limit` texts.
class RepeatedTexts {
public:
    explicit RepeatedTexts(std::size_t limit = 1024);
    ~RepeatedTexts();
    RepeatedTexts(const RepeatedTexts&) = delete;
    RepeatedTexts& operator=(const RepeatedTexts&) = delete;

    class Scope {
    public:
        explicit Scope(RepeatedTexts& texts);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RepeatedTexts* m_previous;
    };

    std::size_t size() const;
    // The QString of these UTF-8 bytes, decoded once.
    QString text(std::string_view utf8);

private:
    struct Table;
    std::unique_ptr<Table> m_table;
    std::size_t m_limit;
};

struct User {
    QString id;
    QString username;
    std::optional<QString> avatar;
    std::optional<QString> role;
    std::optional<bool> banned;
    std::optional<qint64> createdAt;
    std::optional<bool> totpEnabled;

    bool isAdmin() const { return role && *role == QLatin1String("admin"); }
    bool isBot() const { return role && *role == QLatin1String("bot"); }

    static UserPtr fromJson(const boost::json::object& o);
    boost::json::object toJson() const;
};

struct ChatMessage {
    QString id;
    QString from;
    std::optional<QString> fromName;
    std::optional<QString> fromAvatar;
    std::optional<QString> fromRole;
    std::optional<bool> fromBot;
    QString content;
    std::optional<QStringList> images;  // absent, not empty, when the server sent none
    qint64 time = 0;
    std::optional<QString> to;
    std::optional<QString> gid;
    // The sender's own id for the message (the local copy's id), when the server echoes it.
    std::optional<QString> clientId;
    bool isMine = false;  // set by the store, never by decoding
    // A local copy whose command could not be handed to an open link yet; set by the store.
    bool unsent = false;
    // A local copy the server refused (its text) or never confirmed; set by the store. It is
    // sent again only when the user asks.
    std::optional<QString> failure;
    // Recalled while shown: kept in its place as a one-line notice, its text and pictures gone;
    // set by the store and never written anywhere.
    bool recalled = false;

    bool isLocal() const { return id.startsWith(QLatin1String("temp_")); }

    static ChatMessagePtr fromJson(const boost::json::object& o);
    // The server's members only: isMine, unsent and failure are the store's.
    boost::json::object toJson() const;
};

struct ChatGroup {
    QString id;
    QString name;
    QString owner;
    QStringList members;
    std::optional<QStringList> memberNames;
    std::optional<QStringList> memberAvatars;
    std::optional<QString> avatar;

    static ChatGroupPtr fromJson(const boost::json::object& o);
    boost::json::object toJson() const;
    // The group as the screens read it: id, name, owner, avatar, members, memberNames,
    // memberAvatars ("" and empty lists for absent values) and isOwner (`myId` owns it).
    QVariantMap toVariantMap(const QString& myId) const;
};

struct FriendRequest {
    QString id;
    QString fromName = QStringLiteral("未知");

    static FriendRequestPtr fromJson(const boost::json::object& o);
    boost::json::object toJson() const;
};

// A join application, as its group's owner sees it.
struct GroupRequest {
    QString id;
    QString gid;
    QString groupName;
    QString from;
    std::optional<QString> fromName;
    std::optional<QString> fromAvatar;
    qint64 time = 0;
    std::optional<QString> status;  // "pending" while unanswered; absent from older servers

    bool isUnanswered() const { return !status || *status == QLatin1String("pending"); }

    static GroupRequestPtr fromJson(const boost::json::object& o);
    boost::json::object toJson() const;
};

struct SearchGroup {
    QString id;
    QString name;
    std::optional<QString> ownerName;
    std::optional<qint64> memberCount;

    static SearchGroupPtr fromJson(const boost::json::object& o);
};

struct MomentComment {
    std::optional<QString> authorName;
    QString text;

    static MomentComment fromJson(const boost::json::object& o);
};

struct Moment {
    QString id;
    QString author;
    std::optional<QString> authorName;
    std::optional<QString> authorAvatar;
    QString text;
    QStringList images;
    qint64 time = 0;
    QStringList likes;
    QList<MomentComment> comments;

    static MomentPtr fromJson(const boost::json::object& o);
};

struct HelloMessage {
    UserPtr self;  // null when absent
    std::optional<qint64> maxOnline;
    std::optional<bool> isAdmin;
    std::optional<QString> hallName;
    std::optional<QString> announcement;
    std::optional<QList<ChatMessagePtr>> globalMsgs;
    std::optional<QList<ChatGroupPtr>> groups;
    std::optional<QList<UserPtr>> friends;
    std::optional<QList<FriendRequestPtr>> pendingRequests;  // the unanswered requests to this user
    std::optional<QList<GroupRequestPtr>> groupApplyRequests;
    std::optional<MessageMap> dmRooms;
    std::optional<MessageMap> groupMsgs;
    std::optional<QList<MomentPtr>> moments;
    // The protocol extensions the server announces ("client-ids", ...).
    QStringList features;
    // Only from a server that announces "read-marks".
    std::optional<ReadMarks> readMarks;
    // Only when the "auth" carried "resume" and the server took it: the message lists hold what
    // came after each named room's point; the members below say what else changed.
    bool resumed = false;
    QHash<QString, QStringList> recalledIds;  // room key -> ids recalled since its point
    QStringList resumeGaps;  // rooms whose window has a hole before it
    QStringList resumeReset;  // rooms whose cached copies all go
    std::optional<qint64> hallClearedAt;  // the hall was cleared at this time

    static HelloMessagePtr fromJson(const boost::json::object& o);
};

// One page of a room's older messages: the answer to a "history" command.
struct HistoryPage {
    QString roomType;  // "global", "dm" or "group"
    QString roomId;  // "" for the hall, the peer's id, the group id
    std::optional<QString> before;  // echoed from the command
    QList<ChatMessagePtr> messages;  // oldest first
    bool more = false;  // older messages remain

    static HistoryPagePtr fromJson(const boost::json::object& o);
};

struct TotpEnableResponse {
    bool ok = false;
    std::optional<QString> secret;
    std::optional<QString> uri;

    static TotpEnableResponse fromJson(const boost::json::object& o);
};

// The conversation that is open. Client-only, no JSON form.
struct Room {
    QString type;  // "global", "dm" or "group"
    QString id;  // peer id for "dm", group id for "group", "" for the hall
    QString title;
    bool operator==(const Room&) const = default;
};

// The read marks an object carries ({roomKey: message id}); a value that is not a string fails
// the whole object with JsonTypeError.
ReadMarks readMarksFromJson(const boost::json::object& o);
