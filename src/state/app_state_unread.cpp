// AppState: unread counts, read marks, muted rooms and desktop notices.

#include "app_state.h"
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

QString settingsKey(const QString& userId)
{
    return QStringLiteral("muted/") + userId;
}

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

int AppState::unreadCount(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room ? m_unread.value(*room) : 0;
}

void AppState::_roomUnreadChanged(const RoomKey& room)
{
    Q_EMIT roomUnreadChanged(room.type(), room.id);
}

int AppState::totalUnread() const
{
    int total = 0;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it) {
        if (m_muted.contains(it.key()))
            continue;
        // A group this user is no longer in keeps no count worth showing.
        if (it.key().isGroup() && m_groupsArea.groupIndex(it.key().id) < 0)
            continue;
        total += it.value();
    }
    return total;
}

QString AppState::windowTitle() const
{
    const int total = totalUnread();
    return total > 0 ? QStringLiteral("(%1) Halcyra").arg(total) : QStringLiteral("Halcyra");
}

bool AppState::isMuted(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room && m_muted.contains(*room);
}

void AppState::setMuted(const QString& type, const QString& roomId, bool muted)
{
    // Only a room its text key names again (no direct room or group without an id).
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    if (m_myId.isEmpty() || !room || RoomKey::parse(room->toString()) != room)
        return;
    _loadMuted();
    if (m_muted.contains(*room) == muted)
        return;
    if (muted)
        m_muted.insert(*room);
    else
        m_muted.remove(*room);
    QStringList keys;
    for (const RoomKey& key : std::as_const(m_muted))
        keys.append(key.toString());
    keys.sort();
    QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
    if (keys.isEmpty())
        settings.remove(settingsKey(m_myId));
    else
        settings.setValue(settingsKey(m_myId), keys);
    _roomUnreadChanged(*room);
    _notify(kUnread);
}

bool AppState::_loadMuted()
{
    if (m_mutedOwner == m_myId)
        return false;
    m_mutedOwner = m_myId;
    QSet<RoomKey> flipped = std::exchange(m_muted, {});
    if (!m_myId.isEmpty()) {
        const QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
        for (const QString& key : settings.value(settingsKey(m_myId)).toStringList()) {
            if (const std::optional<RoomKey> room = RoomKey::parse(key))
                m_muted.insert(*room);
        }
    }
    flipped.unite(m_muted);
    for (const RoomKey& room : std::as_const(flipped))
        _roomUnreadChanged(room);
    return !flipped.isEmpty();
}

void AppState::setWindowActive(bool active)
{
    if (active == m_windowActive)
        return;
    m_windowActive = active;
    Q_EMIT windowActiveChanged();
    _notify(_readCurrentRoom());
}

bool AppState::isReading(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room && _isReading(*room);
}

bool AppState::_isReading(const RoomKey& room) const
{
    return m_windowActive && m_tabIndex == HomeTab::Messages && _currentKey() == room;
}

bool AppState::openNoticeTarget(const QString& target)
{
    if (target == QLatin1String("requests")) {
        setTabIndex(HomeTab::Contacts);
        return true;
    }
    const std::optional<RoomKey> room = RoomKey::parse(target);
    if (!room)
        return false;
    const QString& id = room->id;
    QString title;
    switch (room->kind) {
    case RoomKey::Kind::Hall:
        title = hallName();
        break;
    case RoomKey::Kind::Group: {
        const int i = m_groupsArea.groupIndex(id);
        if (i < 0)
            return false;
        title = groups().at(i)->name;
        break;
    }
    case RoomKey::Kind::Direct: {
        const UserPtr user = userById(id);
        title = user ? user->username : m_social.dmTitle(id);
        for (const auto& s : strangers())
            if (title.isEmpty() && s->id == id)
                title = s->username;
        if (title.isEmpty())
            title = id;
        break;
    }
    }
    openRoom(Room{room->type(), id, title});
    return true;
}

unsigned AppState::_setUnread(const RoomKey& room, int count)
{
    if (m_unread.value(room) == count)
        return kNone;
    if (count > 0)
        m_unread.insert(room, count);
    else
        m_unread.remove(room);
    _roomUnreadChanged(room);
    return kUnread;
}

std::optional<int> AppState::_unreadAfter(const RoomKey& room, const QString& mark, int* whenMissing) const
{
    int count = 0;
    if (const ConversationPtr c = _conversationFor(room)) {
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (m->id == mark)
                return count;
            if (!m->isMine && !m->isLocal())
                ++count;
        }
    }
    if (whenMissing)
        *whenMissing = count;
    return std::nullopt;
}

unsigned AppState::_readCurrentRoom()
{
    const std::optional<RoomKey> room = _currentKey();
    if (!room || !_isReading(*room))
        return kNone;
    const unsigned areas = _setUnread(*room, 0);
    if (const ConversationPtr c = _conversationFor(*room)) {
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (!m->isLocal()) {
                _sendRead(*room, m->id);
                break;
            }
        }
    }
    return areas;
}

