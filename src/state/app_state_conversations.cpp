// AppState: conversations — rooms, sending with local copies, arriving messages, recall, hall clearing.

#include "app_state.h"

#include "logging.h"

#include <halcyra/dm_key.h>

#include <QTimer>

namespace {
constexpr int kHallLimit = 500;
constexpr qint64 kThrottleMs = 600;
}  // namespace

QString AppState::dmRoomKey(const QString& a, const QString& b)
{
    return QString::fromStdString(halcyra::dmKey(a.toStdString(), b.toStdString()));
}

QString AppState::dmPeer(const QString& key, const QString& me)
{
    const std::string k = key.toStdString(), self = me.toStdString();
    const std::string_view peer = halcyra::dmPeer(k, self);
    return QString::fromUtf8(peer.data(), qsizetype(peer.size()));
}

ConversationPtr AppState::conversationFor(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    return room ? _conversationFor(*room) : nullptr;
}

ConversationPtr AppState::_conversationFor(const RoomKey& room) const
{
    switch (room.kind) {
    case RoomKey::Kind::Hall:
        return m_globalMessages;
    case RoomKey::Kind::Direct:
        return m_dmMessages.value(_listKey(room));
    case RoomKey::Kind::Group:
        return m_groupMessages.value(room.id);
    }
    return nullptr;
}

QList<ChatMessagePtr> AppState::messagesFor(const Room& room) const
{
    const ConversationPtr c = conversationFor(room.type, room.id);
    return c ? c->toList() : QList<ChatMessagePtr>();
}

ConversationPtr AppState::_conversation(const RoomKey& room)
{
    if (room.isHall())
        return m_globalMessages;
    ConversationMap& map = room.isDirect() ? m_dmMessages : m_groupMessages;
    const QString key = _listKey(room);
    auto it = map.find(key);
    if (it != map.end())
        return it.value();
    auto created = std::make_shared<Conversation>();
    map.insert(key, created);
    Q_EMIT conversationCreated(room.type(), key);
    return created;
}

QString AppState::_listKey(const RoomKey& room) const
{
    switch (room.kind) {
    case RoomKey::Kind::Hall:
        return QString();
    case RoomKey::Kind::Direct:
        return dmRoomKey(m_myId, room.id);
    case RoomKey::Kind::Group:
        return room.id;
    }
    return QString();
}

void AppState::_messagesChanged(const RoomKey& room)
{
    Q_EMIT messagesChanged(room.type(), _listKey(room));
}

std::optional<RoomKey> AppState::_currentKey() const
{
    return m_currentRoom ? RoomKey::fromType(m_currentRoom->type, m_currentRoom->id) : std::nullopt;
}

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

void AppState::openRoom(const Room& room)
{
    if (RoomKey::kindOf(room.type) == RoomKey::Kind::Direct && !room.title.isEmpty())
        m_social.setDmTitle(room.id, room.title);
    bool differs = _setCurrentRoom(room);
    differs |= m_tabIndex != HomeTab::Messages;
    m_tabIndex = HomeTab::Messages;
    _notify((differs ? kNavigation : kNone) | _readCurrentRoom());
}

bool AppState::sendMessage(const QString& text)
{
    if (!m_currentRoom || text.isEmpty())
        return false;
    // The server would refuse it: the caller keeps the text for the user to shorten.
    if (text.toUcs4().size() > kMaxMessageChars)
        return false;
    const qint64 nowUs = m_clock();
    if (m_lastSendAtUs && (nowUs - *m_lastSendAtUs) / 1000 < kThrottleMs)
        return false;  // the caller keeps the typed text
    m_lastSendAtUs = nowUs;

    auto message = std::make_shared<ChatMessage>();
    message->id = QStringLiteral("temp_") + QString::number(nowUs);
    message->from = m_myId;
    message->fromName = m_myName;
    message->content = text;
    message->time = nowUs / 1000;
    const std::optional<RoomKey> room = _currentKey();
    if (room && room->isDirect())
        message->to = room->id;
    if (room && room->isGroup())
        message->gid = room->id;
    message->isMine = true;

    if (!room) {
        _notify();
        return true;  // no such room: nothing is stored or sent
    }
    // Known before the copy is shown, so a text typed while the link is down shows as unsent at once.
    message->unsent = !linkReady();
    _conversation(*room)->append(message);
    _messagesChanged(*room);
    m_outbox.append(OutboxEntry{*room, message});
    _handOver(m_outbox.last());
    _notify(room->isDirect() ? _updateStrangers() : kNone);
    return true;
}

