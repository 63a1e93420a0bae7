/*
 * Converts between RoomKey values and their text forms, with one name table behind both
 * directions. Parsing tries each kind's name in turn, and writing looks the name up by kind. The
 * direct-list keys at the end are separate: they name both users and rely on the shared halcyra
 * functions.
 */
#include "room_key.h"

#include <halcyra/dm_key.h>

#include <string>
#include <string_view>

namespace {

const QString& typeName(RoomKey::Kind kind)
{
    // Order must follow the Kind enumerators, since the kind's integer value is the index.
    static const QString names[] = {QStringLiteral("global"), QStringLiteral("dm"), QStringLiteral("group")};
    return names[int(kind)];
}

}  // namespace

std::optional<RoomKey::Kind> RoomKey::kindOf(const QString& type)
{
    for (const Kind kind : {Kind::Hall, Kind::Direct, Kind::Group}) {
        if (type == typeName(kind))
            return kind;
    }
    return std::nullopt;
}

std::optional<RoomKey> RoomKey::fromType(const QString& type, const QString& id)
{
    const std::optional<Kind> kind = kindOf(type);
    if (!kind)
        return std::nullopt;
    // Dropping the id keeps all hall keys equal under the defaulted comparison.
    return *kind == Kind::Hall ? hall() : RoomKey{*kind, id};
}

std::optional<RoomKey> RoomKey::parse(const QString& key)
{
    if (key == QLatin1String("global"))
        return hall();
    for (const Kind kind : {Kind::Direct, Kind::Group}) {
        const QString& type = typeName(kind);
        // The size test comes first: it keeps at() in range and rejects an empty id. "dm:" fails
        // (3 > 3), "dm:7" yields "7", and "group:a:b" yields "a:b".
        if (key.size() > type.size() + 1 && key.startsWith(type) && key.at(type.size()) == QLatin1Char(':'))
            return RoomKey{kind, key.mid(type.size() + 1)};
    }
    return std::nullopt;
}

QString RoomKey::type() const
{
    return typeName(kind);
}

QString RoomKey::toString() const
{
    return isHall() ? type() : type() + QLatin1Char(':') + id;
}

QString dmListKey(const QString& a, const QString& b)
{
    return QString::fromStdString(halcyra::dmKey(a.toStdString(), b.toStdString()));
}

QString dmListPeer(const QString& key, const QString& me)
{
    // Named locals, because a view returned by dmPeer may point into them until fromUtf8 copies
    // the bytes.
    const std::string k = key.toStdString(), self = me.toStdString();
    const std::string_view peer = halcyra::dmPeer(k, self);
    return QString::fromUtf8(peer.data(), qsizetype(peer.size()));
}
