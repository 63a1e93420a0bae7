// Conversations: a room's older messages page by page. A protocol extension: nothing here is sent
// unless the last hello named it.

#include "conversations_area.h"

#include "logging.h"
#include "state_hub.h"

namespace {

const QString kHistoryFeature = QStringLiteral("history");

const QString kHistoryAwait = QStringLiteral("history:");

QString historyAwaitKey(const RoomKey& room)
{
    return kHistoryAwait + room.toString();
}

}  // namespace

// ---- older messages ----

void ConversationsArea::_historyChanged(const RoomKey& room)
{
    Q_EMIT historyChanged(room.type(), room.id);
}

bool ConversationsArea::loadingOlder(const RoomKey& room) const
{
    const auto it = m_history.constFind(room);
    return it != m_history.cend() && it->loading;
}

bool ConversationsArea::hasOlder(const RoomKey& room) const
{
    if (!_offers(kHistoryFeature))
        return false;
    const auto it = m_history.constFind(room);
    return it == m_history.cend() || !it->exhausted;
}

bool ConversationsArea::loadOlder(const RoomKey& roomKey)
{
    const std::optional<RoomKey> room = roomKey;
    if (!hasOlder(roomKey) || loadingOlder(roomKey) || !m_session.linkReady())
        return false;
    // The oldest message the server gave and still has; local copies only ever sit at the end.
    std::optional<QString> before;
    if (const ConversationPtr c = conversationFor(*room)) {
        for (int row = 0; row < c->size(); ++row) {
            if (!c->at(row)->isLocal() && !c->at(row)->recalled) {
                before = c->at(row)->id;
                break;
            }
        }
    }
    HistoryState& state = m_history[*room];
    state.loading = true;
    state.before = before;
    state.linkEpoch = m_session.linkEpoch();
    // Refusals come as the link's next "error", in order with the other commands awaiting one.
    m_hub.awaitAnswer(historyAwaitKey(*room));
    m_hub.link().requestHistory(room->type(), room->id, before, kHistoryPage);
    _historyChanged(*room);
    m_hub.notify(StateHub::kNone);
    return true;
}

void ConversationsArea::_onHistory(const HistoryPagePtr& page)
{
    if (!page)
        return;
    const std::optional<RoomKey> room = RoomKey::fromType(page->roomType, page->roomId);
    const auto it = room ? m_history.find(*room) : m_history.end();
    // Only the answer to the request under way counts: one for a room since replaced by a hello,
    // or for another page, is dropped.
    if (it == m_history.end() || !it->loading || it->before != page->before || it->linkEpoch != m_session.linkEpoch()) {
        qCDebug(lcState, "dropped a stale page of older messages");
        return;
    }
    m_hub.dropAnswer(historyAwaitKey(*room));
    it->loading = false;
    it->before.reset();
    it->exhausted = !page->more;

    QList<ChatMessagePtr> older;
    older.reserve(page->messages.size());
    for (const ChatMessagePtr& m : page->messages) {
        if (!m || m->isLocal())
            continue;
        m->isMine = m->from == m_session.myId();
        older.append(m);
    }
    int added = 0;
    unsigned areas = StateHub::kNone;
    if (room->isHall()) {
        added = m_globalMessages->prepend(older);
        m_hallExtra += added;
    } else {
        ConversationPtr list = conversationFor(*room);
        if (!list && !older.isEmpty())
            list = _conversation(*room);
        if (list)
            added = list->prepend(older);
        if (added > 0 && room->isDirect())
            areas |= _updateStrangers();
    }
    qCDebug(lcState, "older messages: %d added%s", added, page->more ? "" : ", no more");
    if (added > 0)
        _messagesChanged(*room);
    _historyChanged(*room);
    m_hub.notify(areas);
}

void ConversationsArea::_resetHistory()
{
    const QList<RoomKey> rooms = m_history.keys();
    m_history.clear();
    m_hallExtra = 0;
    for (const RoomKey& room : rooms)
        _historyChanged(room);
}

void ConversationsArea::linkDropped()
{
    for (auto it = m_history.begin(); it != m_history.end(); ++it) {
        if (!it->loading)
            continue;
        it->loading = false;
        it->before.reset();
        _historyChanged(it.key());
    }
}

// ---- refusals ----

unsigned ConversationsArea::onRefused(const QString& key, const QString& /*text*/)
{
    if (!key.startsWith(kHistoryAwait))
        return StateHub::kNone;
    for (auto it = m_history.begin(); it != m_history.end(); ++it) {
        if (historyAwaitKey(it.key()) != key)
            continue;
        it->loading = false;
        it->before.reset();
        _historyChanged(it.key());
        break;
    }
    return StateHub::kNone;  // the toast tells
}
