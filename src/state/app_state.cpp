// AppState: construction, the toast and the account flows over REST.

#include "app_state.h"
#include "logging.h"

#include <QTimer>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <exception>

namespace {

// The default clock: microseconds of wall time since the Unix epoch. It can jump when the system
// time is set.
qint64 systemMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A null config or an empty clock is replaced by a default, so later code can use both without
// checking. Members are initialised in the order the class declares them, not the order written
// here, so m_timing and m_clock have to be declared before m_conversations, which takes them.
AppState::AppState(std::shared_ptr<const ServerConfig> config, WsTiming timing, Clock clock, QObject* parent) :
    QObject(parent),
    m_config(config ? std::move(config) : std::make_shared<const ServerConfig>()),
    m_timing(timing),
    m_clock(clock ? std::move(clock) : Clock(&systemMicros)),
    m_conversations(*this, *this, m_social, m_groupsArea, m_admin, m_timing, m_clock)
{
    // The areas' signals are passed on as they are, so the models need to know only AppState. They
    // do not go through _notify and by themselves emit no changed().
    connect(&m_conversations, &ConversationsArea::conversationsChanged, this, &AppState::conversationsChanged);
    connect(&m_conversations, &ConversationsArea::conversationCreated, this, &AppState::conversationCreated);
    connect(&m_conversations, &ConversationsArea::messagesChanged, this, &AppState::messagesChanged);
    connect(&m_conversations, &ConversationsArea::historyChanged, this, &AppState::historyChanged);
    connect(&m_conversations, &ConversationsArea::roomUnreadChanged, this, &AppState::roomUnreadChanged);
    connect(&m_conversations, &ConversationsArea::roomPinnedChanged, this, &AppState::roomPinnedChanged);
    connect(&m_conversations, &ConversationsArea::draftChanged, this, &AppState::draftChanged);
    connect(&m_conversations, &ConversationsArea::desktopNotice, this, &AppState::desktopNotice);
    connect(&m_admin, &Administration::hallNameChanged, this, &AppState::hallNameChanged);
    connect(&m_social, &SocialArea::presenceFlipped, this, &AppState::presenceFlipped);
    connect(&m_social, &SocialArea::presenceChanged, this, &AppState::presenceChanged);
    connect(&m_social, &SocialArea::friendRequestSent, this, &AppState::friendRequestSent);
    connect(&m_groupsArea, &GroupsArea::sentApplicationsChanged, this, &AppState::sentApplicationsChanged);
    _setupCallbacks();
}

AppState::~AppState()
{
    // What arrived in this last turn still goes to the cache, which then finishes its writes.
    m_conversations.setCache(nullptr);
    // The link's callbacks and the REST replies that operations wait for reach into the lists:
    // end both while every field is still alive.
    if (m_ws) {
        m_ws->disconnect();
        m_ws.reset();
    }
    m_api.reset();
}

ApiService& AppState::api()
{
    // Created on first use with the config of that moment; setServerBaseUrl hands a later one to
    // an existing service. ws() works the same way, which is why the destructor has to allow for a
    // link that was never made.
    if (!m_api)
        m_api = std::make_unique<ApiService>(m_config);
    return *m_api;
}

WsService& AppState::ws()
{
    if (!m_ws)
        m_ws = std::make_unique<WsService>(m_config, m_timing);
    return *m_ws;
}

bool AppState::setServerBaseUrl(const QString& baseUrl)
{
    // The address is fixed while someone is logged in. Asking for the address already in use
    // succeeds without a signal.
    if (loggedIn())
        return false;
    if (baseUrl == m_config->baseUrl())
        return true;
    // The config is shared and const, so a new object replaces it rather than an edit: whoever
    // still holds the old pointer keeps a consistent one. Services not yet created will pick up
    // m_config when they are.
    m_config = std::make_shared<const ServerConfig>(baseUrl);
    if (m_api)
        m_api->setConfig(m_config);
    if (m_ws)
        m_ws->setConfig(m_config);
    _notify(kServer);
    return true;
}

void AppState::setUser(UserPtr user)
{
    _notify(m_session.setUser(std::move(user)));
}

// Turns a set of area bits into signals. Operations return their bits so that several can be
// joined and reported in one call: kToast | kUnread emits toastChanged, unreadChanged and changed.
// The cache is told first, before any listener runs, and changed() follows even when no bit is
// set.
void AppState::_notify(unsigned areas)
{
    _cacheAreas(areas);
    if (areas & kAccount)
        Q_EMIT accountChanged();
    if (areas & kLink)
        Q_EMIT linkChanged();
    if (areas & kToast)
        Q_EMIT toastChanged();
    if (areas & kNavigation)
        Q_EMIT navigationChanged();
    if (areas & kSocial)
        Q_EMIT socialChanged();
    if (areas & kHall)
        Q_EMIT hallChanged();
    if (areas & kMoments)
        Q_EMIT momentsChanged();
    if (areas & kServer)
        Q_EMIT serverChanged();
    // The total leaves out groups this user is no longer in: it follows the group list too.
    if (areas & (kUnread | kSocial))
        Q_EMIT unreadChanged();
    Q_EMIT changed();
}

QString AppState::userId() const
{
    // With no user logged in the getters give an empty string or false, and a missing optional
    // field reads the same way.
    return user() ? user()->id : QString();
}
QString AppState::userName() const
{
    return user() ? user()->username : QString();
}
QString AppState::userAvatar() const
{
    return user() ? user()->avatar.value_or(QString()) : QString();
}
QString AppState::userRole() const
{
    return user() ? user()->role.value_or(QString()) : QString();
}
bool AppState::totpEnabled() const
{
    return user() && user()->totpEnabled.value_or(false);
}

void AppState::setTabIndex(int index)
{
    const bool differs = index != m_tabIndex;
    m_tabIndex = index;
    // The new index is stored before readOpenRoom() runs, and that call is made even when the tab
    // stays the same. Its areas join the navigation bit in a single notification.
    _notify((differs ? kNavigation : kNone) | m_conversations.readOpenRoom());
}

// ---- toast ----

void AppState::showToast(const QString& text)
{
    _notify(_toast(text));
}

// Returns the area instead of notifying, so a caller can join it with others. With "A" shown and
// "B" a second later, the timer of "A" finds "B" and leaves it; the timer of "B" clears it.
unsigned AppState::_toast(const QString& text)
{
    const bool differs = m_toast != text;
    m_toast = text;
    // One timer per call, never cancelled: a newer text outlives the older timers. Precise, so
    // that of two toasts one second apart the order of their ends is never left to chance.
    QTimer::singleShot(m_toastDuration, Qt::PreciseTimer, this, [this, text] {
        if (m_toast && *m_toast == text) {
            m_toast.reset();
            _notify(kToast);
        }
    });
    return differs ? kToast : kNone;
}

// ---- account flows ----

QCoro::Task<std::optional<QString>> AppState::login(QString username, QString password)
{
    // An empty code stands for a login without one. The parameters are taken by value, here and in
    // the flows below, because a coroutine outlives the call that started it and references could
    // dangle across co_await.
    co_return (co_await loginWithCode(std::move(username), std::move(password), QString())).error;
}

QCoro::Task<std::optional<QString>> AppState::registerUser(QString username, QString password, QString password2)
{
    co_return (co_await m_session.registerUser(std::move(username), std::move(password), std::move(password2))).error;
}

QCoro::Task<std::optional<QString>> AppState::loginTotp(QString username, QString code)
{
    co_return (co_await m_session.loginTotp(std::move(username), std::move(code))).error;
}

// ---- helpers for the screens ----

QVariantMap AppState::groupInfo(const QString& gid) const
{
    const int i = m_groupsArea.groupIndex(gid);
    // An unknown group gives an empty map. The own id is passed along because the map is built for
    // this user.
    return i < 0 ? QVariantMap{} : groups().at(i)->toVariantMap(myId());
}

QVariantMap AppState::userInfo(const QString& id) const
{
    const UserPtr u = userById(id);
    if (!u)
        return {};
    // Missing optional fields become empty strings, so a screen finds all four keys for a known
    // user; an unknown one gives an empty map.
    return {
        {QStringLiteral("id"), u->id},
        {QStringLiteral("username"), u->username},
        {QStringLiteral("avatar"), u->avatar.value_or(QString())},
        {QStringLiteral("role"), u->role.value_or(QString())},
    };
}
