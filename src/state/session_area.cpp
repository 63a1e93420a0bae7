/*
 * Holds who is signed in: the token, the user record and the administrator flag are set by a
 * sign-in or by restore() and dropped by end(), while a hello can correct the identity, the role
 * and the flag. The sign-in calls all run through _signIn(), which stores the reply before it
 * tells the hub. The coroutines notify the hub themselves; methods that return area bits leave
 * that to their caller. end() advances m_sessionEpoch, which the two-step calls compare after
 * their await to notice that their session is over.
 */
#include "session_area.h"

#include "api_service.h"
#include "error_text.h"
#include "logging.h"
#include "state_hub.h"

#include <boost/json/value.hpp>
#include <exception>
#include <utility>

namespace {

std::optional<QString> readToken(const boost::json::object& reply)
{
    const auto* v = reply.if_contains("token");
    // A missing or null token is no error here: the sign-in goes on without one, and the two-step
    // calls then return at once.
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
    // Records are shared by pointer, so the flag is set on a copy and whoever still holds the old
    // record sees it unchanged.
    auto copy = std::make_shared<User>(*user);
    copy->totpEnabled = enabled;
    return copy;
}

}  // namespace

unsigned SessionArea::setUser(UserPtr user)
{
    // Compares pointers, not content: an equal record in a new object counts as a change.
    const bool differs = user != m_user;
    m_user = std::move(user);
    return differs ? StateHub::kAccount : StateHub::kNone;
}

QCoro::Task<SessionArea::SignIn> SessionArea::loginWithCode(QString username, QString password, QString code)
{
    co_return co_await _signIn(m_hub.rest().login(username, password, code), QStringLiteral("登录失败: "));
}

QCoro::Task<SessionArea::SignIn> SessionArea::registerUser(QString username, QString password, QString password2)
{
    co_return co_await _signIn(m_hub.rest().registerUser(username, password, password2), QStringLiteral("注册失败: "));
}

QCoro::Task<SessionArea::SignIn> SessionArea::loginTotp(QString username, QString code)
{
    co_return co_await _signIn(m_hub.rest().loginTotp(username, code), QStringLiteral("登录失败: "));
}

