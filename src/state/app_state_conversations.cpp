// AppState: conversations — rooms, sending with local copies, arriving messages, recall, hall clearing.

#include "app_state.h"

namespace {
constexpr int kHallLimit = 500;
constexpr qint64 kThrottleMs = 600;
}  // namespace

QString AppState::dmRoomKey(const QString& a, const QString& b)
{
    // Code unit order, as the server builds its keys.
    return a < b ? a + QLatin1Char('_') + b : b + QLatin1Char('_') + a;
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
    bool differs = _setCurrentRoom(room);
    differs |= m_tabIndex != 0;
    m_tabIndex = 0;
    _notify(differs ? kNavigation : kNone);
}

bool AppState::sendMessage(const QString& text)
{
    if (!m_currentRoom || text.isEmpty())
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

    if (room.type == QLatin1String("global")) {
        m_globalMessages->append(message);
        Q_EMIT messagesChanged(room.type, QString());
        ws().sendGlobal(text);
    } else if (room.type == QLatin1String("dm")) {
        const QString key = dmRoomKey(m_myId, room.id);
        _conversation(room.type, key)->append(message);
        Q_EMIT messagesChanged(room.type, key);
        ws().sendDM(room.id, text);
    } else if (room.type == QLatin1String("group")) {
        _conversation(room.type, room.id)->append(message);
        Q_EMIT messagesChanged(room.type, room.id);
        ws().sendGroup(room.id, text);
    }
    _notify();
    return true;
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

    // An own message from the server stands for every local copy of this conversation.
    if (message->isMine)
        list->removeLocal();
    list->appendUnique(message);
    if (type == QLatin1String("global"))
        list->trimTo(kHallLimit);
    Q_EMIT messagesChanged(type, key);
    _notify();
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

void AppState::recallMessage(const QString& messageId)
{
    if (!m_currentRoom)
        return;
    const Room& room = *m_currentRoom;
    if (room.type == QLatin1String("dm"))
        ws().recall(room.type, messageId, room.id, std::nullopt);
    else if (room.type == QLatin1String("group"))
        ws().recall(room.type, messageId, std::nullopt, room.id);
    else
        ws().recall(room.type, messageId);
}

void AppState::_onHallCleared()
{
    m_globalMessages->clear();
    Q_EMIT messagesChanged(QStringLiteral("global"), QString());
    _notify();
}