QList<ChatMessagePtr> AppState::outbox() const
{
    QList<ChatMessagePtr> out;
    out.reserve(m_outbox.size());
    for (const OutboxEntry& p : m_outbox)
        out.append(p.message);
    return out;
}

bool AppState::linkReady() const
{
    return m_helloReceived && m_ws && m_ws->isOpen();
}

void AppState::_handOver(const OutboxEntry& entry)
{
    ChatMessage& m = *entry.message;
    if (m.failure)
        return;  // goes again only when the user asks
    const bool unsent = !linkReady();
    if (m.unsent != unsent) {
        m.unsent = unsent;
        if (const ConversationPtr c = _conversationFor(entry.room))
            c->notifyChanged(m.id);
    }
    if (unsent)
        return;
    // The local copy's id goes along as "clientId": a server that knows it echoes it, so the echo
    // replaces exactly this copy, and it stores a second command with the same id only once.
    switch (entry.room.kind) {
    case RoomKey::Kind::Hall:
        ws().sendGlobal(m.content, m.id);
        break;
    case RoomKey::Kind::Direct:
        ws().sendDM(entry.room.id, m.content, m.id);
        break;
    case RoomKey::Kind::Group:
        ws().sendGroup(entry.room.id, m.content, m.id);
        break;
    }
    // A server that does not name the message it refuses leaves silence as the only sign.
    if (!hasFeature(QStringLiteral("error-client-id"))) {
        QTimer::singleShot(m_timing.echoTimeout, this, [this, id = m.id, epoch = m_linkEpoch] {
            if (epoch != m_linkEpoch || !linkReady())
                return;  // the link dropped meanwhile: the outbox decides after the next hello
            for (const OutboxEntry& p : std::as_const(m_outbox)) {
                if (p.message->id == id && !p.message->unsent && !p.message->failure) {
                    _failOutgoing(id, QStringLiteral("发送失败：服务器没有确认这条消息"));
                    _notify();
                    return;
                }
            }
        });
    }
}

bool AppState::_failOutgoing(const QString& localId, const QString& text)
{
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        if (p.message->id != localId)
            continue;
        p.message->failure = text;
        p.message->unsent = false;
        if (const ConversationPtr c = _conversationFor(p.room))
            c->notifyChanged(localId);
        qCDebug(lcState, "a message failed");
        return true;
    }
    return false;
}

void AppState::_onError(const QString& text, const std::optional<QString>& clientId)
{
    // A refusal naming a message is shown on that message; anything else is a toast and ends the
    // oldest command awaiting an answer (the server answers a link's commands in order).
    if (clientId && hasFeature(QStringLiteral("error-client-id")) && _failOutgoing(*clientId, text)) {
        _notify();
        return;
    }
    // A read mark goes out on its own, unasked: its refusal (the message recalled meanwhile, the
    // group left) is nothing the user did, and answers no command awaiting one.
    if (clientId && hasFeature(QStringLiteral("error-client-id")) && _isReadRefusal(*clientId)) {
        qCDebug(lcState, "a read mark was refused");
        return;
    }
    const QString settled = _settle(QString());
    bool shown = false;
    const unsigned areas = settled.isEmpty() ? unsigned(kNone) : kSocial | _onRefused(settled, text, shown);
    _notify(areas | (shown ? unsigned(kNone) : _toast(text)));
}

bool AppState::retryMessage(const QString& localId)
{
    for (qsizetype k = 0; k < m_outbox.size(); ++k) {
        const OutboxEntry p = m_outbox.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        p.message->failure.reset();
        p.message->unsent = !linkReady();
        // A new attempt: it goes to the end of its conversation and of the outbox.
        m_outbox.removeAt(k);
        m_outbox.append(p);
        const ConversationPtr list = _conversation(p.room);
        list->removeId(localId);
        list->append(p.message);
        _messagesChanged(p.room);
        _handOver(m_outbox.last());
        _notify();
        return true;
    }
    return false;
}

bool AppState::discardMessage(const QString& localId)
{
    for (qsizetype k = 0; k < m_outbox.size(); ++k) {
        const OutboxEntry p = m_outbox.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        m_outbox.removeAt(k);
        if (const ConversationPtr c = _conversationFor(p.room); c && c->removeId(localId) > 0)
            _messagesChanged(p.room);
        _notify(p.room.isDirect() ? _updateStrangers() : kNone);
        return true;
    }
    return false;
}

