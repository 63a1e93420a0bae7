#pragma once
// The tests' way into AppState's private session fields, for states a test cannot reach through a
// server fixture cheaply (a signed-in session without a login round trip, the link flag without a
// link). Everything else goes through AppState's own operations and the real event dispatcher.

#include "app_state.h"

class AppStateTestAccess {
public:
    // Stores a token, a user record and the administrator flag as a successful login leaves them;
    // with `notify`, ends like one (account signal, then `changed()`).
    static void signIn(AppState& state, const QString& token, UserPtr user, bool isAdmin = false, bool notify = false)
    {
        state.m_session.m_token = token;
        state.m_session.m_user = std::move(user);
        state.m_session.m_isAdmin = isAdmin;
        if (notify)
            state._notify(AppState::kAccount);
    }

    // Sets the link flag as a hello (up) or the end of the link (down) does, and notifies.
    static void setLinkUp(AppState& state, bool up)
    {
        state.m_session.m_helloReceived = up;
        if (up)
            state.m_session.m_helloEverReceived = true;
        state._notify(AppState::kLink);
    }

    // Clears the session as a logout does, without the server, and notifies.
    static void signOut(AppState& state) { state._notify(state._endSession()); }

    // Marks a request for a room's older messages as under way on the current link, as loadOlder
    // does, without a link (benchmarks feed the page through the dispatcher).
    static void expectHistory(AppState& state, const QString& type, const QString& id,
                              const std::optional<QString>& before)
    {
        ConversationsArea::HistoryState& h = state.m_conversations.m_history[*RoomKey::fromType(type, id)];
        h.loading = true;
        h.before = before;
        h.linkEpoch = state.m_session.m_linkEpoch;
    }

    static bool restClientCreated(const AppState& state) { return state.m_api != nullptr; }

    // Opens and shows the signed-in user's cache as a start from the keyring does, without one.
    static void openCache(AppState& state) { state._openCache(state.userId()); }
    static bool cacheLoading(const AppState& state) { return state.m_cacheLoading; }
    // The cache is open and what it held is shown.
    static bool cacheShown(const AppState& state) { return state.m_cache && !state.m_cacheLoading; }

    // Points the REST client and the real-time link at other servers (local fixtures); before the
    // link is used.
    static void useServers(AppState& state, const QString& restBaseUrl, const QString& linkBaseUrl)
    {
        state.m_api = std::make_unique<ApiService>(std::make_shared<ServerConfig>(restBaseUrl));
        if (state.m_ws)
            state.m_ws->disconnect();
        state.m_ws = std::make_unique<WsService>(std::make_shared<ServerConfig>(linkBaseUrl), state.m_timing);
        state._setupCallbacks();
    }
};
