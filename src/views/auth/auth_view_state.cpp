/*
 * Holds the state of the sign-in form and decides what a submit does. The setters keep the typed
 * texts, the mode functions choose between password login, code login and registration, and
 * submit() checks the fields of the current form before it calls the store. A password login can
 * lead to a code step, in which the next submit repeats name and password together with the code.
 * Field texts are announced by textsChanged, all other state by changed.
 */
#include "auth_view_state.h"

#include "app_state.h"

AuthViewState::AuthViewState(QObject* parent) : StoreViewState(parent)
{ }

void AuthViewState::storeSet(AppState* previous)
{
    Q_UNUSED(previous);
    AppState* s = store();
    const std::optional<AppState::EndedLogin> ended = s ? s->takeEndedLogin() : std::nullopt;
    if (!ended)
        return;
    m_error = ended->text;
    // An ended login without a name leaves what is already in the field.
    if (!ended->userName.isEmpty())
        m_userName = ended->userName;
    Q_EMIT textsChanged();
    Q_EMIT changed();
}

QString AuthViewState::submitLabel() const
{
    if (m_registerMode)
        return QStringLiteral("注册");
    return m_totpMode ? QStringLiteral("验证码登录") : QStringLiteral("登录");
}

QString AuthViewState::toggleLabel() const
{
    return m_registerMode ? QStringLiteral("已有账号？去登录") : QStringLiteral("没有账号？去注册");
}

void AuthViewState::setUserName(const QString& text)
{
    // Stopping on equal text keeps a field bound in both directions from signalling itself again.
    if (m_userName == text)
        return;
    m_userName = text;
    // A code asked for one account is no answer for another.
    const bool stepEnded = _endCodeStep();
    Q_EMIT textsChanged();
    if (stepEnded)
        Q_EMIT changed();
}

void AuthViewState::setPassword(const QString& text)
{
    if (m_password == text)
        return;
    m_password = text;
    Q_EMIT textsChanged();
}

void AuthViewState::setConfirm(const QString& text)
{
    if (m_confirm == text)
        return;
    m_confirm = text;
    Q_EMIT textsChanged();
}

void AuthViewState::setCode(const QString& text)
{
    if (m_code == text)
        return;
    m_code = text;
    Q_EMIT textsChanged();
}

// Emits nothing itself: the caller has to emit textsChanged for the emptied code and changed for
// the step's own properties.
bool AuthViewState::_endCodeStep()
{
    if (!m_codeStep)
        return false;
    m_codeStep = false;
    m_codeMessage.clear();
    m_codeMessageIsError = false;
    m_code.clear();
    return true;
}

void AuthViewState::_askForCode(const QString& text, bool isError)
{
    m_codeStep = true;
    m_codeMessage = text;
    m_codeMessageIsError = isError;
    m_error.reset();
    m_code.clear();
    Q_EMIT textsChanged();
    Q_EMIT changed();
    // Comes last, after changed has let the form show the code field that is to take the focus.
    Q_EMIT codeFocusRequested();
}

void AuthViewState::_switchMode(bool totp)
{
    _endCodeStep();
    m_totpMode = totp;
    m_registerMode = false;
    m_error.reset();
    // Needed besides _endCodeStep, which returns early outside the code step, while the code login
    // uses the same field.
    m_code.clear();
    Q_EMIT textsChanged();
    Q_EMIT changed();
}

void AuthViewState::_toggleForm()
{
    _endCodeStep();
    m_registerMode = !m_registerMode;
    m_totpMode = false;
    m_error.reset();
    m_code.clear();
    Q_EMIT textsChanged();
    Q_EMIT changed();
}

// wasBusy says whether the calling submit has already set busy. If it has not, the flag is left
// alone, since it may belong to an earlier request that is still out.
void AuthViewState::_failLocally(const QString& text, bool wasBusy)
{
    if (wasBusy)
        m_busy = false;
    m_error = text;
    Q_EMIT changed();
}

void AuthViewState::_submit()
{
    // Fire and forget: the coroutine finishes (or drops its result) on its own.
    submit();
}

QCoro::Task<void> AuthViewState::submit()
{
    // The screen may be gone when the result arrives (a successful login replaces it).
    QPointer<AuthViewState> self(this);
    QPointer<AppState> state = store();

    const QString user = m_userName.trimmed();
    if (user.isEmpty()) {
        _failLocally(QStringLiteral("请输入用户名"), false);
        co_return;
    }
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();

    // Code login and registration only fill this in, so both share the await and the result
    // handling at the end; it stays empty when there is no store.
    std::optional<QCoro::Task<std::optional<QString>>> operation;
    if (m_totpMode) {
        const QString code = m_code.trimmed();
        if (code.isEmpty()) {
            _failLocally(QStringLiteral("请输入验证码"), true);
            co_return;
        }
        if (state)
            operation.emplace(state->loginTotp(user, code));
    } else if (m_registerMode) {
        // Passwords are sent exactly as typed.
        if (m_password.isEmpty() || m_confirm.isEmpty()) {
            _failLocally(QStringLiteral("请输入密码"), true);
            co_return;
        }
        if (m_password != m_confirm) {
            _failLocally(QStringLiteral("两次密码不一致"), true);
            co_return;
        }
        if (state)
            operation.emplace(state->registerUser(user, m_password, m_confirm));
    } else {
        if (m_password.isEmpty()) {
            _failLocally(QStringLiteral("请输入密码"), true);
            co_return;
        }
        // An empty code marks a first attempt; text left in the field outside the code step is not
        // sent.
        const QString code = m_codeStep ? m_code.trimmed() : QString();
        if (m_codeStep && code.isEmpty()) {
            m_busy = false;
            _askForCode(QStringLiteral("请输入两步验证码"), true);
            co_return;
        }
        if (!state) {
            _failLocally(QStringLiteral("登录失败: 应用未就绪"), true);
            co_return;
        }
        AppState::SignIn result = co_await state->loginWithCode(user, m_password, code);
        if (!self)
            co_return;
        m_busy = false;
        // The password was right: the code is asked for, or the one sent was wrong; unless the
        // name was changed meanwhile (the answer is about another account).
        if (result.codeRequired && m_userName.trimmed() == user) {
            // The flag tells a first request for a code from a refused one: with no code sent the
            // text is a plain prompt, with "123456" sent it is an error.
            _askForCode(result.error.value_or(QString()), !code.isEmpty());
            co_return;
        }
        // Success carries no error, so this also clears the field; a code request for a name
        // changed meanwhile ends here as an ordinary error text.
        m_error = std::move(result.error);
        Q_EMIT changed();
        co_return;
    }
    if (!operation) {
        // No store to ask: nothing was sent, so the form must not stay busy.
        _failLocally(QStringLiteral("登录失败: 应用未就绪"), true);
        co_return;
    }

    std::optional<QString> result = co_await std::move(*operation);
    if (!self)
        co_return;
    m_busy = false;
    m_error = std::move(result);
    Q_EMIT changed();
}