QString AppState::_readClientId(const RoomKey& room) const
{
    // Without ids in errors a refusal could not be told apart from one of a command awaiting it.
    return hasFeature(QStringLiteral("error-client-id")) ? kReadIdPrefix + room.toString() : QString();
}

bool AppState::_isReadRefusal(const QString& clientId)
{
    return clientId.startsWith(kReadIdPrefix);
}

void AppState::_sendRead(const RoomKey& room, const QString& upTo)
{
    if (!hasFeature(kReadMarks) || !linkReady())
        return;
    const QString key = room.toString();
    if (m_readMarks.value(key) == upTo)
        return;
    ReadThrottle& t = m_readThrottle[room];
    const qint64 now = steadyMs();
    if (t.lastSentMs < 0 || now - t.lastSentMs >= kReadIntervalMs) {
        ws().sendRead(room.type(), room.id, upTo, _readClientId(room));
        m_readMarks.insert(key, upTo);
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
        if (!hasFeature(kReadMarks) || !linkReady() || m_readMarks.value(key) == id)
            return;
        ws().sendRead(room.type(), room.id, id, _readClientId(room));
        m_readMarks.insert(key, id);
        it->lastSentMs = steadyMs();
    });
}

unsigned AppState::_unreadOnIncoming(const RoomKey& room, const ChatMessagePtr& message)
{
    if (message->isLocal())
        return kNone;
    if (_isReading(room)) {
        _sendRead(room, message->id);
        return kNone;
    }
    if (message->isMine)
        return kNone;
    const unsigned areas = _setUnread(room, m_unread.value(room) + 1);
    if (!m_windowActive && !room.isHall() && !m_muted.contains(room)) {
        QString sender = message->fromName.value_or(QString());
        if (sender.isEmpty()) {
            const UserPtr user = userById(message->from);
            sender = user ? user->username : message->from;
        }
        QString summary = sender;
        if (room.isGroup()) {
            const int i = m_groupsArea.groupIndex(room.id);
            if (i >= 0)
                summary += QStringLiteral(" · ") + groups().at(i)->name;
        }
        Q_EMIT desktopNotice(summary, previewLine(*message), room.toString());
    }
    return areas;
}

unsigned AppState::_unreadOnHello(const HelloMessagePtr& hello)
{
    unsigned areas = _loadMuted() ? kUnread : kNone;
    if (hasFeature(kReadMarks) && hello->readMarks) {
        m_readMarks = *hello->readMarks;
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
            if (const QString peer = dmPeer(it.key(), m_myId); !peer.isEmpty())
                recount(RoomKey::direct(peer));
        for (auto it = m_groupMessages.cbegin(); it != m_groupMessages.cend(); ++it)
            recount(RoomKey::group(it.key()));
    }
    return areas | _readCurrentRoom();
}

void AppState::_onReadMarks(const ReadMarks& marks)
{
    if (!hasFeature(kReadMarks))
        return;
    unsigned areas = kNone;
    for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
        const std::optional<RoomKey> room = RoomKey::parse(it.key());
        if (!room)
            continue;
        m_readMarks.insert(it.key(), it.value());
        // Read elsewhere up to a message not here yet: all of this room's count is read.
        const int after = _unreadAfter(*room, it.value()).value_or(0);
        if (after < m_unread.value(*room))
            areas |= _setUnread(*room, after);
    }
    _notify(areas);
}

unsigned AppState::_unreadOnEndSession()
{
    QSet<RoomKey> rooms = m_muted;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it)
        rooms.insert(it.key());
    m_unread.clear();
    m_readMarks.clear();
    m_readThrottle.clear();
    m_muted.clear();
    m_mutedOwner.clear();
    for (const RoomKey& room : std::as_const(rooms))
        _roomUnreadChanged(room);
    return rooms.isEmpty() ? kNone : kUnread;
}

void AppState::_setupUnreadCallbacks()
{
    WsService& w = ws();
    w.onReadMarks = [this](ReadMarks marks) { _onReadMarks(marks); };
    w.onFriendRequest = [this, handle = std::move(w.onFriendRequest)](FriendRequestPtr r) {
        const bool known
            = r && friendRequests().indexOf([&](const FriendRequestPtr& x) { return x->id == r->id; }) >= 0;
        handle(r);
        if (r && !known && !m_windowActive)
            Q_EMIT desktopNotice(QStringLiteral("好友申请"), r->fromName + QStringLiteral(" 请求添加你为好友"),
                                 QStringLiteral("requests"));
    };
    w.onGroupApplyRequest = [this, handle = std::move(w.onGroupApplyRequest)](GroupRequestPtr r) {
        const bool known = r && groupRequests().indexOf([&](const GroupRequestPtr& x) { return x->id == r->id; }) >= 0;
        handle(r);
        if (r && !known && !m_windowActive) {
            const QString who = r->fromName.value_or(QString()).isEmpty() ? QStringLiteral("有人") : *r->fromName;
            const QString group = r->groupName.isEmpty() ? QStringLiteral("你的群聊") : r->groupName;
            Q_EMIT desktopNotice(QStringLiteral("入群申请"), who + QStringLiteral(" 申请加入 ") + group,
                                 RoomKey::group(r->gid).toString());
        }
    };
}
