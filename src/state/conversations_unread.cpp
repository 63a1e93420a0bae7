// Conversations: unread counts, read marks, muted and pinned rooms and desktop notices.

#include "conversations_area.h"

#include "groups_area.h"
#include "local_cache.h"
#include "state_hub.h"
#include "logging.h"

#include <QSettings>
#include <QTimer>
#include <chrono>

namespace {

const QString kReadMarks = QStringLiteral("read-marks");
// A read's clientId starts with this; no message's local id does.
const QString kReadIdPrefix = QStringLiteral("read:");
// A room's read mark goes out at most this often; the newest id waits for the next slot.
constexpr qint64 kReadIntervalMs = 1000;
constexpr qsizetype kPreviewChars = 80;

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Muted and pinned rooms: a sorted list of room keys per account in the settings, under
// "<what>/<userId>".
QSet<RoomKey> loadRooms(const QString& what, const QString& userId)
{
    QSet<RoomKey> rooms;
    if (userId.isEmpty())
        return rooms;
    const QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
    for (const QString& key : settings.value(what + QLatin1Char('/') + userId).toStringList()) {
        if (const std::optional<RoomKey> room = RoomKey::parse(key))
            rooms.insert(*room);
    }
    return rooms;
}

void saveRooms(const QString& what, const QString& userId, const QSet<RoomKey>& rooms)
{
    QStringList keys;
    for (const RoomKey& key : rooms)
        keys.append(key.toString());
    keys.sort();
    QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
    if (keys.isEmpty())
        settings.remove(what + QLatin1Char('/') + userId);
    else
        settings.setValue(what + QLatin1Char('/') + userId, keys);
}

const QString kMutedSetting = QStringLiteral("muted");
const QString kPinnedSetting = QStringLiteral("pinned");

// One line of plain text for a notice.
QString previewLine(const ChatMessage& m)
{
    if (m.content.isEmpty())
        return QStringLiteral("[图片]");
    QString line = m.content.simplified();
    if (line.size() > kPreviewChars)
        line = line.left(kPreviewChars - 1) + QChar(0x2026);
    return line;
}

}  // namespace


void ConversationsArea::_roomUnreadChanged(const RoomKey& room)
{
    Q_EMIT roomUnreadChanged(room.type(), room.id);
}

int ConversationsArea::totalUnread() const
{
    int total = 0;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it) {
        if (m_muted.contains(it.key()))
            continue;
        // A group this user is no longer in keeps no count worth showing.
        if (it.key().isGroup() && m_groups.groupIndex(it.key().id) < 0)
            continue;
        total += it.value();
    }
    return total;
}


void ConversationsArea::setMuted(const RoomKey& roomKey, bool muted)
{
    // Only a room its text key names again (no direct room or group without an id).
    const std::optional<RoomKey> room = roomKey;
    if (m_session.myId().isEmpty() || RoomKey::parse(room->toString()) != room)
        return;
    _loadMuted();
    if (m_muted.contains(*room) == muted)
        return;
    if (muted)
        m_muted.insert(*room);
    else
        m_muted.remove(*room);
    saveRooms(kMutedSetting, m_session.myId(), m_muted);
    _roomUnreadChanged(*room);
    m_hub.notify(StateHub::kUnread);
}

bool ConversationsArea::_loadMuted()
{
    if (m_mutedOwner == m_session.myId())
        return false;
    m_mutedOwner = m_session.myId();
    QSet<RoomKey> flipped = std::exchange(m_muted, loadRooms(kMutedSetting, m_session.myId()));
    flipped.unite(m_muted);
    for (const RoomKey& room : std::as_const(flipped))
        _roomUnreadChanged(room);
    return !flipped.isEmpty();
}

void ConversationsArea::setPinned(const RoomKey& room, bool pinned)
{
    if (m_session.myId().isEmpty() || room.isHall() || RoomKey::parse(room.toString()) != room)
        return;
    _loadPinned();
    if (m_pinned.contains(room) == pinned)
        return;
    if (pinned)
        m_pinned.insert(room);
    else
        m_pinned.remove(room);
    saveRooms(kPinnedSetting, m_session.myId(), m_pinned);
    Q_EMIT roomPinnedChanged(room.type(), room.id);
    m_hub.notify(StateHub::kNone);
}

