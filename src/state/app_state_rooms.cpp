// AppState: navigation between rooms and what the facade forwards to the conversations: sending in
// the open room, recalling, refusals, the window title and desktop notices.

#include "app_state.h"
#include "logging.h"

QString AppState::dmRoomKey(const QString& a, const QString& b)
{
    return dmListKey(a, b);
}

QString AppState::dmPeer(const QString& key, const QString& me)
{
    return dmListPeer(key, me);
}

// An unknown type gives null, just as a room without a conversation may; messagesFor turns null
// into an empty list.
ConversationPtr AppState::conversationFor(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    return room ? m_conversations.conversationFor(*room) : nullptr;
}

QList<ChatMessagePtr> AppState::messagesFor(const Room& room) const
{
    const ConversationPtr c = conversationFor(room.type, room.id);
    return c ? c->toList() : QList<ChatMessagePtr>();
}

// Empty in two cases: no room is open, or the open room's type is not one RoomKey knows. Callers
// that must tell them apart check m_currentRoom first.
std::optional<RoomKey> AppState::_currentKey() const
{
    return m_currentRoom ? RoomKey::fromType(m_currentRoom->type, m_currentRoom->id) : std::nullopt;
}

// The signal goes out even when the same room is set again; only the return value tells whether
// anything changed.
bool AppState::_setCurrentRoom(std::optional<Room> room)
{
    const bool differs = room != m_currentRoom;
    m_currentRoom = std::move(room);
    Q_EMIT currentRoomChanged();
    return differs;
}

void AppState::openRoom(const QString& type, const QString& id, const QString& title)
{
    openRoom(Room{type, id, title});
}

// Room and tab are both set before readOpenRoom and _notify run, so these see the final navigation
// state. Reopening the room already shown on the Messages tab adds no kNavigation, but
// currentRoomChanged and homeShown are still emitted.
void AppState::openRoom(const Room& room)
{
    // An empty title is not stored, so opening a direct room by id alone keeps the title known so
    // far.
    if (RoomKey::kindOf(room.type) == RoomKey::Kind::Direct && !room.title.isEmpty())
        m_social.setDmTitle(room.id, room.title);
    bool differs = _setCurrentRoom(room);
    differs |= m_tabIndex != HomeTab::Messages;
    m_tabIndex = HomeTab::Messages;
    _notify((differs ? kNavigation : kNone) | m_conversations.readOpenRoom());
    Q_EMIT homeShown();
}

bool AppState::sendMessage(const QString& text)
{
    if (!m_currentRoom)
        return false;
    // Only the missing room is handled here. A room of unknown type still reaches send, as an
    // empty key, and send's result is handed to the caller.
    return m_conversations.send(_currentKey(), text);
}

// An open socket is not enough: until the hello has been received the link does not count as
// ready.
bool AppState::linkReady() const
{
    return helloReceived() && m_ws && m_ws->isOpen();
}

void AppState::_onError(const QString& text, const std::optional<QString>& clientId)
{
    // A refusal naming a message is shown on that message; anything else is a toast and ends the
    // oldest command awaiting an answer (the server answers a link's commands in order).
    if (clientId && hasFeature(QStringLiteral("error-client-id")) && m_conversations.failOutgoing(*clientId, text)) {
        // Returns before _settle: a refusal tied to a message must not use up the entry of another
        // command still waiting for its answer.
        _notify();
        return;
    }
    // A read mark goes out on its own, unasked: its refusal (the message recalled meanwhile, the
    // group left) is nothing the user did, and answers no command awaiting one.
    if (clientId && hasFeature(QStringLiteral("error-client-id")) && ConversationsArea::isReadRefusal(*clientId)) {
        qCDebug(lcState, "a read mark was refused");
        return;
    }
    // The empty argument names no particular command. An empty result means none was waiting, and
    // then the text is only shown as a toast.
    const QString settled = _settle(QString());
    bool shown = false;
    unsigned areas = kNone;
    // Both areas are given the key, whichever of them sent the command. The group area may set
    // "shown", which suppresses the toast below so that the user does not see the text twice.
    if (!settled.isEmpty())
        areas = kSocial | m_conversations.onRefused(settled, text) | m_groupsArea.onRefused(settled, text, shown);
    _notify(areas | (shown ? unsigned(kNone) : _toast(text)));
}

// True means the command was handed to the link, not that the message is gone: nothing is removed
// here, that is left to the server's recall event.
bool AppState::recallMessage(const QString& messageId)
{
    if (!m_currentRoom || !_readyOrToast())
        return false;
    const Room& room = *m_currentRoom;
    const std::optional<RoomKey> key = _currentKey();
    // The peer goes in the third argument and the group in the fourth; the hall passes neither.
    if (key && key->isDirect())
        ws().recall(room.type, messageId, room.id, std::nullopt);
    else if (key && key->isGroup())
        ws().recall(room.type, messageId, std::nullopt, room.id);
    else
        ws().recall(room.type, messageId);
    return true;
}

void AppState::setDraft(const QString& type, const QString& id, const QString& text, int caret)
{
    if (const std::optional<RoomKey> room = RoomKey::fromType(type, id))
        m_conversations.setDraft(*room, text, caret);
}

QString AppState::draftText(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    return room ? m_conversations.draftText(*room) : QString();
}

int AppState::draftCaret(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    return room ? m_conversations.draftCaret(*room) : 0;
}

