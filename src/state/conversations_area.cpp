// Conversations: the rooms' lists, sending with local copies, arriving messages, recall, hall clearing.

#include "conversations_area.h"

#include "local_cache.h"

#include "administration.h"
#include "groups_area.h"
#include "social_area.h"
#include "state_hub.h"

#include "logging.h"


#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>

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
    m_globalMessages(std::make_shared<Conversation>()),
    m_spacing(new QTimer(this))
{
    m_spacing->setSingleShot(true);
    m_spacing->setTimerType(Qt::PreciseTimer);
    connect(m_spacing, &QTimer::timeout, this, [this] {
        _pump(true);
        m_hub.notify(StateHub::kNone);
    });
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
    ws.resumePoints = [this] { return resumePoints(); };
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
    m_lastSendAtUs = nowUs;
    m_lastLocalIdUs = std::max(nowUs, m_lastLocalIdUs + 1);

    auto message = std::make_shared<ChatMessage>();
    message->id = QStringLiteral("temp_") + QString::number(m_lastLocalIdUs);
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
    // Waiting until the pump below hands it over, which may be at once.
    message->unsent = true;
    _conversation(*room)->append(message);
    _messagesChanged(*room);
    m_outbox.append(OutboxEntry{*room, message});
    _cacheOutbox(m_outbox.last());
    _takeDraft(*room);
    _pump();
    m_hub.notify(room->isDirect() ? _updateStrangers() : StateHub::kNone);
    return true;
}

void ConversationsArea::_pump(bool spaced)
{
    if (!m_session.linkReady())
        return;  // the next hello pumps again
    for (qsizetype k = 0; k < m_outbox.size(); ++k) {
        const OutboxEntry entry = m_outbox.at(k);
        if (entry.message->failure || !entry.message->unsent)
            continue;
        if (!spaced && m_lastWireUs) {
            // A clock that went back counts as no time passed.
            const qint64 sinceMs = std::max<qint64>(0, (m_clock() - *m_lastWireUs) / 1000);
            if (sinceMs < kSendSpacingMs) {
                if (!m_spacing->isActive())
                    m_spacing->start(std::chrono::milliseconds(kSendSpacingMs - sinceMs));
                return;
            }
        }
        spaced = false;
        _handOver(entry);
    }
}

int ConversationsArea::unsentCount() const
{
    int n = 0;
    for (const OutboxEntry& p : m_outbox)
        n += p.message->failure ? 0 : 1;
    return n;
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
    m.unsent = false;
    if (const ConversationPtr c = conversationFor(entry.room))
        c->notifyChanged(m.id);
    m_lastWireUs = m_clock();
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
        _cacheOutbox(p);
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
        p.message->unsent = true;
        // A new attempt: it goes to the end of its conversation and of the outbox.
        m_outbox.removeAt(k);
        m_outbox.append(p);
        if (m_cache)
            _cacheNow()->removeOutbox(localId);
        _cacheOutbox(p);
        const ConversationPtr list = _conversation(p.room);
        list->removeId(localId);
        list->append(p.message);
        _messagesChanged(p.room);
        _pump();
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
        if (m_cache)
            _cacheNow()->removeOutbox(localId);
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
    if (m_cache && keep.size() < m_outbox.size()) {
        QSet<QString> kept;
        for (const OutboxEntry& p : std::as_const(keep))
            kept.insert(p.message->id);
        for (const OutboxEntry& p : std::as_const(m_outbox))
            if (!kept.contains(p.message->id))
                _cacheNow()->removeOutbox(p.message->id);
    }
    m_outbox = std::move(keep);
    // The snapshot replaced the lists: the local copies (failed ones too) come back at the end, in
    // typed order; what is not failed goes (again), spaced as any sending.
    for (const OutboxEntry& p : std::as_const(m_outbox)) {
        if (!p.message->failure && !p.message->unsent) {
            p.message->unsent = true;
            if (const ConversationPtr c = conversationFor(p.room))
                c->notifyChanged(p.message->id);
        }
        const ConversationPtr list = _conversation(p.room);
        if (!list->containsId(p.message->id)) {
            list->append(p.message);
            _messagesChanged(p.room);
        }
    }
    _pump();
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
            if (m_outbox.removeIf([&](const OutboxEntry& p) { return p.message->id == clientId; }) > 0 && m_cache)
                _cacheNow()->removeOutbox(clientId);
        } else {
            // An own message from the server stands for every local copy of this conversation that
            // is on its way; a failed one stays until the user retries or drops it, and one still
            // waiting for the link or its turn has not gone yet.
            m_outbox.removeIf([&](const OutboxEntry& p) {
                if (p.room.kind != kind || listKey(p.room) != key || p.message->failure || p.message->unsent)
                    return false;
                list->removeId(p.message->id);
                if (m_cache)
                    _cacheNow()->removeOutbox(p.message->id);
                return true;
            });
        }
    }
    const bool added = _appendAboveLocals(*list, message);
    if (room.isHall())
        list->trimTo(kHallLimit + m_hallExtra);
    _messagesChanged(room);
    // A direct message from someone who is not a friend lists its sender.
    const unsigned strangers = room.isDirect() ? _updateStrangers() : StateHub::kNone;
    // The room as its key names it (no peer when the key is not this user's).
    if (room.isDirect())
        room.id = dmListPeer(key, m_session.myId());
    if (added && m_cache && !message->isLocal())
        _cacheArrived(room, message);
    m_hub.notify(strangers | _unreadOnIncoming(room, message));
}

