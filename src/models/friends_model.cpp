/*
 * Shows the store's friends, one row each, read from the store at every call. List changes come
 * through the notifier, while going online or offline comes as a set of user ids that is turned
 * into rows.
 */
#include "friends_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

FriendsModel::FriendsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->friends().notifier());
    // Only the rows whose friend went online or offline.
    connect(m_state, &AppState::presenceFlipped, this,
            [this](const QSet<QString>& ids) { emitRowsChanged(rowsOfUsers(m_state->friends(), ids), {OnlineRole}); });
}

int FriendsModel::count() const
{
    return m_state->friends().size();
}

QVariant FriendsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const UserPtr& u = m_state->friends().at(index.row());
    switch (role) {
    case UserIdRole:
        return u->id;
    case Qt::DisplayRole:
    case UsernameRole:
        return u->username;
    case AvatarRole:
        // The avatar is optional; a missing one becomes an empty string.
        return orEmpty(u->avatar);
    case UserRoleRole:
        return orEmpty(u->role);
    case OnlineRole:
        // Presence comes from the state by id, not from the user record, hence the separate
        // presenceFlipped connection.
        return m_state->isOnline(u->id);
    case IsBotRole:
        return u->isBot();
    default:
        return {};
    }
}

QHash<int, QByteArray> FriendsModel::roleNames() const
{
    return {{UserIdRole, "userId"}, {UsernameRole, "username"}, {AvatarRole, "avatar"},
            {UserRoleRole, "role"}, {OnlineRole, "online"},     {IsBotRole, "isBot"}};
}