// With 3 unread messages the title starts with "(3) "; at zero the prefix is left out.
QString AppState::windowTitle() const
{
    const int total = totalUnread();
    return total > 0 ? QStringLiteral("(%1) Halcyra").arg(total) : QStringLiteral("Halcyra");
}

void AppState::setWindowActive(bool active)
{
    if (active == m_windowActive)
        return;
    // Set before the signal and before readOpenRoom, so whatever they trigger sees the new state.
    // Repeated reports of the same state have already returned above.
    m_windowActive = active;
    Q_EMIT windowActiveChanged();
    _notify(m_conversations.readOpenRoom());
}

// Takes the target string that desktopNotice carried: either "requests" or a room in RoomKey's
// text form. False means the target leads nowhere and the navigation was left untouched.
bool AppState::openNoticeTarget(const QString& target)
{
    if (target == QLatin1String("requests")) {
        setTabIndex(HomeTab::Contacts);
        Q_EMIT homeShown();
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
        // The group may have gone from the list between the notice and the click; the check also
        // keeps a negative index away from at().
        const int i = m_groupsArea.groupIndex(id);
        if (i < 0)
            return false;
        title = groups().at(i)->name;
        break;
    }
    case RoomKey::Kind::Direct: {
        // The title is taken from the known user, else from the stored title, then from a stranger
        // with this id, and last from the id itself. A known user with an empty name skips the
        // stored title and goes on to the strangers.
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

// Wraps the handlers already installed on the link, so it has to run after they are set, and once
// per set: a second run would wrap the wrappers and send each notice twice.
void AppState::_setupNoticeCallbacks()
{
    WsService& w = ws();
    // The capture moves the old handler out before the assignment replaces it; the wrapper then
    // owns it and calls it for every request.
    w.onFriendRequest = [this, handle = std::move(w.onFriendRequest)](FriendRequestPtr r) {
        // Looked up before handle(r) runs: once the handler has listed the request, every one
        // would look known and no notice would go out.
        const bool known
            = r && friendRequests().indexOf([&](const FriendRequestPtr& x) { return x->id == r->id; }) >= 0;
        // A null request is still passed on; the null checks here guard only the notice.
        handle(r);
        if (r && !known && !m_windowActive)
            Q_EMIT desktopNotice(QStringLiteral("好友申请"), r->fromName + QStringLiteral(" 请求添加你为好友"),
                                 QStringLiteral("requests"));
    };
    w.onGroupApplyRequest = [this, handle = std::move(w.onGroupApplyRequest)](GroupRequestPtr r) {
        const bool known = r && groupRequests().indexOf([&](const GroupRequestPtr& x) { return x->id == r->id; }) >= 0;
        handle(r);
        if (r && !known && !m_windowActive) {
            // value_or covers a missing name as well as an empty one, so the dereference is
            // reached only when a name is there.
            const QString who = r->fromName.value_or(QString()).isEmpty() ? QStringLiteral("有人") : *r->fromName;
            const QString group = r->groupName.isEmpty() ? QStringLiteral("你的群聊") : r->groupName;
            // The notice's target is the group's room key as text, which openNoticeTarget parses
            // back to open that group.
            Q_EMIT desktopNotice(QStringLiteral("入群申请"), who + QStringLiteral(" 申请加入 ") + group,
                                 RoomKey::group(r->gid).toString());
        }
    };
}

// ---- forwarded to the conversations ----

int AppState::unreadCount(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room ? m_conversations.unreadCount(*room) : 0;
}

bool AppState::isMuted(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room && m_conversations.isMuted(*room);
}

// Unlike markRead this passes no areas to _notify; an unknown type is ignored without a sign.
void AppState::setMuted(const QString& type, const QString& roomId, bool muted)
{
    if (const std::optional<RoomKey> room = RoomKey::fromType(type, roomId))
        m_conversations.setMuted(*room, muted);
}

bool AppState::isPinned(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room && m_conversations.isPinned(*room);
}

void AppState::setPinned(const QString& type, const QString& roomId, bool pinned)
{
    if (const std::optional<RoomKey> room = RoomKey::fromType(type, roomId))
        m_conversations.setPinned(*room, pinned);
}

void AppState::markRead(const QString& type, const QString& roomId)
{
    if (const std::optional<RoomKey> room = RoomKey::fromType(type, roomId))
        _notify(m_conversations.markRead(*room));
}

bool AppState::isReading(const QString& type, const QString& roomId) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, roomId);
    return room && m_conversations.isReading(*room);
}

bool AppState::loadOlder(const QString& type, const QString& id)
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    // The && keeps an unknown room from being dereferenced and reports it as not requested.
    return room && m_conversations.loadOlder(*room);
}

bool AppState::loadingOlder(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    return room && m_conversations.loadingOlder(*room);
}

bool AppState::hasOlder(const QString& type, const QString& id) const
{
    // A room of no known type has never said it has nothing older.
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    // For an unknown type the answer rests on the server's feature alone, whereas loadOlder
    // refuses such a room.
    return room ? m_conversations.hasOlder(*room) : hasFeature(QStringLiteral("history"));
}

std::optional<QDateTime> AppState::lastSendAt() const
{
    const std::optional<qint64> us = m_conversations.lastSendAtUs();
    if (!us)
        return std::nullopt;
    // The clock value is in microseconds and the division drops the rest: 1500999 becomes 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(*us / 1000);
}