bool ConversationsArea::_appendAboveLocals(Conversation& list, const ChatMessagePtr& message)
{
    QList<ChatMessagePtr> pending;
    if (list.localCount() > 0) {
        for (const ChatMessagePtr& m : list.locals())
            if (!m->failure)
                pending.append(m);
    }
    if (pending.isEmpty() || list.containsId(message->id))
        return list.appendUnique(message);
    for (const ChatMessagePtr& m : std::as_const(pending))
        list.removeId(m->id);
    list.append(message);
    for (const ChatMessagePtr& m : std::as_const(pending))
        list.append(m);
    return true;
}

int ConversationsArea::_markRecalled(const ConversationPtr& list, const QString& id)
{
    if (!list)
        return 0;
    int marked = 0;
    for (const ChatMessagePtr& m : list->withId(id)) {
        if (m->recalled || m->isLocal())
            continue;
        m->recalled = true;
        m->content.clear();
        m->images.reset();
        ++marked;
    }
    if (marked > 0)
        list->notifyChanged(id);
    return marked;
}

void ConversationsArea::_onRecalled(const QString& room, const QString& id, const std::optional<QString>& to,
                           const std::optional<QString>& gid)
{
    // The event names the peer in "to" and the group in "gid".
    const bool group = RoomKey::kindOf(room) == RoomKey::Kind::Group;
    if (const std::optional<RoomKey> key = RoomKey::fromType(room, (group ? gid : to).value_or(QString()))) {
        if (_markRecalled(conversationFor(*key), id) > 0)
            _messagesChanged(*key);
    }
    if (m_cache)
        _cacheNow()->removeMessages({id});
    m_hub.notify(StateHub::kNone);
}

void ConversationsArea::_onHallCleared()
{
    m_globalMessages->clear();
    _messagesChanged(RoomKey::hall());
    if (m_cache)
        _cacheNow()->clearRoom(RoomKey::hall().toString());
    if (m_admin.takeClearAsked())
        m_hub.notify(m_hub.raiseToast(QStringLiteral("公共大厅已清空")));
    m_hub.notify(StateHub::kNone);
}

// ---- drafts ----

void ConversationsArea::setDraft(const RoomKey& room, const QString& text, int caret)
{
    // Only a room its text key names again (the cache keeps drafts by that key).
    if (RoomKey::parse(room.toString()) != room)
        return;
    const QString before = m_drafts.value(room).text;
    if (text.isEmpty())
        m_drafts.remove(room);
    else
        m_drafts.insert(room, Draft{text, caret});
    if (before == text)
        return;
    if (m_cache)
        m_cache->setDraft(room.toString(), text);
    Q_EMIT draftChanged(room.type(), room.id);
    m_hub.notify(StateHub::kNone);
}

void ConversationsArea::_takeDraft(const RoomKey& room)
{
    if (!m_drafts.remove(room))
        return;
    if (m_cache)
        m_cache->setDraft(room.toString(), QString());
    Q_EMIT draftChanged(room.type(), room.id);
}

int ConversationsArea::draftCaret(const RoomKey& room) const
{
    const Draft d = m_drafts.value(room);
    return d.caret < 0 || d.caret > d.text.size() ? int(d.text.size()) : d.caret;
}

