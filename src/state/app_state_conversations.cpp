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
    if (type == QLatin1String("global"))
        return m_globalMessages;
    if (type == QLatin1String("dm"))
        return m_dmMessages.value(dmRoomKey(m_myId, id));
    if (type == QLatin1String("group"))
        return m_groupMessages.value(id);
    return nullptr;
}

QList<ChatMessagePtr> AppState::messagesFor(const Room& room) const
{
    const ConversationPtr c = conversationFor(room.type, room.id);
    return c ? c->toList() : QList<ChatMessagePtr>();
}

ConversationPtr AppState::_conversation(const QString& type, const QString& key)
{
    ConversationMap& map = type == QLatin1String("dm") ? m_dmMessages : m_groupMessages;
    auto it = map.find(key);
    if (it != map.end())
        return it.value();
    auto created = std::make_shared<Conversation>();
    map.insert(key, created);
    Q_EMIT conversationCreated(type, key);
    return created;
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
    if (room.type == QLatin1String("dm") && !room.title.isEmpty())
        m_dmTitles.insert(room.id, room.title);
    bool differs = _setCurrentRoom(room);
    differs |= m_tabIndex != 0;
    m_tabIndex = 0;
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

    const Room room = *m_currentRoom;
    auto message = std::make_shared<ChatMessage>();
    message->id = QStringLiteral("temp_") + QString::number(nowUs);
    message->from = m_myId;
    message->fromName = m_myName;
    message->content = text;
    message->time = nowUs / 1000;
    if (room.type == QLatin1String("dm"))
        message->to = room.id;
    if (room.type == QLatin1String("group"))
        message->gid = room.id;
    message->isMine = true;

    if (room.type != QLatin1String("global") && room.type != QLatin1String("dm")
        && room.type != QLatin1String("group")) {
        _notify();
        return true;  // no such room: nothing is stored or sent
    }
    // Known before the copy is shown, so a text typed while the link is down shows as unsent at once.
    message->unsent = !linkReady();
    const QString key = _roomKey(room.type, room.id);
    if (room.type == QLatin1String("global"))
        m_globalMessages->append(message);
    else
        _conversation(room.type, key)->append(message);
    Q_EMIT messagesChanged(room.type, key);
    m_pending.append(PendingSend{room.type, room.id, message});
    _handOver(m_pending.last());
    _notify(room.type == QLatin1String("dm") ? _updateStrangers() : kNone);
    return true;
}

QString AppState::_roomKey(const QString& type, const QString& roomId) const
{
    if (type == QLatin1String("dm"))
        return dmRoomKey(m_myId, roomId);
    if (type == QLatin1String("group"))
        return roomId;
    return QString();
}

QList<ChatMessagePtr> AppState::pendingMessages() const
{
    QList<ChatMessagePtr> out;
    out.reserve(m_pending.size());
    for (const PendingSend& p : m_pending)
        out.append(p.message);
    return out;
}

bool AppState::linkReady() const
{
    return m_wsConnected && m_ws && m_ws->isOpen();
}

void AppState::_handOver(const PendingSend& pending)
{
    ChatMessage& m = *pending.message;
    if (m.failure)
        return;  // goes again only when the user asks
    const bool unsent = !linkReady();
    if (m.unsent != unsent) {
        m.unsent = unsent;
        if (const ConversationPtr c = conversationFor(pending.type, pending.roomId))
            c->notifyChanged(m.id);
    }
    if (unsent)
        return;
    // The local copy's id goes along as "clientId": a server that knows it echoes it, so the echo
    // replaces exactly this copy, and it stores a second command with the same id only once.
    if (pending.type == QLatin1String("global"))
        ws().sendGlobal(m.content, m.id);
    else if (pending.type == QLatin1String("dm"))
        ws().sendDM(pending.roomId, m.content, m.id);
    else
        ws().sendGroup(pending.roomId, m.content, m.id);
    // A server that does not name the message it refuses leaves silence as the only sign.
    if (!hasFeature(QStringLiteral("error-client-id"))) {
        QTimer::singleShot(m_timing.echoTimeout, this, [this, id = m.id, epoch = m_linkEpoch] {
            if (epoch != m_linkEpoch || !linkReady())
                return;  // the link dropped meanwhile: the outbox decides after the next hello
            for (const PendingSend& p : std::as_const(m_pending)) {
                if (p.message->id == id && !p.message->unsent && !p.message->failure) {
                    _failPending(id, QStringLiteral("发送失败：服务器没有确认这条消息"));
                    _notify();
                    return;
                }
            }
        });
    }
}

