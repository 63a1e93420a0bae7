// AppState: construction, the toast and the account flows over REST.

#include "app_state.h"
#include "logging.h"

#include <QTimer>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <exception>

namespace {

qint64 systemMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<QString> readToken(const boost::json::object& reply)
{
    const auto* v = reply.if_contains("token");
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string())
        throw JsonTypeError("\"token\" is not a string");
    const auto& s = v->get_string();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

UserPtr readUser(const boost::json::object& reply)
{
    const auto* v = reply.if_contains("user");
    if (!v || !v->is_object())
        throw JsonTypeError("\"user\" is not an object");
    return User::fromJson(v->get_object());
}

UserPtr withTotp(const UserPtr& user, bool enabled)
{
    auto copy = std::make_shared<User>(*user);
    copy->totpEnabled = enabled;
    return copy;
}

}  // namespace

AppState::AppState(std::shared_ptr<const ServerConfig> config, WsTiming timing, Clock clock, QObject* parent) :
    QObject(parent),
    m_config(config ? std::move(config) : std::make_shared<const ServerConfig>()),
    m_timing(timing),
    m_clock(clock ? std::move(clock) : Clock(&systemMicros)),
    m_conversations(*this, *this, m_social, m_groupsArea, m_admin, m_timing, m_clock)
{
    connect(&m_conversations, &ConversationsArea::conversationsChanged, this, &AppState::conversationsChanged);
    connect(&m_conversations, &ConversationsArea::conversationCreated, this, &AppState::conversationCreated);
    connect(&m_conversations, &ConversationsArea::messagesChanged, this, &AppState::messagesChanged);
    connect(&m_conversations, &ConversationsArea::historyChanged, this, &AppState::historyChanged);
    connect(&m_conversations, &ConversationsArea::roomUnreadChanged, this, &AppState::roomUnreadChanged);
    connect(&m_conversations, &ConversationsArea::desktopNotice, this, &AppState::desktopNotice);
    connect(&m_admin, &Administration::hallNameChanged, this, &AppState::hallNameChanged);
    connect(&m_social, &SocialArea::presenceFlipped, this, &AppState::presenceFlipped);
    connect(&m_social, &SocialArea::presenceChanged, this, &AppState::presenceChanged);
    connect(&m_groupsArea, &GroupsArea::sentApplicationsChanged, this, &AppState::sentApplicationsChanged);
    _setupCallbacks();
}

AppState::~AppState()
{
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
    if (loggedIn())
        return false;
    if (baseUrl == m_config->baseUrl())
        return true;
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
    const bool differs = user != m_user;
    m_user = std::move(user);
    _notify(differs ? kAccount : kNone);
}

void AppState::_notify(unsigned areas)
{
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
    return m_user ? m_user->id : QString();
}
QString AppState::userName() const
{
    return m_user ? m_user->username : QString();
}
QString AppState::userAvatar() const
{
    return m_user ? m_user->avatar.value_or(QString()) : QString();
}
QString AppState::userRole() const
{
    return m_user ? m_user->role.value_or(QString()) : QString();
}
bool AppState::totpEnabled() const
{
    return m_user && m_user->totpEnabled.value_or(false);
}

void AppState::setTabIndex(int index)
{
    const bool differs = index != m_tabIndex;
    m_tabIndex = index;
    _notify((differs ? kNavigation : kNone) | m_conversations.readOpenRoom());
}

// ---- toast ----

void AppState::showToast(const QString& text)
{
    _notify(_toast(text));
}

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
    co_return (co_await loginWithCode(std::move(username), std::move(password), QString())).error;
}

QCoro::Task<AppState::SignIn> AppState::loginWithCode(QString username, QString password, QString code)
{
    co_return co_await _signIn(api().login(username, password, code), QStringLiteral("登录失败: "));
}

