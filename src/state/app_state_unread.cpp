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

// The type and room id of an unread key; type "" when it is none.
std::pair<QString, QString> roomOfKey(const QString& key)
{
    if (key == QLatin1String("global"))
        return {key, QString()};
    for (const QLatin1String type : {QLatin1String("dm"), QLatin1String("group")}) {
        if (key.size() > type.size() + 1 && key.startsWith(type) && key.at(type.size()) == QLatin1Char(':'))
            return {QString(type), key.mid(type.size() + 1)};
    }
    return {};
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

QString AppState::unreadKey(const QString& type, const QString& roomId)
{
    if (type == QLatin1String("global"))
        return type;
    return type + QLatin1Char(':') + roomId;
}

int AppState::unreadCount(const QString& type, const QString& roomId) const
{
    return m_unread.value(unreadKey(type, roomId));
}

int AppState::totalUnread() const
{
    int total = 0;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it) {
        if (m_muted.contains(it.key()))
            continue;
        // A group this user is no longer in keeps no count worth showing.
        const auto [type, id] = roomOfKey(it.key());
        if (type == QLatin1String("group") && _groupIndex(id) < 0)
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
    return m_muted.contains(unreadKey(type, roomId));
}

void AppState::setMuted(const QString& type, const QString& roomId, bool muted)
{
    if (m_myId.isEmpty() || roomOfKey(unreadKey(type, roomId)).first.isEmpty())
        return;
    _loadMuted();
    const QString key = unreadKey(type, roomId);
    if (m_muted.contains(key) == muted)
        return;
    if (muted)
        m_muted.insert(key);
    else
        m_muted.remove(key);
    QStringList keys(m_muted.cbegin(), m_muted.cend());
    keys.sort();
    QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
    if (keys.isEmpty())
        settings.remove(settingsKey(m_myId));
    else
        settings.setValue(settingsKey(m_myId), keys);
    Q_EMIT roomUnreadChanged(type, roomId);
    _notify(kUnread);
}

bool AppState::_loadMuted()
{
    if (m_mutedOwner == m_myId)
        return false;
    m_mutedOwner = m_myId;
    QSet<QString> flipped = std::exchange(m_muted, {});
    if (!m_myId.isEmpty()) {
        const QSettings settings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
        const QStringList keys = settings.value(settingsKey(m_myId)).toStringList();
        m_muted = QSet<QString>(keys.cbegin(), keys.cend());
    }
    flipped.unite(m_muted);
    for (const QString& key : std::as_const(flipped)) {
        const auto [type, id] = roomOfKey(key);
        Q_EMIT roomUnreadChanged(type, id);
    }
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
    return m_windowActive && m_tabIndex == 0 && m_currentRoom && m_currentRoom->type == type
        && (type == QLatin1String("global") || m_currentRoom->id == roomId);
}

bool AppState::openNoticeTarget(const QString& target)
{
    if (target == QLatin1String("requests")) {
        setTabIndex(1);
        return true;
    }
    const auto [type, id] = roomOfKey(target);
    QString title;
    if (type == QLatin1String("global")) {
        title = m_hallName;
    } else if (type == QLatin1String("group")) {
        const int i = _groupIndex(id);
        if (i < 0)
            return false;
        title = m_groups.at(i)->name;
    } else if (type == QLatin1String("dm")) {
        const UserPtr user = userById(id);
        title = user ? user->username : m_dmTitles.value(id);
        for (const auto& s : m_strangers)
            if (title.isEmpty() && s->id == id)
                title = s->username;
        if (title.isEmpty())
            title = id;
    } else {
        return false;
    }
    openRoom(Room{type, id, title});
    return true;
}

unsigned AppState::_setUnread(const QString& type, const QString& roomId, int count)
{
    const QString key = unreadKey(type, roomId);
    if (m_unread.value(key) == count)
        return kNone;
    if (count > 0)
        m_unread.insert(key, count);
    else
        m_unread.remove(key);
    Q_EMIT roomUnreadChanged(type, roomId);
    return kUnread;
}

std::optional<int> AppState::_unreadAfter(const QString& type, const QString& roomId, const QString& mark,
                                          int* whenMissing) const
{
    int count = 0;
    if (const ConversationPtr c = conversationFor(type, roomId)) {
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
    if (!m_currentRoom || !isReading(m_currentRoom->type, m_currentRoom->id))
        return kNone;
    const Room room = *m_currentRoom;
    const unsigned areas = _setUnread(room.type, room.id, 0);
    if (const ConversationPtr c = conversationFor(room.type, room.id)) {
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (!m->isLocal()) {
                _sendRead(room.type, room.id, m->id);
                break;
            }
        }
    }
    return areas;
}

QString AppState::_readClientId(const QString& key) const
{
    // Without ids in errors a refusal could not be told apart from one of a command awaiting it.
    return hasFeature(QStringLiteral("error-client-id")) ? kReadIdPrefix + key : QString();
}

bool AppState::_isReadRefusal(const QString& clientId)
{
    return clientId.startsWith(kReadIdPrefix);
}

void AppState::_sendRead(const QString& type, const QString& roomId, const QString& upTo)
{
    if (!hasFeature(kReadMarks) || !linkReady())
        return;
    const QString key = unreadKey(type, roomId);
    if (m_readMarks.value(key) == upTo)
        return;
    ReadThrottle& t = m_readThrottle[key];
    const qint64 now = steadyMs();
    if (t.lastSentMs < 0 || now - t.lastSentMs >= kReadIntervalMs) {
        ws().sendRead(type, roomId, upTo, _readClientId(key));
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
    QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, this, [this, type, roomId, key] {
        const auto it = m_readThrottle.find(key);
        if (it == m_readThrottle.end() || !it->due)
            return;  // the session ended meanwhile
        const QString id = *std::exchange(it->due, std::nullopt);
        if (!hasFeature(kReadMarks) || !linkReady() || m_readMarks.value(key) == id)
            return;
        ws().sendRead(type, roomId, id, _readClientId(key));
        m_readMarks.insert(key, id);
        it->lastSentMs = steadyMs();
    });
}

unsigned AppState::_unreadOnIncoming(const QString& type, const QString& roomId, const ChatMessagePtr& message)
{
    if (message->isLocal())
        return kNone;
    if (isReading(type, roomId)) {
        _sendRead(type, roomId, message->id);
        return kNone;
    }
    if (message->isMine)
        return kNone;
    const unsigned areas = _setUnread(type, roomId, unreadCount(type, roomId) + 1);
    if (!m_windowActive && type != QLatin1String("global") && !isMuted(type, roomId)) {
        QString sender = message->fromName.value_or(QString());
        if (sender.isEmpty()) {
            const UserPtr user = userById(message->from);
            sender = user ? user->username : message->from;
        }
        QString summary = sender;
        if (type == QLatin1String("group")) {
            const int i = _groupIndex(roomId);
            if (i >= 0)
                summary += QStringLiteral(" · ") + m_groups.at(i)->name;
        }
        Q_EMIT desktopNotice(summary, previewLine(*message), unreadKey(type, roomId));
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
        const auto recount = [&](const QString& type, const QString& roomId) {
            const auto mark = m_readMarks.constFind(unreadKey(type, roomId));
            if (mark == m_readMarks.cend())
                return;
            int all = 0;
            const std::optional<int> after = _unreadAfter(type, roomId, *mark, &all);
            areas |= _setUnread(type, roomId, after.value_or(all));
        };
        recount(QStringLiteral("global"), QString());
        for (auto it = m_dmMessages.cbegin(); it != m_dmMessages.cend(); ++it)
            if (const QString peer = dmPeer(it.key(), m_myId); !peer.isEmpty())
                recount(QStringLiteral("dm"), peer);
        for (auto it = m_groupMessages.cbegin(); it != m_groupMessages.cend(); ++it)
            recount(QStringLiteral("group"), it.key());
    }
    return areas | _readCurrentRoom();
}

void AppState::_onReadMarks(const ReadMarks& marks)
{
    if (!hasFeature(kReadMarks))
        return;
    unsigned areas = kNone;
    for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
        const auto [type, id] = roomOfKey(it.key());
        if (type.isEmpty())
            continue;
        m_readMarks.insert(it.key(), it.value());
        // Read elsewhere up to a message not here yet: all of this room's count is read.
        const int after = _unreadAfter(type, id, it.value()).value_or(0);
        if (after < unreadCount(type, id))
            areas |= _setUnread(type, id, after);
    }
    _notify(areas);
}

