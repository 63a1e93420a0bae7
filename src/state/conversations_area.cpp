// Conversations: the rooms' lists, sending with local copies, arriving messages, recall, hall clearing.

#include "conversations_area.h"

#include "administration.h"
#include "groups_area.h"
#include "social_area.h"
#include "state_hub.h"

#include "logging.h"


#include <QTimer>
#include <utility>

namespace {
constexpr qint64 kThrottleMs = 600;
}  // namespace

ConversationsArea::ConversationsArea(StateHub& hub, ConversationsHub& session, SocialArea& social,
                                     const GroupsArea& groups, Administration& admin, WsTiming timing, Clock clock,
                                     QObject* parent) :
    QObject(parent),
    m_hub(hub),
    m_session(session),
    m_social(social),
    m_groups(groups),
    m_admin(admin),
    m_timing(timing),
    m_clock(std::move(clock)),
    m_globalMessages(std::make_shared<Conversation>())
{
}

void ConversationsArea::wire(WsService& ws)
{
    ws.onGlobal = [this](ChatMessagePtr m) { _onIncoming(RoomKey::Kind::Hall, m); };
    ws.onDm = [this](ChatMessagePtr m) { _onIncoming(RoomKey::Kind::Direct, m); };
    ws.onGroup = [this](ChatMessagePtr m) { _onIncoming(RoomKey::Kind::Group, m); };
    ws.onRecalled = [this](QString room, QString id, std::optional<QString> to, std::optional<QString> gid) {
        _onRecalled(room, id, to, gid);
    };
    ws.onHallCleared = [this] { _onHallCleared(); };
    ws.onHistory = [this](HistoryPagePtr page) { _onHistory(page); };
    ws.onReadMarks = [this](ReadMarks marks) { _onReadMarks(marks); };
}

bool ConversationsArea::_offers(const QString& feature) const
{
    return m_hub.serverOffers(feature);
}

unsigned ConversationsArea::_updateStrangers()
{
    return m_social.updateStrangers(m_dmMessages, m_session.myId());
}

ConversationPtr ConversationsArea::conversationFor(const RoomKey& room) const
{
    switch (room.kind) {
    case RoomKey::Kind::Hall:
        return m_globalMessages;
    case RoomKey::Kind::Direct:
        return m_dmMessages.value(listKey(room));
    case RoomKey::Kind::Group:
        return m_groupMessages.value(room.id);
    }
    return nullptr;
}

ConversationPtr ConversationsArea::_conversation(const RoomKey& room)
{
    if (room.isHall())
        return m_globalMessages;
    ConversationMap& map = room.isDirect() ? m_dmMessages : m_groupMessages;
    const QString key = listKey(room);
    auto it = map.find(key);
    if (it != map.end())
        return it.value();
    auto created = std::make_shared<Conversation>();
    map.insert(key, created);
    Q_EMIT conversationCreated(room.type(), key);
    return created;
}

QString ConversationsArea::listKey(const RoomKey& room) const
{
    switch (room.kind) {
    case RoomKey::Kind::Hall:
        return QString();
    case RoomKey::Kind::Direct:
        return dmListKey(m_session.myId(), room.id);
    case RoomKey::Kind::Group:
        return room.id;
    }
    return QString();
}

void ConversationsArea::_messagesChanged(const RoomKey& room)
{
    Q_EMIT messagesChanged(room.type(), listKey(room));
}

bool ConversationsArea::send(const std::optional<RoomKey>& room, const QString& text)
{
    if (text.isEmpty())
        return false;
    // The server would refuse it: the caller keeps the text for the user to shorten.
    if (text.toUcs4().size() > Limits::kMessageChars)
        return false;
    const qint64 nowUs = m_clock();
    if (m_lastSendAtUs && (nowUs - *m_lastSendAtUs) / 1000 < kThrottleMs)
        return false;  // the caller keeps the typed text
    m_lastSendAtUs = nowUs;

    auto message = std::make_shared<ChatMessage>();
    message->id = QStringLiteral("temp_") + QString::number(nowUs);
    message->from = m_session.myId();
    message->fromName = m_session.myName();
    message->content = text;
    message->time = nowUs / 1000;
    if (room && room->isDirect())
        message->to = room->id;
    if (room && room->isGroup())
        message->gid = room->id;
    message->isMine = true;

    if (!room) {
        m_hub.notify(StateHub::kNone);
        return true;  // no such room: nothing is stored or sent
    }
    // Known before the copy is shown, so a text typed while the link is down shows as unsent at once.
    message->unsent = !m_session.linkReady();
    _conversation(*room)->append(message);
    _messagesChanged(*room);
    m_outbox.append(OutboxEntry{*room, message});
    _handOver(m_outbox.last());
    m_hub.notify(room->isDirect() ? _updateStrangers() : StateHub::kNone);
    return true;
}

