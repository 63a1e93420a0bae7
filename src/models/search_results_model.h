#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class SearchResultsModel : public NotifiedListModel {
    Q_OBJECT
public:
    // `joined`: the user's own groups hold the result; its member count is then the stored group's,
    // which follows joins and removals, rather than the one the search returned. `applied`: not
    // joined, and the server confirmed an application to it that the owner has not answered.
    enum Role {
        GroupIdRole = Qt::UserRole + 1,
        NameRole,
        OwnerNameRole,
        MemberCountRole,
        SubtitleRole,
        JoinedRole,
        AppliedRole
    };
    Q_ENUM(Role)
    explicit SearchResultsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // The user's stored group with this id, or null.
    ChatGroupPtr joinedGroup(const QString& id) const;
    AppState* m_state;
};
