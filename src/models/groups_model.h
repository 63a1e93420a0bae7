/*
 * Declares the list model of groups, which keeps no rows of its own and reads them from the state.
 */
#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class GroupsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        // Starts past Qt::UserRole to stay clear of Qt's own roles.
        GroupIdRole = Qt::UserRole + 1,
        NameRole,
        OwnerRole,
        AvatarRole,
        MembersRole,
        MemberNamesRole,
        MemberAvatarsRole,
        MemberCountRole,
        IsOwnerRole,
        SubtitleRole,
    };
    Q_ENUM(Role)
    explicit GroupsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Not owned; must outlive the model.
    AppState* m_state;
};