void ConversationsArea::restoreDrafts(const QHash<QString, QString>& drafts)
{
    for (auto it = drafts.cbegin(); it != drafts.cend(); ++it) {
        const std::optional<RoomKey> room = RoomKey::parse(it.key());
        if (!room || it.value().isEmpty() || m_drafts.contains(*room))
            continue;
        m_drafts.insert(*room, Draft{it.value(), -1});
        Q_EMIT draftChanged(room->type(), room->id);
    }
    // Typed before the cache was open: kept now.
    for (auto it = m_drafts.cbegin(); m_cache && it != m_drafts.cend(); ++it)
        if (drafts.value(it.key().toString()) != it->text)
            m_cache->setDraft(it.key().toString(), it->text);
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
    if (hello.resumed) {
        if (myIdChanged)
            Q_EMIT conversationsChanged();
        _applyResumed(hello);
        _resetHistory();
        return StateHub::kNone;
    }
    // The hall, replaced in place so that a model on it sees one reset.
    const QString me = m_session.myId();
    m_globalMessages->replace(ownedBy(hello.globalMsgs.value_or(QList<ChatMessagePtr>()), me));
    _messagesChanged(RoomKey::hall());
    // Direct and group conversations, only when the snapshot carries them; the server's keys as
    // they are.
    bool mapsChanged = myIdChanged;
    // Rooms the snapshot no longer has go from the cache too.
    const auto dropGone = [&](const ConversationMap& before, const ConversationMap& after, bool direct) {
        for (auto it = before.cbegin(); m_cache && it != before.cend(); ++it) {
            if (after.contains(it.key()))
                continue;
            const RoomKey room = direct ? RoomKey::direct(dmListPeer(it.key(), me)) : RoomKey::group(it.key());
            if (!room.id.isEmpty())
                _cacheNow()->clearRoom(room.toString());
        }
    };
    if (hello.groupMsgs) {
        ConversationMap next = listsOf(*hello.groupMsgs, me);
        dropGone(m_groupMessages, next, false);
        m_groupMessages = std::move(next);
        mapsChanged = true;
    }
    if (hello.dmRooms) {
        ConversationMap next = listsOf(*hello.dmRooms, me);
        dropGone(m_dmMessages, next, true);
        m_dmMessages = std::move(next);
        mapsChanged = true;
    }
    if (mapsChanged)
        Q_EMIT conversationsChanged();
    _resetHistory();
    if (m_cache) {
        // The snapshot's windows are what the cache holds now; rooms it no longer has go.
        _cacheNow()->replaceRoom(RoomKey::hall().toString(), m_globalMessages->toList());
        const auto write = [&](const ConversationMap& map, bool direct) {
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                const RoomKey room = direct ? RoomKey::direct(dmListPeer(it.key(), me)) : RoomKey::group(it.key());
                if (!room.id.isEmpty())
                    _cacheNow()->replaceRoom(room.toString(), it.value()->toList());
            }
        };
        if (hello.dmRooms)
            write(m_dmMessages, true);
        if (hello.groupMsgs)
            write(m_groupMessages, false);
    }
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
    if (m_cache)
        _cacheNow()->clearRoom(RoomKey::group(gid).toString());
    if (const ConversationPtr c = m_groupMessages.take(gid)) {
        c->clear();
        Q_EMIT conversationsChanged();
        _messagesChanged(RoomKey::group(gid));
    }
}

