#pragma once
// Which room: the hall, a direct conversation with a peer, or a group. The one place where the
// room types of QML and the protocol ("global", "dm", "group") and the room's text key
// ("global", "dm:<peerId>", "group:<gid>", as read marks, mutes, counts and notices name rooms)
// are turned into a room and back.

#include <QHash>
#include <QString>
#include <optional>

struct RoomKey {
    enum class Kind { Hall, Direct, Group };
    Kind kind = Kind::Hall;
    QString id;  // "" for the hall, the peer's id, the group id

    static RoomKey hall() { return {}; }
    static RoomKey direct(QString peerId) { return {Kind::Direct, std::move(peerId)}; }
    static RoomKey group(QString gid) { return {Kind::Group, std::move(gid)}; }
    // The kind a room type ("global", "dm", "group") names; nullopt for any other text.
    static std::optional<Kind> kindOf(const QString& type);
    // A room type ("global", "dm", "group") and its id; nullopt for any other type. The hall
    // ignores the id.
    static std::optional<RoomKey> fromType(const QString& type, const QString& id);
    // "global", "dm:<peerId>" or "group:<gid>" (a non-empty id); nullopt for anything else.
    static std::optional<RoomKey> parse(const QString& key);

    // The room type: "global", "dm" or "group".
    QString type() const;
    // The text key: "global", "dm:<peerId>" or "group:<gid>".
    QString toString() const;

    bool isHall() const { return kind == Kind::Hall; }
    bool isDirect() const { return kind == Kind::Direct; }
    bool isGroup() const { return kind == Kind::Group; }
    bool operator==(const RoomKey&) const = default;
};

inline size_t qHash(const RoomKey& key, size_t seed = 0)
{
    return qHashMulti(seed, int(key.kind), key.id);
}

// The list key of the direct conversation between two users (halcyra/dm_key.h, the server's too).
QString dmListKey(const QString& a, const QString& b);
// The other user of a dmListKey that `me` is part of; "" when `me` is not.
QString dmListPeer(const QString& key, const QString& me);
