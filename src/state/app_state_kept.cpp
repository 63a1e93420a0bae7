// AppState: what is kept across runs. The login's token in the system keyring, the last account in
// the settings, and a cache per account and server that shows the chats at once on the next start
// and lets the link resume instead of taking the whole snapshot again.

#include "app_state.h"
#include "logging.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The cache's value holding the friend requests this user sent and nobody answered yet.
const QString kSentRequestsKey = QStringLiteral("sentRequests");

}  // namespace

TokenKeyring& AppState::keyring()
{
    if (!m_keyring)
        m_keyring = std::make_unique<TokenKeyring>();
    return *m_keyring;
}

QString AppState::quitQuestion() const
{
    const int n = unsentCount();
    return n > 0 ? QStringLiteral("有 %1 条消息尚未发出，退出后将在下次启动时发送").arg(n) : QString();
}

void AppState::rememberGeometry(const QRect& geometry)
{
    if (!m_cache || !geometry.isValid())
        return;
    m_cache->setGeometry(QStringLiteral("%1,%2,%3,%4")
                             .arg(geometry.x())
                             .arg(geometry.y())
                             .arg(geometry.width())
                             .arg(geometry.height())
                             .toLatin1());
}

void AppState::_openCache(const QString& userId)
{
    m_conversations.setCache(nullptr);
    m_cache = std::make_unique<LocalCache>(LocalCache::pathFor(baseUrl(), userId));
    m_cacheLoading = true;
    const quint64 epoch = m_session.sessionEpoch();
    m_cache->load([this, epoch, cache = m_cache.get()](CachedState cached) {
        // A load for a session ended since, or for a cache replaced since, is nobody's any more.
        if (epoch != m_session.sessionEpoch() || cache != m_cache.get())
            return;
        _applyCached(cached);
    });
}

void AppState::_applyCached(const CachedState& cached)
{
    m_cacheLoading = false;
    m_conversations.setCache(m_cache.get());
    if (cached.wasReset)
        qCInfo(lcState, "the local cache was rebuilt: the chats come from the server");
    unsigned areas = kAccount;
    if (const QList<QByteArray> g = cached.geometry.split(','); g.size() == 4) {
        const QRect rect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt());
        if (rect.isValid() && rect != m_savedGeometry) {
            m_savedGeometry = rect;
            Q_EMIT savedGeometryChanged();
        }
    }
    // Drafts are this device's own: no hello knows them.
    m_conversations.restoreDrafts(cached.drafts);
    // Only what no hello has given yet: a hello is newer than anything on disk.
    if (!helloEverReceived()) {
        areas |= m_conversations.restore(cached);
        HelloMessage lists;
        lists.groups = cached.groups;
        lists.groupApplyRequests = cached.groupRequests;
        areas |= m_groupsArea.applyHello(lists);
        areas |= m_social.replaceFriends(cached.friends);
        areas |= m_social.replaceFriendRequests(cached.friendRequests);
        areas |= _updateStrangers();
        const QStringList features = cached.values.value(QStringLiteral("features")).split(u' ', Qt::SkipEmptyParts);
        m_conversations.setResumeAllowed(features.contains(QStringLiteral("resume")));
        if (cached.openRoom && !hasCurrentRoom()) {
            _notify(areas);
            openRoom(*cached.openRoom);
            areas = kNone;
        }
    }
    // No hello lists them: kept from before whatever the link has said since.
    const QJsonArray sent = QJsonDocument::fromJson(cached.values.value(kSentRequestsKey).toUtf8()).array();
    QStringList names;
    for (const QJsonValue& v : sent)
        names.append(v.toString());
    areas |= m_social.restoreSentRequests(names);
    _notify(areas);
    if (std::exchange(m_connectWanted, false))
        connectIfNeeded();
}