bool AppState::_failPending(const QString& localId, const QString& text)
{
    for (const PendingSend& p : std::as_const(m_pending)) {
        if (p.message->id != localId)
            continue;
        p.message->failure = text;
        p.message->unsent = false;
        if (const ConversationPtr c = conversationFor(p.type, p.roomId))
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
    if (clientId && hasFeature(QStringLiteral("error-client-id")) && _failPending(*clientId, text)) {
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
    for (qsizetype k = 0; k < m_pending.size(); ++k) {
        const PendingSend p = m_pending.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        p.message->failure.reset();
        p.message->unsent = !linkReady();
        // A new attempt: it goes to the end of its conversation and of the outbox.
        m_pending.removeAt(k);
        m_pending.append(p);
        const QString key = _roomKey(p.type, p.roomId);
        const ConversationPtr list = p.type == QLatin1String("global") ? m_globalMessages : _conversation(p.type, key);
        list->removeId(localId);
        list->append(p.message);
        Q_EMIT messagesChanged(p.type, key);
        _handOver(m_pending.last());
        _notify();
        return true;
    }
    return false;
}

bool AppState::discardMessage(const QString& localId)
{
    for (qsizetype k = 0; k < m_pending.size(); ++k) {
        const PendingSend p = m_pending.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        m_pending.removeAt(k);
        if (const ConversationPtr c = conversationFor(p.type, p.roomId); c && c->removeId(localId) > 0)
            Q_EMIT messagesChanged(p.type, _roomKey(p.type, p.roomId));
        _notify(p.type == QLatin1String("dm") ? _updateStrangers() : kNone);
        return true;
    }
    return false;
}

void AppState::_resendPending()
{
    QList<PendingSend> keep;
    for (const PendingSend& p : std::as_const(m_pending)) {
        if (!p.message->unsent && !p.message->failure) {
            // Handed to the link that dropped and not echoed. Against a server that echoes client
            // ids it goes again unless the snapshot holds it (the server stores a repeat only
            // once); against any other server the snapshot stands, as it always did.
            if (!serverEchoesClientIds())
                continue;
            bool delivered = false;
            if (const ConversationPtr c = conversationFor(p.type, p.roomId)) {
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
    m_pending = std::move(keep);
    // The snapshot replaced the lists: the local copies (failed ones too) come back at the end, in
    // typed order.
    for (const PendingSend& p : std::as_const(m_pending)) {
        const QString key = _roomKey(p.type, p.roomId);
        const ConversationPtr list = p.type == QLatin1String("global") ? m_globalMessages : _conversation(p.type, key);
        if (!list->containsId(p.message->id)) {
            list->append(p.message);
            Q_EMIT messagesChanged(p.type, key);
        }
        _handOver(p);
    }
}

void AppState::_onIncoming(const QString& type, const ChatMessagePtr& message)
{
    if (!message)
        return;
    message->isMine = message->from == m_myId;

    ConversationPtr list;
    QString key;
    if (type == QLatin1String("global")) {
        list = m_globalMessages;
    } else if (type == QLatin1String("dm")) {
        const QString peer = message->isMine ? message->to.value_or(QString()) : message->from;
        key = dmRoomKey(m_myId, peer);
        list = _conversation(type, key);
    } else {
        key = message->gid.value_or(QString());
        list = _conversation(QStringLiteral("group"), key);
    }

    if (message->isMine) {
        if (message->clientId) {
            // The echo names the local copy it stands for: only that one goes, failed or not.
            const QString clientId = *message->clientId;
            if (clientId.startsWith(QLatin1String("temp_")))  // never a server's message
                list->removeId(clientId);
            m_pending.removeIf([&](const PendingSend& p) { return p.message->id == clientId; });
        } else {
            // An own message from the server stands for every local copy of this conversation that
            // is still on its way; a failed one stays until the user retries or drops it.
            m_pending.removeIf([&](const PendingSend& p) {
                if (p.type != type || _roomKey(p.type, p.roomId) != key || p.message->failure)
                    return false;
                list->removeId(p.message->id);
                return true;
            });
        }
    }
    list->appendUnique(message);
    if (type == QLatin1String("global"))
        list->trimTo(kHallLimit + m_hallExtra);
    Q_EMIT messagesChanged(type, key);
    // A direct message from someone who is not a friend lists its sender.
    const unsigned strangers = type == QLatin1String("dm") ? _updateStrangers() : kNone;
    const QString roomId = type == QLatin1String("dm") ? dmPeer(key, m_myId) : key;
    _notify(strangers | _unreadOnIncoming(type, roomId, message));
}

void AppState::_onRecalled(const QString& room, const QString& id, const std::optional<QString>& to,
                           const std::optional<QString>& gid)
{
    if (room == QLatin1String("global")) {
        if (m_globalMessages->removeId(id) > 0)
            Q_EMIT messagesChanged(room, QString());
    } else if (room == QLatin1String("dm")) {
        const QString key = dmRoomKey(m_myId, to.value_or(QString()));
        if (const ConversationPtr c = m_dmMessages.value(key); c && c->removeId(id) > 0)
            Q_EMIT messagesChanged(room, key);
    } else if (room == QLatin1String("group")) {
        const QString key = gid.value_or(QString());
        if (const ConversationPtr c = m_groupMessages.value(key); c && c->removeId(id) > 0)
            Q_EMIT messagesChanged(room, key);
    }
    _notify();
}

bool AppState::recallMessage(const QString& messageId)
{
    if (!m_currentRoom || !_readyOrToast())
        return false;
    const Room& room = *m_currentRoom;
    if (room.type == QLatin1String("dm"))
        ws().recall(room.type, messageId, room.id, std::nullopt);
    else if (room.type == QLatin1String("group"))
        ws().recall(room.type, messageId, std::nullopt, room.id);
    else
        ws().recall(room.type, messageId);
    return true;
}

void AppState::_onHallCleared()
{
    m_globalMessages->clear();
    Q_EMIT messagesChanged(QStringLiteral("global"), QString());
    if (m_clearHallAsked) {
        m_clearHallAsked = false;
        showToast(QStringLiteral("公共大厅已清空"));
    }
    _notify();
}
