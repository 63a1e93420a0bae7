/*
 * Shows the store's friend requests row for row: count() and data() read the store's list
 * directly, and its notifier announces the changes.
 */
#include "friend_requests_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

FriendRequestsModel::FriendRequestsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // No offset is passed, so list positions and model rows match.
    follow(m_state->friendRequests().notifier());
}

int FriendRequestsModel::count() const
{
    return m_state->friendRequests().size();
}

QVariant FriendRequestsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The index check bounds the row by count(), so at() stays inside the list.
    const FriendRequestPtr& r = m_state->friendRequests().at(index.row());
    switch (role) {
    case RequestIdRole:
        return r->id;
    case Qt::DisplayRole:
    case FromNameRole:
        return r->fromName;
    default:
        return {};
    }
}

QHash<int, QByteArray> FriendRequestsModel::roleNames() const
{
    return {{RequestIdRole, "requestId"}, {FromNameRole, "fromName"}};
}