// The ways in differ only in the request and the failure prefix. What a step stored before a
// later step failed stays stored.
QCoro::Task<SessionArea::SignIn> SessionArea::_signIn(QCoro::Task<boost::json::object> request, QString failurePrefix)
{
    std::exception_ptr failure;
    try {
        const boost::json::object reply = co_await std::move(request);
        m_token = readToken(reply);
        m_user = readUser(reply);
        m_isAdmin = m_user->isAdmin();
        qCDebug(lcState, "session started%s", m_isAdmin ? " (administrator)" : "");
        m_hub.sessionStarted();
        m_hub.notify(StateHub::kAccount);
        co_return SignIn{};
    } catch (...) {
        failure = std::current_exception();
    }
    bool codeRequired = false;
    try {
        // Rethrown only to look at its type: anything but an ApiException leaves codeRequired
        // false.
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

QCoro::Task<std::optional<TotpEnableResponse>> SessionArea::enable2FA()
{
    if (!m_token)
        co_return std::nullopt;
    // Taken before the await; if end() runs meanwhile the numbers differ, and both the response
    // and a failure toast are dropped.
    const quint64 epoch = m_sessionEpoch;
    std::exception_ptr failure;
    try {
        TotpEnableResponse response = co_await m_hub.rest().enable2FA(*m_token);
        if (epoch != m_sessionEpoch)
            co_return std::nullopt;
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    if (epoch != m_sessionEpoch)
        co_return std::nullopt;
    m_hub.notify(m_hub.raiseToast(failureText(failure, QStringLiteral("开启失败: "))));
    co_return std::nullopt;
}

// Confirming and disabling differ only in the call, the new flag and the failure prefix.
QCoro::Task<bool> SessionArea::switchTotp(QString code, bool enable)
{
    if (!m_token)
        co_return false;
    const quint64 epoch = m_sessionEpoch;
    std::exception_ptr failure;
    try {
        if (enable)
            co_await m_hub.rest().confirm2FA(*m_token, code);
        else
            co_await m_hub.rest().disable2FA(*m_token, code);
        // After a logout the user record (if any) belongs to someone else.
        if (epoch != m_sessionEpoch)
            co_return true;
        unsigned areas = 0;
        // Without a user record there is no flag to update, yet the call still succeeds, with no
        // area reported.
        if (m_user) {
            m_user = withTotp(m_user, enable);
            areas = StateHub::kAccount;
        }
        qCDebug(lcState, "two-step verification switched %s", enable ? "on" : "off");
        m_hub.notify(areas);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that arrives after the session ended returns false without a toast.
    if (epoch != m_sessionEpoch)
        co_return false;
    m_hub.notify(m_hub.raiseToast(failureText(failure, enable ? QStringLiteral("确认失败: ") : QStringLiteral("关闭失败: "))));
    co_return false;
}


unsigned SessionArea::restore(const QString& token, UserPtr user)
{
    m_token = token;
    // `user` must not be null, and its identity is copied before the move below empties the
    // pointer.
    adoptIdentity(*user);
    m_user = std::move(user);
    m_isAdmin = m_user->isAdmin();
    return StateHub::kAccount;
}

void SessionArea::adoptIdentity(const User& user)
{
    m_myId = user.id;
    m_myName = user.username;
}

// ---- the link ----

unsigned SessionArea::applyHello(const HelloMessage& hello, bool& reconnected, bool& myIdChanged)
{
    // Both flags must be read before they are set below. First hello: false/false gives no
    // reconnect and kLink. After linkDropped(): false/true gives a reconnect and kLink. Another
    // hello on the same link: true/true gives neither.
    reconnected = !m_helloReceived && m_helloEverReceived;
    unsigned areas = m_helloReceived && m_helloEverReceived ? StateHub::kNone : StateHub::kLink;
    m_helloReceived = true;
    m_helloEverReceived = true;
    m_features = hello.features;

    const QString oldMyId = m_myId;
    if (hello.self) {
        if (m_myName != hello.self->username || m_myId != hello.self->id)
            areas |= StateHub::kAccount;
        m_myName = hello.self->username;
        m_myId = hello.self->id;
        // The role the server holds now (an administrator may have changed it since the login).
        if (m_user && hello.self->role && m_user->role != hello.self->role
            && (m_user->id.isEmpty() || m_user->id == hello.self->id)) {
            auto user = std::make_shared<User>(*m_user);
            user->role = hello.self->role;
            m_user = std::move(user);
            areas |= StateHub::kAccount;
        }
    }
    // Stays false when the hello names no user, since m_myId is then untouched.
    myIdChanged = m_myId != oldMyId;
    // A hello without the flag keeps the present one.
    if (hello.isAdmin && *hello.isAdmin != m_isAdmin) {
        m_isAdmin = *hello.isAdmin;
        areas |= StateHub::kAccount;
    }
    return areas;
}

bool SessionArea::linkDropped()
{
    ++m_linkEpoch;
    // Returns whether a hello had arrived on the link that dropped, so a second drop in a row
    // gives false.
    return std::exchange(m_helloReceived, false);
}

unsigned SessionArea::end()
{
    unsigned areas = StateHub::kNone;
    // The areas are worked out before the fields are cleared, so ending a session that held
    // nothing reports no change.
    if (m_token || m_user || m_isAdmin)
        areas |= StateHub::kAccount;
    if (m_helloReceived)
        areas |= StateHub::kLink;
    m_token.reset();
    m_user.reset();
    m_isAdmin = false;
    m_helloReceived = false;
    ++m_sessionEpoch;
    return areas;
}
