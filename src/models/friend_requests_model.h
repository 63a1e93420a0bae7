/*
 * Declares a list model of friend requests that keeps no rows itself and reads them from the
 * state.
 */
#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class FriendRequestsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role { RequestIdRole = Qt::UserRole + 1, FromNameRole };
    Q_ENUM(Role)
    explicit FriendRequestsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Not owned; must outlive the model.
    AppState* m_state;
};