unsigned ConversationsArea::clear()
{
    m_outbox.clear();  // the local copies go with the lists below
    m_spacing->stop();
    m_lastWireUs.reset();
    // The drafts stay in the cache for the account's next session.
    const QList<RoomKey> drafted = m_drafts.keys();
    m_drafts.clear();
    for (const RoomKey& room : drafted)
        Q_EMIT draftChanged(room.type(), room.id);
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

// ---- kept across runs ----

namespace {

// The newest message the server gave in a list and still has (local copies only ever sit at the end).
ChatMessagePtr newestStored(const Conversation& list)
{
    for (int row = list.size() - 1; row >= 0; --row)
        if (!list.at(row)->isLocal() && !list.at(row)->recalled)
            return list.at(row);
    return nullptr;
}

}  // namespace

void ConversationsArea::_cacheArrived(const RoomKey& room, const ChatMessagePtr& message)
{
    // A burst of arrivals is written as one list per room at the end of this turn of the event
    // loop; the rooms of one turn are few, so a short list beats a hash here.
    auto it = std::find_if(m_cacheArrivals.begin(), m_cacheArrivals.end(),
                           [&](const auto& entry) { return entry.first == room; });
    if (it == m_cacheArrivals.end()) {
        m_cacheArrivals.emplace_back(room, QList<ChatMessagePtr>());
        it = m_cacheArrivals.end() - 1;
    }
    it->second.append(message);
    if (!std::exchange(m_arrivalFlushQueued, true))
        QMetaObject::invokeMethod(this, &ConversationsArea::_flushArrivals, Qt::QueuedConnection);
}

void ConversationsArea::setCache(LocalCache* cache)
{
    _flushArrivals();
    m_cache = cache;
}

LocalCache* ConversationsArea::_cacheNow()
{
    // What arrived this turn goes first, so a later write (a recall, a clear) is not undone by it.
    if (!m_cacheArrivals.empty())
        _flushArrivals();
    return m_cache;
}

void ConversationsArea::_flushArrivals()
{
    m_arrivalFlushQueued = false;
    const auto arrivals = std::exchange(m_cacheArrivals, {});
    if (!m_cache)
        return;
    for (const auto& [room, messages] : arrivals)
        m_cache->putMessages(room.toString(), messages);
}

void ConversationsArea::_cacheOutbox(const OutboxEntry& entry)
{
    if (m_cache)
        _cacheNow()->putOutbox(entry.room.toString(), entry.message);
}

void ConversationsArea::_cacheReadMarks()
{
    if (m_cache)
        _cacheNow()->setReadMarks(m_readMarks);
}

unsigned ConversationsArea::restore(const CachedState& cached)
{
    const QString me = m_session.myId();
    QList<ChatMessagePtr> hall;
    ConversationMap direct, groups;
    for (auto it = cached.rooms.cbegin(); it != cached.rooms.cend(); ++it) {
        const std::optional<RoomKey> room = RoomKey::parse(it.key());
        if (!room)
            continue;
        const QList<ChatMessagePtr> messages = ownedBy(it.value(), me);
        if (room->isHall())
            hall = messages;
        else if (room->isDirect())
            direct.insert(dmListKey(me, room->id), std::make_shared<Conversation>(messages));
        else
            groups.insert(room->id, std::make_shared<Conversation>(messages));
    }
    m_globalMessages->replace(hall);
    m_dmMessages = std::move(direct);
    m_groupMessages = std::move(groups);
    m_hallExtra = qMax(0, int(hall.size()) - kHallLimit);

    // What was typed and not confirmed comes back at the end of its room, in typed order.
    const qint64 nowMs = m_clock() / 1000;
    m_outbox.clear();
    for (const CachedOutboxItem& item : cached.outbox) {
        const std::optional<RoomKey> room = RoomKey::parse(item.roomKey);
        if (!room || !item.message || !item.message->isLocal())
            continue;
        const ChatMessagePtr& m = item.message;
        m->isMine = true;
        m->unsent = !m->failure;
        // Past the window the server would store it a second time: it goes only when the user asks.
        if (!m->failure && nowMs - m->time > kClientIdWindowMs) {
            m->failure = QStringLiteral("发送失败：超过 24 小时未能发出，请确认后重试");
            m->unsent = false;
        }
        OutboxEntry entry{*room, m};
        m_outbox.append(entry);
        _conversation(*room)->append(m);
        if (m->failure)
            _cacheOutbox(entry);
    }
    Q_EMIT conversationsChanged();
    _messagesChanged(RoomKey::hall());
    m_readMarks = cached.readMarks;
    qCDebug(lcState, "restored %lld rooms and %lld unsent messages from the cache", qlonglong(cached.rooms.size()),
            qlonglong(m_outbox.size()));
    _loadPinned();
    return _updateStrangers() | _recountFromMarks() | (_loadMuted() ? StateHub::kUnread : StateHub::kNone);
}

boost::json::object ConversationsArea::resumePoints()
{
    m_resumeSent.clear();
    boost::json::object points;
    if (!m_resumeAllowed)
        return points;
    const auto add = [&](const RoomKey& room, const ConversationPtr& list) {
        const ChatMessagePtr newest = list ? newestStored(*list) : nullptr;
        if (!newest || (!room.isHall() && room.id.isEmpty()))
            return;
        const QString key = room.toString();
        boost::json::object point;
        point.emplace("time", newest->time);
        point.emplace("id", newest->id.toStdString());
        points.emplace(key.toStdString(), std::move(point));
        m_resumeSent.insert(key);
    };
    add(RoomKey::hall(), m_globalMessages);
    for (auto it = m_dmMessages.cbegin(); it != m_dmMessages.cend(); ++it)
        add(RoomKey::direct(dmListPeer(it.key(), m_session.myId())), it.value());
    for (auto it = m_groupMessages.cbegin(); it != m_groupMessages.cend(); ++it)
        add(RoomKey::group(it.key()), it.value());
    return points;
}

void ConversationsArea::_takeWindow(const RoomKey& room, ConversationPtr list, const QList<ChatMessagePtr>& messages,
                                    bool append)
{
    const QString key = room.toString();
    // Local copies stay at the end: the outbox puts them back after the hello.
    list->removeLocal();
    if (append) {
        QList<ChatMessagePtr> added;
        for (const ChatMessagePtr& m : messages)
            if (list->appendUnique(m))
                added.append(m);
        if (m_cache && !added.isEmpty())
            _cacheNow()->putMessages(key, added);
    } else {
        list->replace(messages);
        if (m_cache)
            _cacheNow()->replaceRoom(key, messages);
    }
    _messagesChanged(room);
}

void ConversationsArea::_applyResumed(const HelloMessage& hello)
{
    const QString me = m_session.myId();
    const QSet<QString> reset(hello.resumeReset.cbegin(), hello.resumeReset.cend());
    const QSet<QString> gaps(hello.resumeGaps.cbegin(), hello.resumeGaps.cend());
    // After the point, all of it: appended. A gap or a reset: the window, as a full hello gives it
    // (older messages come back page by page).
    const auto appends = [&](const QString& key) {
        return m_resumeSent.contains(key) && !reset.contains(key) && !gaps.contains(key);
    };

    // Recalls and a hall clear first: they are about what was held before the point.
    for (auto it = hello.recalledIds.cbegin(); it != hello.recalledIds.cend(); ++it) {
        const std::optional<RoomKey> room = RoomKey::parse(it.key());
        const ConversationPtr list = room ? conversationFor(*room) : nullptr;
        int removed = 0;
        for (const QString& id : it.value())
            removed += _markRecalled(list, id);
        if (m_cache)
            _cacheNow()->removeMessages(it.value());
        if (removed > 0)
            _messagesChanged(*room);
    }
    if (hello.hallClearedAt) {
        QStringList cleared;
        for (int row = 0; row < m_globalMessages->size(); ++row) {
            const ChatMessagePtr& m = m_globalMessages->at(row);
            if (!m->isLocal() && m->time <= *hello.hallClearedAt)
                cleared.append(m->id);
        }
        for (const QString& id : std::as_const(cleared))
            m_globalMessages->removeId(id);
        if (m_cache)
            _cacheNow()->removeMessages(cleared);
        _messagesChanged(RoomKey::hall());
    }

    const QString hallKey = RoomKey::hall().toString();
    _takeWindow(RoomKey::hall(), m_globalMessages,
                ownedBy(hello.globalMsgs.value_or(QList<ChatMessagePtr>()), me), appends(hallKey));
    if (hello.dmRooms) {
        for (const auto& [listKey, messages] : *hello.dmRooms) {
            const RoomKey room = RoomKey::direct(dmListPeer(listKey, me));
            _takeWindow(room, _conversation(room), ownedBy(messages, me), appends(room.toString()));
        }
    }
    if (hello.groupMsgs) {
        for (const auto& [gid, messages] : *hello.groupMsgs) {
            const RoomKey room = RoomKey::group(gid);
            _takeWindow(room, _conversation(room), ownedBy(messages, me), appends(room.toString()));
        }
    }
    // A reset room the hello does not carry has nothing to show any more.
    for (const QString& key : reset) {
        const std::optional<RoomKey> room = RoomKey::parse(key);
        const ConversationPtr list = room ? conversationFor(*room) : nullptr;
        if (!list)
            continue;
        bool carried = room->isHall();
        if (room->isDirect() && hello.dmRooms)
            for (const auto& entry : *hello.dmRooms)
                carried = carried || entry.first == listKey(*room);
        if (room->isGroup() && hello.groupMsgs)
            for (const auto& entry : *hello.groupMsgs)
                carried = carried || entry.first == room->id;
        if (carried)
            continue;
        list->replace({});
        if (m_cache)
            _cacheNow()->clearRoom(key);
        _messagesChanged(*room);
    }
    if (m_cache)
        _cacheNow()->trimRoom(hallKey, kHallLimit + m_hallExtra);
    qCDebug(lcState, "resumed: %lld recalled rooms, %lld gaps, %lld reset", qlonglong(hello.recalledIds.size()),
            qlonglong(gaps.size()), qlonglong(reset.size()));
}
