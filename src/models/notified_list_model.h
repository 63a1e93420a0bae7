#pragma once
// The base of every list model here: applies a ListNotifier's signals to the model as begin/end
// pairs. The roles of each model are listed in list_models.h.

#include "app_state.h"
#include "observable_list.h"

#include <QAbstractListModel>
#include <functional>
#include <optional>

// Applies a ListNotifier's signals to this model as begin/end pairs. Subclasses give the row count
// and the data.
class NotifiedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;

protected:
    virtual int count() const = 0;
    // Follows `notifier` (nullptr: none). `rowOffset` shifts its rows (the session list shows
    // friends after the hall row, for example).
    void follow(ListNotifier* notifier, std::function<int()> rowOffset = {});
    void followMore(ListNotifier* notifier, std::function<int()> rowOffset);
    void unfollow(ListNotifier* notifier);
    // dataChanged for `rows` (ascending), one signal per run of neighbouring rows.
    void emitRowsChanged(const QList<int>& rows, const QList<int>& roles);
};

namespace listmodel {
inline QString orEmpty(const std::optional<QString>& s)
{
    return s.value_or(QString());
}

// The rows of `friends` whose user id is in `ids`, in order.
inline QList<int> rowsOfUsers(const ObservableList<UserPtr>& friends, const QSet<QString>& ids)
{
    QList<int> rows;
    if (ids.isEmpty())
        return rows;
    for (int i = 0; i < friends.size(); ++i)
        if (friends.at(i) && ids.contains(friends.at(i)->id))
            rows.append(i);
    return rows;
}
}  // namespace listmodel
