/*
 * Answers what the profile page shows from the store's current user, and runs the page's actions.
 * Nothing about the user is cached here: a change of store or account emits changed, and the
 * bindings read again. The two dialogs first go through a check that answers at once, then through
 * a coroutine that raises a busy flag, sends the request, and finally lowers the flag and signals
 * the end. The coroutines hold the page and the store by weak pointers, as either may go during
 * the wait.
 */
#include "profile_view_state.h"

#include "app_state.h"
#include "error_text.h"
#include "theme.h"

#include <exception>

namespace {

const QString kChangeFailed = QStringLiteral("修改失败: ");

}  // namespace

ProfileViewState::ProfileViewState(QObject* parent) : StoreViewState(parent)
{ }

void ProfileViewState::storeSet(AppState* previous)
{
    Q_UNUSED(previous);
    // On the first call the handle is still empty, and disconnecting it does nothing.
    QObject::disconnect(m_storeConnection);
    if (AppState* s = store())
        m_storeConnection = connect(s, &AppState::accountChanged, this, &ProfileViewState::changed);
    Q_EMIT changed();
}

QString ProfileViewState::userName() const
{
    return store() && store()->user() ? store()->user()->username : QString();
}

QString ProfileViewState::avatarName() const
{
    return store() && store()->user() ? store()->user()->username : QStringLiteral("?");
}

QString ProfileViewState::avatar() const
{
    return store() && store()->user() ? store()->user()->avatar.value_or(QString()) : QString();
}

QString ProfileViewState::roleLabel() const
{
    const UserPtr user = store() ? store()->user() : nullptr;
    // The administrator test comes first, so it wins for a user to whom both tests apply; without
    // a user the ordinary label is shown.
    if (user && user->isAdmin())
        return QStringLiteral("站长");
    if (user && user->isBot())
        return QStringLiteral("机器人");
    return QStringLiteral("普通用户");
}

QColor ProfileViewState::roleColor() const
{
    // The colour follows the administrator flag, not the role.
    return QColor::fromRgba(isAdmin() ? Theme::kAmber : Theme::kMuted);
}

bool ProfileViewState::isAdmin() const
{
    return store() && store()->isAdmin();
}

bool ProfileViewState::totpEnabled() const
{
    return store() && store()->totpEnabled();
}

bool ProfileViewState::_changeUsername(const QString& typed)
{
    if (m_renaming || !store() || !store()->token() || typed.trimmed().isEmpty())
        return false;
    // The coroutine raises m_renaming before it first suspends, so a second tap already finds it
    // set.
    changeUsername(typed);
    return true;
}

bool ProfileViewState::_changePassword(const QString& oldPassword, const QString& newPassword, const QString& repeated)
{
    // Tested before the two new passwords are compared, so a tap during a running change leaves
    // the error text alone.
    if (m_changingPassword || !store() || !store()->token())
        return false;
    // A typing slip in the new password would lock the user out: it is typed twice.
    if (newPassword != repeated) {
        setPasswordError(QStringLiteral("两次输入的密码不一致"));
        return true;
    }
    // A complaint from an earlier try goes away as soon as the two texts match, even if they are
    // both empty.
    setPasswordError(QString());
    changePassword(oldPassword, newPassword);
    return true;
}

void ProfileViewState::clearPasswordError()
{
    setPasswordError(QString());
}

void ProfileViewState::setPasswordError(const QString& text)
{
    if (m_passwordError == text)
        return;
    m_passwordError = text;
    Q_EMIT passwordErrorChanged();
}

QString ProfileViewState::announcementCut(const QString& typed) const
{
    return Limits::cut(typed, Limits::kAnnouncementChars);
}

QString ProfileViewState::announcementCounter(const QString& typed) const
{
    return QStringLiteral("%1/%2").arg(Limits::length(typed)).arg(Limits::kAnnouncementChars);
}

bool ProfileViewState::announcementFull(const QString& typed) const
{
    // Reaching the limit already counts as full, since announcementCut lets the text grow no
    // further.
    return Limits::length(typed) >= Limits::kAnnouncementChars;
}

QCoro::Task<void> ProfileViewState::changeUsername(QString typed)
{
    QPointer<ProfileViewState> self(this);
    QPointer<AppState> state = store();
    const QString name = typed.trimmed();
    // Checked again because this coroutine can also be called directly. The end is signalled here
    // too, so whoever waits for it is released; the busy flag was never raised.
    if (!state || !state->token() || name.isEmpty()) {
        Q_EMIT usernameChangeEnded();
        co_return;
    }
    // Serves twice: it is sent with the request, and afterwards it shows whether the same login
    // still lasts.
    const QString token = *state->token();
    m_renaming = true;
    Q_EMIT busyChanged();
    std::exception_ptr failure;
    try {
        UserPtr user = co_await state->api().changeUsername(token, name);
        // Only while the same login lasts: after a logout the record would be someone else's.
        if (state && state->token() == token)
            state->setUser(std::move(user));
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a failure gets a toast; after a success the new user record is the visible result.
    if (failure && state && state->token() == token)
        state->showToast(failureText(failure, kChangeFailed));
    if (!self)
        co_return;
    // Lowered before the signals, so a handler of usernameChangeEnded can start the next change.
    m_renaming = false;
    Q_EMIT busyChanged();
    Q_EMIT usernameChangeEnded();
}

QCoro::Task<void> ProfileViewState::changePassword(QString oldPassword, QString newPassword)
{
    QPointer<ProfileViewState> self(this);
    QPointer<AppState> state = store();
    if (!state || !state->token()) {
        Q_EMIT passwordChangeEnded();
        co_return;
    }
    // Kept for the comparison after the wait: a result that arrives under another login shows no
    // toast.
    const QString token = *state->token();
    m_changingPassword = true;
    Q_EMIT busyChanged();
    std::exception_ptr failure;
    try {
        // Neither text is trimmed or checked: the server decides.
        co_await state->api().changePassword(token, oldPassword, newPassword, newPassword);
    } catch (...) {
        failure = std::current_exception();
    }
    // Does not depend on the page, so the user learns the result even after leaving it.
    if (state && state->token() == token)
        state->showToast(failure ? failureText(failure, kChangeFailed) : QStringLiteral("密码修改成功"));
    if (!self)
        co_return;
    m_changingPassword = false;
    Q_EMIT busyChanged();
    Q_EMIT passwordChangeEnded();
}

bool ProfileViewState::_announce(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty() || !store())
        return false;
    // No answer is awaited; the true below means the text was handed to the store.
    store()->announce(text);
    return true;
}

bool ProfileViewState::asksAboutLocalCopy() const
{
    return store() && store()->hasLocalCopy();
}

void ProfileViewState::logout(bool keepLocalCopy)
{
    // One tap is enough; further taps while the logout runs add nothing.
    if (m_loggingOut || !store())
        return;
    m_loggingOut = true;
    QPointer<ProfileViewState> self(this);
    // The lambda captures nothing and takes everything as parameters: the lambda object is gone
    // after this statement, while the parameters live on in the coroutine.
    [](QPointer<AppState> state, QPointer<ProfileViewState> self, bool keep) -> QCoro::Task<> {
        co_await state->logout(keep);
        // The page may have been destroyed during the logout; the flag is reset only if it still
        // exists.
        if (self)
            self->m_loggingOut = false;
    }(store(), self, keepLocalCopy);
}

void ProfileViewState::clearHall()
{
    if (store())
        store()->clearHall();
}
