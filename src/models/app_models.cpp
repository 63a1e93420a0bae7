/*
 * Builds the six list models over one AppState; each is a child of this object, so Qt deletes them
 * along with it.
 */
#include "app_models.h"

#include "app_state.h"

AppModels::AppModels(AppState& state, QObject* parent) :
    QObject(parent),
    m_sessions(new SessionListModel(&state, this)),
    m_friends(new FriendsModel(&state, this)),
    m_friendRequests(new FriendRequestsModel(&state, this)),
    m_groups(new GroupsModel(&state, this)),
    m_searchResults(new SearchResultsModel(&state, this)),
    m_moments(new MomentsModel(&state, this))
{ }

AppModels::~AppModels() = default;