bool ConversationsArea::_loadPinned()
{
    if (m_pinnedOwner == m_session.myId())
        return false;
    m_pinnedOwner = m_session.myId();
    QSet<RoomKey> flipped = std::exchange(m_pinned, loadRooms(kPinnedSetting, m_session.myId()));
    m_pinned.remove(RoomKey::hall());
    flipped.unite(m_pinned);
    for (const RoomKey& room : std::as_const(flipped))
        Q_EMIT roomPinnedChanged(room.type(), room.id);
    return !flipped.isEmpty();
}

bool ConversationsArea::isReading(const RoomKey& room) const
{
    return m_session.windowActive() && m_session.onMessagesPage() && m_session.openRoomKey() == room;
}

unsigned ConversationsArea::_setUnread(const RoomKey& room, int count)
{
    if (m_unread.value(room) == count)
        return StateHub::kNone;
    if (count > 0)
        m_unread.insert(room, count);
    else
        m_unread.remove(room);
    _roomUnreadChanged(room);
    return StateHub::kUnread;
}

std::optional<int> ConversationsArea::_unreadAfter(const RoomKey& room, const QString& mark, int* whenMissing) const
{
    int count = 0;
    if (const ConversationPtr c = conversationFor(room)) {
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (m->id == mark)
                return count;
            if (!m->isMine && !m->isLocal() && !m->recalled)
                ++count;
        }
    }
    if (whenMissing)
        *whenMissing = count;
    return std::nullopt;
}

unsigned ConversationsArea::readOpenRoom()
{
    const std::optional<RoomKey> room = m_session.openRoomKey();
    if (!room || !isReading(*room))
        return StateHub::kNone;
    const unsigned areas = _setUnread(*room, 0);
    if (const QString newest = _newestStoredId(*room); !newest.isEmpty())
        _sendRead(*room, newest);
    return areas;
}

QString ConversationsArea::_newestStoredId(const RoomKey& room) const
{
    if (const ConversationPtr c = conversationFor(room)) {
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (!m->isLocal() && !m->recalled)
                return m->id;
        }
    }
    return {};
}

unsigned ConversationsArea::markRead(const RoomKey& room)
{
    const unsigned areas = _setUnread(room, 0);
    const QString newest = _newestStoredId(room);
    if (newest.isEmpty())
        return areas;
    if (m_session.linkReady())
        _sendRead(room, newest);
    else
        m_readsDue.insert(room, newest);
    return areas;
}

unsigned ConversationsArea::_sendDueReads()
{
    unsigned areas = StateHub::kNone;
    const QHash<RoomKey, QString> due = std::exchange(m_readsDue, {});
    for (auto it = due.cbegin(); it != due.cend(); ++it) {
        const RoomKey& room = it.key();
        if (isReading(room))
            continue;  // read up to its newest right after
        _sendRead(room, it.value());
        // The hello counted from the server's mark; what came after the user's own is still unread.
        if (const std::optional<int> after = _unreadAfter(room, it.value()); after && *after < m_unread.value(room))
            areas |= _setUnread(room, *after);
    }
    return areas;
}

QString ConversationsArea::_readClientId(const RoomKey& room) const
{
    // Without ids in errors a refusal could not be told apart from one of a command awaiting it.
    return _offers(QStringLiteral("error-client-id")) ? kReadIdPrefix + room.toString() : QString();
}

bool ConversationsArea::isReadRefusal(const QString& clientId)
{
    return clientId.startsWith(kReadIdPrefix);
}

void ConversationsArea::_sendRead(const RoomKey& room, const QString& upTo)
{
    if (!_offers(kReadMarks) || !m_session.linkReady())
        return;
    const QString key = room.toString();
    if (m_readMarks.value(key) == upTo)
        return;
    ReadThrottle& t = m_readThrottle[room];
    const qint64 now = steadyMs();
    if (t.lastSentMs < 0 || now - t.lastSentMs >= kReadIntervalMs) {
        m_hub.link().sendRead(room.type(), room.id, upTo, _readClientId(room));
        m_readMarks.insert(key, upTo);
        _cacheReadMarks();
        t.lastSentMs = now;
        t.due.reset();
        return;
    }
    const bool waiting = t.due.has_value();
    t.due = upTo;
    if (waiting)
        return;
    const qint64 wait = kReadIntervalMs - (now - t.lastSentMs);
    QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, this, [this, room, key] {
        const auto it = m_readThrottle.find(room);
        if (it == m_readThrottle.end() || !it->due)
            return;  // the session ended meanwhile
        const QString id = *std::exchange(it->due, std::nullopt);
        if (!_offers(kReadMarks) || !m_session.linkReady() || m_readMarks.value(key) == id)
            return;
        m_hub.link().sendRead(room.type(), room.id, id, _readClientId(room));
        m_readMarks.insert(key, id);
        _cacheReadMarks();
        it->lastSentMs = steadyMs();
    });
}

