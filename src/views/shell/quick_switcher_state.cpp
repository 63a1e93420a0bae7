/*
 * Filters the session list into a ranked result list and opens rooms through the store. A change
 * of query, of session list or of its rows leads to refresh(), which rebuilds the matches, hands
 * them to the keyed model and then puts the chosen index right. Opening a result reads that model,
 * while the neighbour and unread moves read the session list directly and ignore the query. The
 * open room itself is asked of the store each time, not remembered here.
 */
#include "quick_switcher_state.h"

#include "app_state.h"
#include "keyed_rows_model.h"
#include "session_list_model.h"

#include <QVariantMap>

namespace {
QVariant sessionData(const SessionListModel& m, int row, SessionListModel::Role role)
{
    return m.data(m.index(row), role);
}
}  // namespace

QuickSwitcherState::QuickSwitcherState(QObject* parent) :
    StoreViewState(parent),
    m_results(new KeyedRowsModel("key", {"key", "kind", "roomId", "title", "avatar", "unread", "muted"}, this))
{
    // Forwards only changes in the number of results; reordered or edited rows reach views through
    // the model's own signals.
    connect(m_results, &KeyedRowsModel::countChanged, this, &QuickSwitcherState::resultsChanged);
}

QuickSwitcherState::~QuickSwitcherState() = default;

QAbstractListModel* QuickSwitcherState::results() const
{
    return m_results;
}

int QuickSwitcherState::resultCount() const
{
    return m_results->count();
}

void QuickSwitcherState::setSessions(SessionListModel* sessions)
{
    if (m_sessions == sessions)
        return;
    if (m_sessions)
        disconnect(m_sessions, nullptr, this, nullptr);
    m_sessions = sessions;
    if (m_sessions) {
        // While shown, the results follow the list: a message that moves a room, a rename, a count.
        const auto follow = [this] {
            // While hidden, list changes cost nothing; setActive(true) refreshes to catch up.
            if (m_active)
                refresh();
        };
        connect(m_sessions, &QAbstractItemModel::rowsInserted, this, follow);
        connect(m_sessions, &QAbstractItemModel::rowsRemoved, this, follow);
        connect(m_sessions, &QAbstractItemModel::rowsMoved, this, follow);
        connect(m_sessions, &QAbstractItemModel::modelReset, this, follow);
        connect(m_sessions, &QAbstractItemModel::dataChanged, this, follow);
    }
    // Runs even while hidden. With no session list it finds zero rows and so empties the results.
    refresh();
    Q_EMIT sessionsChanged();
}

void QuickSwitcherState::setQuery(const QString& query)
{
    if (m_query == query)
        return;
    m_query = query;
    // Must precede the choice below, because setCurrentIndex() checks the index against the new
    // result count.
    refresh();
    // A new text chooses its best match.
    setCurrentIndex(resultCount() > 0 ? 0 : -1);
    Q_EMIT queryChanged();
}

void QuickSwitcherState::setCurrentIndex(int index)
{
    // Out of range falls back to the first result, not the nearest: index 7 of 5 becomes 0. An
    // explicit -1 is kept even when there are results.
    if (index < -1 || index >= resultCount())
        index = resultCount() > 0 ? 0 : -1;
    if (index == m_current)
        return;
    m_current = index;
    Q_EMIT currentIndexChanged();
}

void QuickSwitcherState::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    if (m_active)
        refresh();
    Q_EMIT activeChanged();
}

void QuickSwitcherState::start()
{
    setQuery(QString());
    // setQuery() returns early if the query was already empty, so the list is brought up to date
    // here as well.
    refresh();
    // refresh() holds on to the earlier choice, so the first result has to be chosen explicitly.
    setCurrentIndex(resultCount() > 0 ? 0 : -1);
}

