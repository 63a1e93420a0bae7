// AppState: the real-time session — event wiring, the hello snapshot, link loss, bans and kicks,
// logout.

#include "app_state.h"
#include "logging.h"
#include "same_record.h"

#include <utility>


void AppState::_setupCallbacks()
{
    WsService& w = ws();
    w.onHello = [this](HelloMessagePtr hello) { _handleHello(hello); };
    w.onError = [this](QString text, std::optional<QString> clientId) { _onError(text, clientId); };
    w.onBanned = [this](QString text) { _onBannedOrKicked(text); };
    w.onKicked = [this](QString text) { _onBannedOrKicked(text); };
    w.onSystem = [this](QString text) { showToast(text); };
    // A new friend is no stranger any more.
    w.onFriendUpdate = [this](QList<UserPtr> users) { _notify(m_social.replaceFriends(users) | _updateStrangers()); };
    w.onMaxOnline = [this](qint64) { _notify(); };  // the count is not kept
    w.onDisconnected = [this] { _onDisconnected(); };
    w.onLoginEnded = [this](QString text) { _onLoginEnded(text); };
    m_social.wire(w);
    m_groupsArea.wire(w);
    m_conversations.wire(w);
    m_momentsArea.wire(w);
    m_admin.wire(w);
    _setupNoticeCallbacks();
}

void AppState::connectIfNeeded()
{
    // A cache still loading goes first (the hello resumes from what it holds), and a kept login
    // still being read from the keyring has no token yet.
    if (m_cacheLoading || m_restoring) {
        m_connectWanted = true;
        return;
    }
    if (loggedIn() && !ws().isOpeningOrOpen())
        ws().connect(*token());
}

void AppState::_handleHello(const HelloMessagePtr& hello)
{
    if (!hello)
        return;
    // Reconnect notice, own identity, role, administrator flag, extensions.
    bool reconnected = false;
    bool myIdChanged = false;
    unsigned areas = m_session.applyHello(*hello, reconnected, myIdChanged);
    if (reconnected)
        showToast(QStringLiteral("已重新连接"));
    m_conversations.setResumeAllowed(hasFeature(QStringLiteral("resume")));
    if (m_cache)
        m_cache->setValue(QStringLiteral("features"), m_session.features().join(u' '));

    // The conversations: the hall replaced in place, direct and group conversations when the
    // snapshot carries them.
    areas |= m_conversations.applyHello(*hello, myIdChanged);

    // Groups, friends, friend requests, join applications; by id, so a reconnection changes
    // only the rows that differ (and lists that stay the same are no change).
    areas |= m_groupsArea.applyHello(*hello);
    // A group left, lost or dissolved while the link was down closes like one removed live.
    if (const std::optional<RoomKey> open = _currentKey();
        open && open->isGroup() && m_groupsArea.groupIndex(open->id) < 0)
        areas |= _closeGroupRoom(m_currentRoom->id);
    areas |= m_social.replaceFriends(hello->friends.value_or(QList<UserPtr>()));
    // The friend requests to this user still unanswered (the protocol's "pendingRequests").
    areas |= m_social.replaceFriendRequests(hello->pendingRequests.value_or(QList<FriendRequestPtr>()));

    // Moments.
    areas |= m_momentsArea.replace(hello->moments.value_or(QList<MomentPtr>()));

    // Announcement (an empty one keeps the old text) and hall name.
    areas |= m_admin.applyHello(*hello);

    qCDebug(lcState, "snapshot applied%s: %lld hall messages, %lld groups, %lld friends, %lld moments",
            reconnected ? " after a reconnect" : "", qlonglong(globalMessages().size()), qlonglong(groups().size()),
            qlonglong(friends().size()), qlonglong(moments().size()));

    // What the user typed and the server has not echoed goes out now, in typed order.
    areas |= m_conversations.afterHello(*hello);

    _notify(areas);
}

void AppState::_onDisconnected()
{
    const bool wasConnected = m_session.linkDropped();
    // Answers of the old link never come; the lists come back with the next hello.
    m_awaiting.clear();
    m_conversations.linkDropped();
    // Who is online is unknown while the link is down: nobody is shown online until the next
    // hello or presence event.
    const unsigned areas = (wasConnected ? kLink : kNone) | m_social.forgetPresence();
    _notify(areas);
    // One toast per loss, not one per failed retry.
    if (loggedIn() && wasConnected)
        showToast(QStringLiteral("连接断开，正在后台自动重连…"));
}

unsigned AppState::_endSession()
{
    m_awaiting.clear();
    // The cache is this account's: closed (kept on disk) before its lists are cleared.
    m_conversations.setCache(nullptr);
    m_cache.reset();
    m_cacheLoading = false;
    m_connectWanted = false;
    unsigned areas = m_session.end();
    areas |= m_conversations.clear();
    areas |= m_groupsArea.clear();
    // Nothing of this user may show to the next one: the unanswered friend requests and who was
    // online go too.
    areas |= m_social.clear();
    areas |= m_momentsArea.clear();
    if (_setCurrentRoom(std::nullopt))
        areas |= kNavigation;
    return areas;
}

QCoro::Task<void> AppState::logout(bool keepLocalCopy)
{
    const std::optional<QString> token = m_session.token();
    _forgetLogin(keepLocalCopy);
    ws().disconnect();
    if (token) {
        try {
            co_await api().logout(*token);
        } catch (...) {
            // Logging out locally never depends on the server.
        }
    }
    qCDebug(lcState, "session ended: logout");
    _notify(_endSession());
}

void AppState::_onLoginEnded(const QString& text)
{
    // Reconnecting with the same token cannot help: back to the login screen, as a ban does.
    qCDebug(lcState, "login ended by the server");
    _onBannedOrKicked(text);
}

void AppState::_onBannedOrKicked(const QString& text)
{
    // The login form that follows says it too, for as long as it shows.
    m_endedLogin = EndedLogin{text, userName()};
    showToast(text);
    // The server has ended this login: close the link for good (no reconnection with the old token)
    // and drop the session's lists, as logout does, without asking the server again.
    ws().disconnect();
    _forgetLogin(true);
    qCDebug(lcState, "session ended by the server");
    _notify(_endSession());
}