unsigned ConversationsArea::_unreadOnIncoming(const RoomKey& room, const ChatMessagePtr& message)
{
    if (message->isLocal())
        return StateHub::kNone;
    if (isReading(room)) {
        _sendRead(room, message->id);
        return StateHub::kNone;
    }
    if (message->isMine)
        return StateHub::kNone;
    const unsigned areas = _setUnread(room, m_unread.value(room) + 1);
    if (!m_session.windowActive() && !room.isHall() && !m_muted.contains(room)) {
        QString sender = message->fromName.value_or(QString());
        if (sender.isEmpty()) {
            const UserPtr user = m_session.userById(message->from);
            sender = user ? user->username : message->from;
        }
        QString summary = sender;
        if (room.isGroup()) {
            const int i = m_groups.groupIndex(room.id);
            if (i >= 0)
                summary += QStringLiteral(" · ") + m_groups.groups().at(i)->name;
        }
        Q_EMIT desktopNotice(summary, previewLine(*message), room.toString());
    }
    return areas;
}

unsigned ConversationsArea::_unreadOnHello(const HelloMessage& hello)
{
    unsigned areas = _loadMuted() ? StateHub::kUnread : StateHub::kNone;
    if (_offers(kReadMarks) && hello.readMarks) {
        m_readMarks = *hello.readMarks;
        _cacheReadMarks();
        areas |= _recountFromMarks();
    }
    _loadPinned();
    return areas | _sendDueReads() | readOpenRoom();
}

unsigned ConversationsArea::_recountFromMarks()
{
    unsigned areas = StateHub::kNone;
    {
        // Only rooms with a mark are counted from it: a first run starts with no counts rather
        // than with every old message. A mark older than the snapshot counts the whole snapshot.
        const auto recount = [&](const RoomKey& room) {
            const auto mark = m_readMarks.constFind(room.toString());
            if (mark == m_readMarks.cend())
                return;
            int all = 0;
            const std::optional<int> after = _unreadAfter(room, *mark, &all);
            areas |= _setUnread(room, after.value_or(all));
        };
        recount(RoomKey::hall());
        for (auto it = m_dmMessages.cbegin(); it != m_dmMessages.cend(); ++it)
            if (const QString peer = dmListPeer(it.key(), m_session.myId()); !peer.isEmpty())
                recount(RoomKey::direct(peer));
        for (auto it = m_groupMessages.cbegin(); it != m_groupMessages.cend(); ++it)
            recount(RoomKey::group(it.key()));
    }
    return areas;
}

void ConversationsArea::_onReadMarks(const ReadMarks& marks)
{
    if (!_offers(kReadMarks))
        return;
    unsigned areas = StateHub::kNone;
    for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
        const std::optional<RoomKey> room = RoomKey::parse(it.key());
        if (!room)
            continue;
        m_readMarks.insert(it.key(), it.value());
        _cacheReadMarks();
        // Read elsewhere up to a message not here yet: all of this room's count is read.
        const int after = _unreadAfter(*room, it.value()).value_or(0);
        if (after < m_unread.value(*room))
            areas |= _setUnread(*room, after);
    }
    m_hub.notify(areas);
}

unsigned ConversationsArea::_unreadOnEndSession()
{
    QSet<RoomKey> rooms = m_muted;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it)
        rooms.insert(it.key());
    m_unread.clear();
    m_readMarks.clear();
    m_readThrottle.clear();
    m_readsDue.clear();
    m_muted.clear();
    m_mutedOwner.clear();
    const QSet<RoomKey> pinned = std::exchange(m_pinned, {});
    m_pinnedOwner.clear();
    for (const RoomKey& room : std::as_const(rooms))
        _roomUnreadChanged(room);
    for (const RoomKey& room : pinned)
        Q_EMIT roomPinnedChanged(room.type(), room.id);
    return rooms.isEmpty() ? StateHub::kNone : StateHub::kUnread;
}