QCoro::Task<std::optional<QString>> AppState::registerUser(QString username, QString password, QString password2)
{
    co_return (co_await _signIn(api().registerUser(username, password, password2), QStringLiteral("注册失败: "))).error;
}

QCoro::Task<std::optional<QString>> AppState::loginTotp(QString username, QString code)
{
    co_return (co_await _signIn(api().loginTotp(username, code), QStringLiteral("登录失败: "))).error;
}

// The ways in differ only in the request and the failure prefix. What a step stored before a
// later step failed stays stored.
QCoro::Task<AppState::SignIn> AppState::_signIn(QCoro::Task<boost::json::object> request, QString failurePrefix)
{
    std::exception_ptr failure;
    try {
        const boost::json::object reply = co_await std::move(request);
        m_token = readToken(reply);
        m_user = readUser(reply);
        m_isAdmin = m_user->isAdmin();
        qCDebug(lcState, "session started%s", m_isAdmin ? " (administrator)" : "");
        _notify(kAccount);
        co_return SignIn{};
    } catch (...) {
        failure = std::current_exception();
    }
    bool codeRequired = false;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        codeRequired = e.totpRequired();
    } catch (...) { }
    if (codeRequired)
        qCDebug(lcState, "sign-in needs a two-step code");
    else
        qCDebug(lcState, "sign-in failed");
    // The server's message alone, anything else after the operation's prefix.
    co_return SignIn{failureText(failure, failurePrefix, ServerText::Alone), codeRequired};
}

QCoro::Task<std::optional<TotpEnableResponse>> AppState::enable2FA()
{
    if (!m_token)
        co_return std::nullopt;
    const quint64 epoch = m_sessionEpoch;
    std::exception_ptr failure;
    try {
        TotpEnableResponse response = co_await api().enable2FA(*m_token);
        if (epoch != m_sessionEpoch)
            co_return std::nullopt;
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    if (epoch != m_sessionEpoch)
        co_return std::nullopt;
    showToast(failureText(failure, QStringLiteral("开启失败: ")));
    co_return std::nullopt;
}

QCoro::Task<bool> AppState::confirm2FA(QString code)
{
    co_return co_await _switchTotp(std::move(code), true);
}

QCoro::Task<bool> AppState::disable2FA(QString code)
{
    co_return co_await _switchTotp(std::move(code), false);
}

// Confirming and disabling differ only in the call, the new flag and the failure prefix.
QCoro::Task<bool> AppState::_switchTotp(QString code, bool enable)
{
    if (!m_token)
        co_return false;
    const quint64 epoch = m_sessionEpoch;
    std::exception_ptr failure;
    try {
        if (enable)
            co_await api().confirm2FA(*m_token, code);
        else
            co_await api().disable2FA(*m_token, code);
        // After a logout the user record (if any) belongs to someone else.
        if (epoch != m_sessionEpoch)
            co_return true;
        unsigned areas = 0;
        if (m_user) {
            m_user = withTotp(m_user, enable);
            areas = kAccount;
        }
        qCDebug(lcState, "two-step verification switched %s", enable ? "on" : "off");
        _notify(areas);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (epoch != m_sessionEpoch)
        co_return false;
    showToast(failureText(failure, enable ? QStringLiteral("确认失败: ") : QStringLiteral("关闭失败: ")));
    co_return false;
}

// ---- helpers for the screens ----

QVariantMap AppState::groupInfo(const QString& gid) const
{
    const int i = m_groupsArea.groupIndex(gid);
    return i < 0 ? QVariantMap{} : groups().at(i)->toVariantMap(m_myId);
}

QVariantMap AppState::userInfo(const QString& id) const
{
    const UserPtr u = userById(id);
    if (!u)
        return {};
    return {
        {QStringLiteral("id"), u->id},
        {QStringLiteral("username"), u->username},
        {QStringLiteral("avatar"), u->avatar.value_or(QString())},
        {QStringLiteral("role"), u->role.value_or(QString())},
    };
}