unsigned AppState::_unreadOnEndSession()
{
    QSet<QString> keys = m_muted;
    for (auto it = m_unread.cbegin(); it != m_unread.cend(); ++it)
        keys.insert(it.key());
    m_unread.clear();
    m_readMarks.clear();
    m_readThrottle.clear();
    m_muted.clear();
    m_mutedOwner.clear();
    for (const QString& key : std::as_const(keys)) {
        const auto [type, id] = roomOfKey(key);
        Q_EMIT roomUnreadChanged(type, id);
    }
    return keys.isEmpty() ? kNone : kUnread;
}

void AppState::_setupUnreadCallbacks()
{
    WsService& w = ws();
    w.onReadMarks = [this](ReadMarks marks) { _onReadMarks(marks); };
    w.onFriendRequest = [this, handle = std::move(w.onFriendRequest)](FriendRequestPtr r) {
        const bool known
            = r && m_friendRequests.indexOf([&](const FriendRequestPtr& x) { return x->id == r->id; }) >= 0;
        handle(r);
        if (r && !known && !m_windowActive)
            Q_EMIT desktopNotice(QStringLiteral("好友申请"), r->fromName + QStringLiteral(" 请求添加你为好友"),
                                 QStringLiteral("requests"));
    };
    w.onGroupApplyRequest = [this, handle = std::move(w.onGroupApplyRequest)](GroupRequestPtr r) {
        const bool known = r && m_groupRequests.indexOf([&](const GroupRequestPtr& x) { return x->id == r->id; }) >= 0;
        handle(r);
        if (r && !known && !m_windowActive) {
            const QString who = r->fromName.value_or(QString()).isEmpty() ? QStringLiteral("有人") : *r->fromName;
            const QString group = r->groupName.isEmpty() ? QStringLiteral("你的群聊") : r->groupName;
            Q_EMIT desktopNotice(QStringLiteral("入群申请"), who + QStringLiteral(" 申请加入 ") + group,
                                 unreadKey(QStringLiteral("group"), r->gid));
        }
    };
}
