/*
 * Forwards a store list's change signals to the matching begin/end calls of a Qt model, shifted by
 * an offset for rows the model shows ahead of that list. Each "about to" signal opens a change
 * that its partner closes, so the notifier must send them in pairs around the actual change.
 */
#include "notified_list_model.h"

int NotifiedListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

void NotifiedListModel::follow(ListNotifier* notifier, std::function<int()> rowOffset)
{
    if (!notifier)
        return;
    // An empty std::function would throw when called, so a zero offset takes its place.
    followMore(
        notifier, rowOffset ? std::move(rowOffset) : [] { return 0; });
}

// The offset is asked for at each signal, not once here, so it may vary over time.
void NotifiedListModel::followMore(ListNotifier* notifier, std::function<int()> off)
{
    connect(notifier, &ListNotifier::aboutToInsert, this,
            [this, off](int first, int last) { beginInsertRows({}, first + off(), last + off()); });
    connect(notifier, &ListNotifier::inserted, this, [this] { endInsertRows(); });
    connect(notifier, &ListNotifier::aboutToRemove, this,
            [this, off](int first, int last) { beginRemoveRows({}, first + off(), last + off()); });
    connect(notifier, &ListNotifier::removed, this, [this] { endRemoveRows(); });
    connect(notifier, &ListNotifier::aboutToMove, this, [this, off](int from, int to) {
        // Qt names the row the moved one goes before, counted before the move.
        const int before = to > from ? to + 1 : to;
        // With offset 1, a move from 1 to 3 gives before = 4 and the call (2, 2, 5).
        beginMoveRows({}, from + off(), from + off(), {}, before + off());
    });
    connect(notifier, &ListNotifier::moved, this, [this] { endMoveRows(); });
    connect(notifier, &ListNotifier::rowsChanged, this,
            [this, off](int first, int last) { Q_EMIT dataChanged(index(first + off()), index(last + off())); });
    connect(notifier, &ListNotifier::aboutToReset, this, [this] { beginResetModel(); });
    connect(notifier, &ListNotifier::reset, this, [this] { endResetModel(); });
}

void NotifiedListModel::unfollow(ListNotifier* notifier)
{
    // Cuts every connection from this notifier to this model, including those made outside
    // followMore().
    if (notifier)
        disconnect(notifier, nullptr, this, nullptr);
}

void NotifiedListModel::emitRowsChanged(const QList<int>& rows, const QList<int>& roles)
{
    // One dataChanged per run of neighbouring rows.
    for (qsizetype i = 0; i < rows.size();) {
        // Rows 2, 3, 4, 7 give two signals, 2 to 4 and 7 to 7; an empty list gives none.
        qsizetype j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1)
            ++j;
        Q_EMIT dataChanged(index(rows.at(i)), index(rows.at(j)), roles);
        i = j + 1;
    }
}