QList<ChatMessagePtr> ConversationsArea::outbox() const
{
    QList<ChatMessagePtr> out;
    out.reserve(m_outbox.size());
    for (const OutboxEntry& p : m_outbox)
        out.append(p.message);
    return out;
}

void ConversationsArea::_handOver(const OutboxEntry& entry)
{
    ChatMessage& m = *entry.message;
    if (m.failure)
        return;  // goes again only when the user asks
    const bool unsent = !m_session.linkReady();
    if (m.unsent != unsent) {
        m.unsent = unsent;
        if (const ConversationPtr c = conversationFor(entry.room))
            c->notifyChanged(m.id);
    }
    if (unsent)
        return;
    // The local copy's id goes along as "clientId": a server that knows it echoes it, so the echo
    // replaces exactly this copy, and it stores a second command with the same id only once.
    switch (entry.room.kind) {
    case RoomKey::Kind::Hall:
        m_hub.link().sendGlobal(m.content, m.id);
        break;
    case RoomKey::Kind::Direct:
        m_hub.link().sendDM(entry.room.id, m.content, m.id);
        break;
    case RoomKey::Kind::Group:
        m_hub.link().sendGroup(entry.room.id, m.content, m.id);
        break;
    }
    // A server that does not name the message it refuses leaves silence as the only sign.
    if (!_offers(QStringLiteral("error-client-id"))) {
        QTimer::singleShot(m_timing.echoTimeout, this, [this, id = m.id, epoch = m_session.linkEpoch()] {
            if (epoch != m_session.linkEpoch() || !m_session.linkReady())
                return;  // the link dropped meanwhile: the outbox decides after the next hello
            for (const OutboxEntry& p : std::as_const(m_outbox)) {
                if (p.message->id == id && !p.message->unsent && !p.message->failure) {
                    failOutgoing(id, QStringLiteral("发送失败：服务器没有确认这条消息"));
                    m_hub.notify(StateHub::kNone);
                    return;
                }
            }
        });
    }
}

bool ConversationsArea::failOutgoing(const QString& localId, const QString& text)
{
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        if (p.message->id != localId)
            continue;
        p.message->failure = text;
        p.message->unsent = false;
        if (const ConversationPtr c = conversationFor(p.room))
            c->notifyChanged(localId);
        qCDebug(lcState, "a message failed");
        return true;
    }
    return false;
}

bool ConversationsArea::retry(const QString& localId)
{
    for (qsizetype k = 0; k < m_outbox.size(); ++k) {
        const OutboxEntry p = m_outbox.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        p.message->failure.reset();
        p.message->unsent = !m_session.linkReady();
        // A new attempt: it goes to the end of its conversation and of the outbox.
        m_outbox.removeAt(k);
        m_outbox.append(p);
        const ConversationPtr list = _conversation(p.room);
        list->removeId(localId);
        list->append(p.message);
        _messagesChanged(p.room);
        _handOver(m_outbox.last());
        m_hub.notify(StateHub::kNone);
        return true;
    }
    return false;
}

bool ConversationsArea::discard(const QString& localId)
{
    for (qsizetype k = 0; k < m_outbox.size(); ++k) {
        const OutboxEntry p = m_outbox.at(k);
        if (p.message->id != localId || !p.message->failure)
            continue;
        m_outbox.removeAt(k);
        if (const ConversationPtr c = conversationFor(p.room); c && c->removeId(localId) > 0)
            _messagesChanged(p.room);
        m_hub.notify(p.room.isDirect() ? _updateStrangers() : StateHub::kNone);
        return true;
    }
    return false;
}