void QuickSwitcherState::refresh()
{
    // The key is taken before apply() changes the rows, since the index alone may mean another
    // room afterwards.
    const QString chosen = m_current >= 0 && m_current < resultCount()
        ? m_results->rows().at(m_current).value(QStringLiteral("key")).toString()
        : QString();
    QList<QVariantMap> starting;
    QList<QVariantMap> containing;
    const QString needle = m_query.trimmed();
    const int rows = m_sessions ? m_sessions->rowCount() : 0;
    for (int r = 0; r < rows; ++r) {
        const QString title = sessionData(*m_sessions, r, SessionListModel::TitleRole).toString();
        // A blank query is a prefix of every titled room, so those all land in `starting` and keep
        // the session list's order.
        const bool starts = title.startsWith(needle, Qt::CaseInsensitive);
        if (!starts && !title.contains(needle, Qt::CaseInsensitive))
            continue;
        const QString kind = sessionData(*m_sessions, r, SessionListModel::KindRole).toString();
        const QString roomId = sessionData(*m_sessions, r, SessionListModel::RoomIdRole).toString();
        // When no RoomKey can be made from the kind and id, the row is still given a key built
        // from the same two values.
        const std::optional<RoomKey> key = RoomKey::fromType(kind, roomId);
        (starts ? starting : containing)
            .append({
                {QStringLiteral("key"), key ? key->toString() : kind + QLatin1Char(':') + roomId},
                {QStringLiteral("kind"), kind},
                {QStringLiteral("roomId"), roomId},
                {QStringLiteral("title"), title},
                {QStringLiteral("avatar"), sessionData(*m_sessions, r, SessionListModel::AvatarRole)},
                {QStringLiteral("unread"), sessionData(*m_sessions, r, SessionListModel::UnreadRole)},
                {QStringLiteral("muted"), sessionData(*m_sessions, r, SessionListModel::MutedRole)},
            });
    }
    // Typing "an" with Anna, Susan, Andy listed gives Anna, Andy, Susan. resultsChanged may fire
    // inside this call, before the chosen index is corrected below.
    m_results->apply(starting + containing);
    // The chosen room stays chosen while it is listed.
    int current = -1;
    for (int i = 0; i < resultCount() && !chosen.isEmpty(); ++i)
        if (m_results->rows().at(i).value(QStringLiteral("key")).toString() == chosen)
            current = i;
    // If the chosen room has gone, the choice stays near its old place: index 3 with two results
    // left becomes 1, and -1 becomes 0.
    if (current < 0)
        current = resultCount() > 0 ? std::clamp(m_current, 0, resultCount() - 1) : -1;
    setCurrentIndex(current);
}

void QuickSwitcherState::move(int delta)
{
    if (resultCount() == 0)
        return;
    // Clamped here because setCurrentIndex() would send an index past the end back to 0: Down on
    // the last of 5 stays at 4.
    setCurrentIndex(std::clamp(m_current + delta, 0, resultCount() - 1));
}

bool QuickSwitcherState::openResult(int row)
{
    if (!store() || row < 0 || row >= resultCount())
        return false;
    const QVariantMap& r = m_results->rows().at(row);
    store()->openRoom(r.value(QStringLiteral("kind")).toString(), r.value(QStringLiteral("roomId")).toString(),
                      r.value(QStringLiteral("title")).toString());
    return true;
}

bool QuickSwitcherState::openSessionRow(int row)
{
    if (!store() || !m_sessions || row < 0 || row >= m_sessions->rowCount())
        return false;
    store()->openRoom(sessionData(*m_sessions, row, SessionListModel::KindRole).toString(),
                      sessionData(*m_sessions, row, SessionListModel::RoomIdRole).toString(),
                      sessionData(*m_sessions, row, SessionListModel::TitleRole).toString());
    return true;
}

bool QuickSwitcherState::openAdjacent(int delta)
{
    if (!store() || !m_sessions)
        return false;
    const int current
        = store()->hasCurrentRoom() ? m_sessions->rowOf(store()->currentRoomType(), store()->currentRoomId()) : -1;
    // With no open room, or one not in the list, the first row is taken whatever the delta.
    const int target = current < 0 ? 0 : current + delta;
    if (target == current)
        return false;
    // openSessionRow() refuses -1 and a row past the end, so this move does not go round the list.
    return openSessionRow(target);
}

bool QuickSwitcherState::openNextUnread()
{
    if (!store() || !m_sessions)
        return false;
    const int rows = m_sessions->rowCount();
    const int current
        = store()->hasCurrentRoom() ? m_sessions->rowOf(store()->currentRoomType(), store()->currentRoomId()) : -1;
    for (int step = 1; step <= rows; ++step) {
        // With 4 rows and row 2 open the order is 3, 0, 1. With none open, current is -1 and the
        // steps visit 0 to 3. An empty list never enters the loop, so there is no division by
        // zero.
        const int r = (current + step) % rows;
        // Back at the open room: it is not a target, even with unread messages of its own.
        if (r == current)
            break;
        if (sessionData(*m_sessions, r, SessionListModel::UnreadRole).toInt() > 0
            && !sessionData(*m_sessions, r, SessionListModel::MutedRole).toBool())
            return openSessionRow(r);
    }
    return false;
}