void AppState::sessionStarted()
{
    m_endedLogin.reset();
    if (!m_remembering)
        return;
    const UserPtr& u = user();
    const std::optional<QString>& t = token();
    if (!u || u->id.isEmpty() || !t)
        return;
    m_session.adoptIdentity(*u);
    m_keyringNotice.clear();
    TokenKeyring::setLastAccount(baseUrl(), u->id, u->username);
    [](AppState* self, QString url, QString id, QString token) -> QCoro::Task<void> {
        const TokenKeyring::Result r = co_await self->keyring().write(url, id, token);
        if (r.outcome == TokenKeyring::Outcome::Unavailable) {
            self->m_keyringNotice = TokenKeyring::kUnavailableNotice.toString();
            self->_notify(kAccount);
        }
    }(this, baseUrl(), u->id, *t);
    _openCache(u->id);
}

void AppState::restoreSession()
{
    if (!m_remembering || loggedIn() || m_restoring)
        return;
    const std::optional<TokenKeyring::LastAccount> last = TokenKeyring::lastAccount();
    if (!last || last->userId.isEmpty() || !setServerBaseUrl(last->baseUrl)) {
        // Nothing kept: the login form still says at once whether the next login can be kept.
        [](AppState* self) -> QCoro::Task<void> {
            const TokenKeyring::Result r = co_await self->keyring().read(self->baseUrl(), QStringLiteral("-"));
            if (r.outcome == TokenKeyring::Outcome::Unavailable && !self->loggedIn()) {
                self->m_keyringNotice = TokenKeyring::kUnavailableNotice.toString();
                self->_notify(kAccount);
            }
        }(this);
        return;
    }
    m_restoring = true;
    auto known = std::make_shared<User>();
    known->id = last->userId;
    known->username = last->username;
    m_session.adoptIdentity(*known);
    m_session.setUser(known);
    _openCache(last->userId);
    _notify(kAccount);
    [](AppState* self, TokenKeyring::LastAccount account, UserPtr known) -> QCoro::Task<void> {
        const TokenKeyring::Result r = co_await self->keyring().read(account.baseUrl, account.userId);
        self->m_restoring = false;
        if (r.outcome == TokenKeyring::Outcome::Found && !r.token.isEmpty()) {
            qCDebug(lcState, "session restored from the keyring");
            self->m_session.restore(r.token, known);
            self->_notify(kAccount);
            // The home screen, shown from the cache meanwhile, asked for the link already.
            if (std::exchange(self->m_connectWanted, false))
                self->connectIfNeeded();
            co_return;
        }
        if (r.outcome == TokenKeyring::Outcome::Unavailable)
            self->m_keyringNotice = TokenKeyring::kUnavailableNotice.toString();
        qCDebug(lcState, "no login kept: the login screen");
        self->m_conversations.setCache(nullptr);
        self->m_cache.reset();
        self->m_cacheLoading = false;
        self->_notify(self->_endSession());
    }(this, *last, known);
}

void AppState::_forgetLogin(bool keepLocalCopy)
{
    m_conversations.setCache(nullptr);
    m_connectWanted = false;
    m_cacheLoading = false;
    if (!m_remembering)
        return;
    const UserPtr& u = user();
    if (u && !u->id.isEmpty())
        [](AppState* self, QString url, QString id) -> QCoro::Task<void> {
            co_await self->keyring().remove(url, id);
        }(this, baseUrl(), u->id);
    TokenKeyring::clearLastAccount();
    if (m_cache && !keepLocalCopy) {
        qCDebug(lcState, "the local copy is deleted");
        m_cache->remove();
    }
    m_cache.reset();
}

void AppState::_cacheAreas(unsigned areas)
{
    if (!m_cache || m_cacheLoading)
        return;
    if (areas & kSocial) {
        m_cache->setFriends(friends().items());
        m_cache->setFriendRequests(friendRequests().items());
        m_cache->setGroups(groups().items());
        m_cache->setGroupRequests(groupRequests().items());
        m_cache->setValue(
            kSentRequestsKey,
            QString::fromUtf8(
                QJsonDocument(QJsonArray::fromStringList(sentRequests())).toJson(QJsonDocument::Compact)));
    }
    if (areas & kNavigation)
        m_cache->setOpenRoom(m_currentRoom);
}
