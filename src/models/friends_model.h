/*
 * Declares the list model of friends, which holds no copy of them and answers from the state.
 */
#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class FriendsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role { UserIdRole = Qt::UserRole + 1, UsernameRole, AvatarRole, UserRoleRole, OnlineRole, IsBotRole };
    Q_ENUM(Role)
    explicit FriendsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Not owned; read for as long as the model lives.
    AppState* m_state;
};