void ConversationsArea::_resendOutbox()
{
    QList<OutboxEntry> keep;
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        if (!p.message->unsent && !p.message->failure) {
            // Handed to the link that dropped and not echoed. Against a server that echoes client
            // ids it goes again unless the snapshot holds it (the server stores a repeat only
            // once); against any other server the snapshot stands, as it always did.
            if (!_offers(QStringLiteral("client-ids")))
                continue;
            bool delivered = false;
            if (const ConversationPtr c = conversationFor(p.room)) {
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

void ConversationsArea::_onIncoming(RoomKey::Kind kind, const ChatMessagePtr& message)
{
    if (!message)
        return;
    message->isMine = message->from == m_session.myId();

    RoomKey room{kind, {}};
    if (kind == RoomKey::Kind::Direct)
        room.id = message->isMine ? message->to.value_or(QString()) : message->from;
    else if (kind == RoomKey::Kind::Group)
        room.id = message->gid.value_or(QString());
    const QString key = listKey(room);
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
                if (p.room.kind != kind || listKey(p.room) != key || p.message->failure)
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
    const unsigned strangers = room.isDirect() ? _updateStrangers() : StateHub::kNone;
    // The room as its key names it (no peer when the key is not this user's).
    if (room.isDirect())
        room.id = dmListPeer(key, m_session.myId());
    m_hub.notify(strangers | _unreadOnIncoming(room, message));
}

void ConversationsArea::_onRecalled(const QString& room, const QString& id, const std::optional<QString>& to,
                           const std::optional<QString>& gid)
{
    // The event names the peer in "to" and the group in "gid".
    const bool group = RoomKey::kindOf(room) == RoomKey::Kind::Group;
    if (const std::optional<RoomKey> key = RoomKey::fromType(room, (group ? gid : to).value_or(QString()))) {
        if (const ConversationPtr c = conversationFor(*key); c && c->removeId(id) > 0)
            _messagesChanged(*key);
    }
    m_hub.notify(StateHub::kNone);
}

void ConversationsArea::_onHallCleared()
{
    m_globalMessages->clear();
    _messagesChanged(RoomKey::hall());
    if (m_admin.takeClearAsked())
        m_hub.notify(m_hub.raiseToast(QStringLiteral("公共大厅已清空")));
    m_hub.notify(StateHub::kNone);
}

// ---- the session around them ----

namespace {

// A new list with isMine set from `myId`.
QList<ChatMessagePtr> ownedBy(const QList<ChatMessagePtr>& messages, const QString& myId)
{
    QList<ChatMessagePtr> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        if (!m)
            continue;
        m->isMine = m->from == myId;
        out.append(m);
    }
    return out;
}

ConversationMap listsOf(const MessageMap& rooms, const QString& myId)
{
    ConversationMap map;
    for (const auto& [key, messages] : rooms)
        map.insert(key, std::make_shared<Conversation>(ownedBy(messages, myId)));
    return map;
}

}  // namespace

unsigned ConversationsArea::applyHello(const HelloMessage& hello, bool myIdChanged)
{
    // The hall, replaced in place so that a model on it sees one reset.
    const QString me = m_session.myId();
    m_globalMessages->replace(ownedBy(hello.globalMsgs.value_or(QList<ChatMessagePtr>()), me));
    _messagesChanged(RoomKey::hall());
    // Direct and group conversations, only when the snapshot carries them; the server's keys as
    // they are.
    bool mapsChanged = myIdChanged;
    if (hello.groupMsgs) {
        m_groupMessages = listsOf(*hello.groupMsgs, me);
        mapsChanged = true;
    }
    if (hello.dmRooms) {
        m_dmMessages = listsOf(*hello.dmRooms, me);
        mapsChanged = true;
    }
    if (mapsChanged)
        Q_EMIT conversationsChanged();
    _resetHistory();
    return StateHub::kNone;
}

unsigned ConversationsArea::afterHello(const HelloMessage& hello)
{
    // What the user typed and the server has not echoed goes out now, in typed order.
    _resendOutbox();
    return _updateStrangers() | _unreadOnHello(hello);
}

void ConversationsArea::dropGroup(const QString& gid)
{
    if (const ConversationPtr c = m_groupMessages.take(gid)) {
        c->clear();
        Q_EMIT conversationsChanged();
        _messagesChanged(RoomKey::group(gid));
    }
}

unsigned ConversationsArea::clear()
{
    m_outbox.clear();  // the local copies go with the lists below
    _resetHistory();
    m_globalMessages->clear();
    _messagesChanged(RoomKey::hall());
    // Models following a direct or group conversation drop it when the maps empty.
    const bool hadConversations = !m_dmMessages.isEmpty() || !m_groupMessages.isEmpty();
    for (const auto& c : std::as_const(m_dmMessages))
        c->clear();
    for (const auto& c : std::as_const(m_groupMessages))
        c->clear();
    m_dmMessages.clear();
    m_groupMessages.clear();
    if (hadConversations)
        Q_EMIT conversationsChanged();
    return _unreadOnEndSession();
}
