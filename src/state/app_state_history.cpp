// AppState: a room's older messages page by page (a protocol extension: nothing here is sent unless the last hello named it.

#include "app_state.h"
#include "logging.h"

namespace {

const QString kHistoryFeature = QStringLiteral("history");

// Prefix of the keys under which a history request waits for its answer; _onRefused tells such
// keys from the group area's by it.
const QString kHistoryAwait = QStringLiteral("history:");

// loadOlder registers this key, _onHistory removes it and _onRefused compares against it, so the
// three must build it here or a request would never be matched again.
QString historyAwaitKey(const RoomKey& room)
{
    return kHistoryAwait + room.toString();
}

}  // namespace

// ---- older messages ----

void AppState::_historyChanged(const RoomKey& room)
{
    Q_EMIT historyChanged(room.type(), room.id);
}

// A type that RoomKey does not know and a room never paged both end at cend() and count as not
// loading.
bool AppState::loadingOlder(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    const auto it = room ? m_history.constFind(*room) : m_history.cend();
    return it != m_history.cend() && it->loading;
}

// With the feature named, a room without an entry counts as having older messages until a page
// arrives with "more" unset.
bool AppState::hasOlder(const QString& type, const QString& id) const
{
    if (!hasFeature(kHistoryFeature))
        return false;
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    const auto it = room ? m_history.constFind(*room) : m_history.cend();
    return it == m_history.cend() || !it->exhausted;
}

// True means a request went out. A second call for the same room is refused while the first is
// under way, so a room has one page pending at most.
bool AppState::loadOlder(const QString& type, const QString& id)
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    if (!room)
        return false;
    if (!hasOlder(type, id) || loadingOlder(type, id) || !linkReady())
        return false;
    // The oldest message the server gave; local copies only ever sit at the end.
    std::optional<QString> before;
    if (const ConversationPtr c = _conversationFor(*room)) {
        // Row 0 is the oldest. If the list is empty or holds only local copies, "before" stays
        // unset and the request names no starting message.
        for (int row = 0; row < c->size(); ++row) {
            if (!c->at(row)->isLocal()) {
                before = c->at(row)->id;
                break;
            }
        }
    }
    // Creates the entry on a room's first request. "before" and the link epoch are noted because
    // _onHistory accepts only a page that matches both.
    HistoryState& state = m_history[*room];
    state.loading = true;
    state.before = before;
    state.linkEpoch = m_linkEpoch;
    // Refusals come as the link's next "error", in order with the other commands awaiting one.
    _await(historyAwaitKey(*room));
    ws().requestHistory(room->type(), room->id, before, kHistoryPage);
    Q_EMIT historyChanged(type, id);
    _notify();
    return true;
}

void AppState::_onHistory(const HistoryPagePtr& page)
{
    if (!page)
        return;
    const std::optional<RoomKey> room = RoomKey::fromType(page->roomType, page->roomId);
    const auto it = room ? m_history.find(*room) : m_history.end();
    // Only the answer to the request under way counts: one for a room since replaced by a hello,
    // or for another page, is dropped.
    if (it == m_history.end() || !it->loading || it->before != page->before || it->linkEpoch != m_linkEpoch) {
        qCDebug(lcState, "dropped a stale page of older messages");
        return;
    }
    // The request is answered: left in the queue, its key would be taken for the oldest waiting
    // command and absorb a later, unrelated error.
    m_awaiting.removeOne(historyAwaitKey(*room));
    it->loading = false;
    it->before.reset();
    it->exhausted = !page->more;

    QList<ChatMessagePtr> older;
    older.reserve(page->messages.size());
    for (const ChatMessagePtr& m : page->messages) {
        if (!m || m->isLocal())
            continue;
        m->isMine = m->from == m_myId;
        older.append(m);
    }
    int added = 0;
    unsigned areas = kNone;
    if (room->isHall()) {
        added = m_globalMessages->prepend(older);
        // _onIncoming trims the hall to 500 plus this count: after 50 older messages the limit is
        // 550, so the next arrival does not cut the page off again.
        m_hallExtra += added;
    } else {
        ConversationPtr list = _conversationFor(*room);
        // An empty page creates no conversation, which would also emit conversationCreated for a
        // room with nothing in it.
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
    // Sent even when nothing was added, since the loading and exhausted states have changed.
    _historyChanged(*room);
    _notify(areas);
}

void AppState::_resetHistory()
{
    // The keys are copied first, so that the signals go out after the clearing and their receivers
    // already read the reset state.
    const QList<RoomKey> rooms = m_history.keys();
    m_history.clear();
    m_hallExtra = 0;
    for (const RoomKey& room : rooms)
        _historyChanged(room);
}

// Unlike _resetHistory this keeps "exhausted" and the hall's extra room. A page that still comes
// in late finds "loading" false and is dropped.
void AppState::_dropHistoryRequests()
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

unsigned AppState::_onRefused(const QString& key, const QString& text, bool& shown)
{
    shown = false;
    if (key.startsWith(kHistoryAwait)) {
        // The key is not parsed back into a room; each entry's key is rebuilt and compared
        // instead.
        for (auto it = m_history.begin(); it != m_history.end(); ++it) {
            if (historyAwaitKey(it.key()) != key)
                continue;
            // "exhausted" stays as it was, so the same page can be asked for again.
            it->loading = false;
            it->before.reset();
            _historyChanged(it.key());
            break;
        }
        return kNone;  // the toast tells
    }
    return m_groupsArea.onRefused(key, text, shown);
}
