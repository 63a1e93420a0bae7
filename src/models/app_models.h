#pragma once
// The long-lived list models of the screens, over one AppState. The store knows nothing of them;
// whoever owns the store creates one AppModels next to it and lets it go first (the models read
// the store's lists until they are destroyed).

#include "list_models.h"

#include <QObject>

class AppState;

class AppModels : public QObject {
    Q_OBJECT
    // See list_models.h for the roles of each.
    Q_PROPERTY(SessionListModel* sessions READ sessions CONSTANT)
    Q_PROPERTY(FriendsModel* friends READ friends CONSTANT)
    Q_PROPERTY(FriendRequestsModel* friendRequests READ friendRequests CONSTANT)
    Q_PROPERTY(GroupsModel* groups READ groups CONSTANT)
    Q_PROPERTY(SearchResultsModel* searchResults READ searchResults CONSTANT)
    Q_PROPERTY(MomentsModel* moments READ moments CONSTANT)

public:
    explicit AppModels(AppState& state, QObject* parent = nullptr);
    ~AppModels() override;

    SessionListModel* sessions() const { return m_sessions; }
    FriendsModel* friends() const { return m_friends; }
    FriendRequestsModel* friendRequests() const { return m_friendRequests; }
    GroupsModel* groups() const { return m_groups; }
    SearchResultsModel* searchResults() const { return m_searchResults; }
    MomentsModel* moments() const { return m_moments; }

private:
    SessionListModel* m_sessions;
    FriendsModel* m_friends;
    FriendRequestsModel* m_friendRequests;
    GroupsModel* m_groups;
    SearchResultsModel* m_searchResults;
    MomentsModel* m_moments;
};