void AppState::_resendOutbox()
{
    QList<OutboxEntry> keep;
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        if (!p.message->unsent && !p.message->failure) {
            // Handed to the link that dropped and not echoed. Against a server that echoes client
            // ids it goes again unless the snapshot holds it (the server stores a repeat only
            // once); against any other server the snapshot stands, as it always did.
            if (!serverEchoesClientIds())
                continue;
            bool delivered = false;
            if (const ConversationPtr c = _conversationFor(p.room)) {
                for (int row = c->size() - 1; row >= 0 && !delivered; --row) {
                    const ChatMessagePtr& m = c->at(row);
                    delivered = m->isMine && m->clientId == p.message->id;
                }
            }
            if (delivered)
                continue;
        }
        keep.append(p);
    }
    m_outbox = std::move(keep);
    // The snapshot replaced the lists: the local copies (failed ones too) come back at the end, in
    // typed order.
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        const ConversationPtr list = _conversation(p.room);
        if (!list->containsId(p.message->id)) {
            list->append(p.message);
            _messagesChanged(p.room);
        }
        _handOver(p);
    }
}

void AppState::_onIncoming(RoomKey::Kind kind, const ChatMessagePtr& message)
{
    if (!message)
        return;
    message->isMine = message->from == m_myId;

    RoomKey room{kind, {}};
    if (kind == RoomKey::Kind::Direct)
        room.id = message->isMine ? message->to.value_or(QString()) : message->from;
    else if (kind == RoomKey::Kind::Group)
        room.id = message->gid.value_or(QString());
    const QString key = _listKey(room);
    const ConversationPtr list = _conversation(room);

    if (message->isMine) {
        if (message->clientId) {
            // The echo names the local copy it stands for: only that one goes, failed or not.
            const QString clientId = *message->clientId;
            if (clientId.startsWith(QLatin1String("temp_")))  // never a server's message
                list->removeId(clientId);
            m_outbox.removeIf([&](const OutboxEntry& p) { return p.message->id == clientId; });
        } else {
            // An own message from the server stands for every local copy of this conversation that
            // is still on its way; a failed one stays until the user retries or drops it.
            m_outbox.removeIf([&](const OutboxEntry& p) {
                if (p.room.kind != kind || _listKey(p.room) != key || p.message->failure)
                    return false;
                list->removeId(p.message->id);
                return true;
            });
        }
    }
    list->appendUnique(message);
    if (room.isHall())
        list->trimTo(kHallLimit + m_hallExtra);
    _messagesChanged(room);
    // A direct message from someone who is not a friend lists its sender.
    const unsigned strangers = room.isDirect() ? _updateStrangers() : kNone;
    // The room as its key names it (no peer when the key is not this user's).
    if (room.isDirect())
        room.id = dmPeer(key, m_myId);
    _notify(strangers | _unreadOnIncoming(room, message));
}

void AppState::_onRecalled(const QString& room, const QString& id, const std::optional<QString>& to,
                           const std::optional<QString>& gid)
{
    // The event names the peer in "to" and the group in "gid".
    const bool group = RoomKey::kindOf(room) == RoomKey::Kind::Group;
    if (const std::optional<RoomKey> key = RoomKey::fromType(room, (group ? gid : to).value_or(QString()))) {
        if (const ConversationPtr c = _conversationFor(*key); c && c->removeId(id) > 0)
            _messagesChanged(*key);
    }
    _notify();
}

bool AppState::recallMessage(const QString& messageId)
{
    if (!m_currentRoom || !_readyOrToast())
        return false;
    const Room& room = *m_currentRoom;
    const std::optional<RoomKey> key = _currentKey();
    if (key && key->isDirect())
        ws().recall(room.type, messageId, room.id, std::nullopt);
    else if (key && key->isGroup())
        ws().recall(room.type, messageId, std::nullopt, room.id);
    else
        ws().recall(room.type, messageId);
    return true;
}

void AppState::_onHallCleared()
{
    m_globalMessages->clear();
    _messagesChanged(RoomKey::hall());
    if (m_admin.takeClearAsked())
        showToast(QStringLiteral("公共大厅已清空"));
    _notify();
}
