#include "two_fa_view_state.h"

#include "app_state.h"

#include <QClipboard>
#include <QGuiApplication>

TwoFAViewState::TwoFAViewState(QObject* parent) : StoreViewState(parent)
{
    m_copyNotice.setSingleShot(true);
    m_copyNotice.setInterval(1000);
    connect(&m_copyNotice, &QTimer::timeout, this, &TwoFAViewState::copyNoticeChanged);
}

void TwoFAViewState::storeSet(AppState* previous)
{
    Q_UNUSED(previous);
    Q_EMIT changed();
}

bool TwoFAViewState::_totpEnabled() const
{
    return store() && store()->totpEnabled();
}

QString TwoFAViewState::mode() const
{
    if (_totpEnabled())
        return QStringLiteral("on");
    return m_awaitingConfirm ? QStringLiteral("confirm") : QStringLiteral("off");
}

void TwoFAViewState::setCode(const QString& code)
{
    if (code == m_code)
        return;
    m_code = code;
    Q_EMIT codeChanged();
    // An edited code answers the error about the previous one.
    if (!m_error.isEmpty() && !m_busy) {
        m_error.clear();
        Q_EMIT changed();
    }
}

void TwoFAViewState::_enable()
{
    if (!m_busy && !m_closed)
        enable();
}

void TwoFAViewState::_confirm()
{
    if (!m_busy && !m_closed)
        confirm();
}

void TwoFAViewState::_disable()
{
    if (!m_busy && !m_closed)
        disable();
}

void TwoFAViewState::copySecret()
{
    if (!m_secret.isEmpty())
        QGuiApplication::clipboard()->setText(m_secret);
    m_copyNotice.start();
    Q_EMIT copyNoticeChanged();
}

void TwoFAViewState::close()
{
    m_closed = true;
}

QCoro::Task<void> TwoFAViewState::enable()
{
    // The page may be closed before the answer comes; then the answer is dropped here.
    QPointer<TwoFAViewState> self(this);
    QPointer<AppState> state = store();
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    std::optional<TotpEnableResponse> response;
    if (state)
        response = co_await state->enable2FA();
    if (!self || self->m_closed)
        co_return;
    if (!response || !response->ok) {
        m_error = QStringLiteral("开启失败，请重试");
        m_busy = false;
        Q_EMIT changed();
        co_return;
    }
    m_secret = response->secret.value_or(QString());
    m_uri = response->uri.value_or(QString());
    m_awaitingConfirm = true;
    m_busy = false;
    Q_EMIT changed();
}

QCoro::Task<void> TwoFAViewState::confirm()
{
    co_await _switch(true);
}

QCoro::Task<void> TwoFAViewState::disable()
{
    co_await _switch(false);
}

// Confirming and switching off differ only in the store's operation.
QCoro::Task<void> TwoFAViewState::_switch(bool enable)
{
    QPointer<TwoFAViewState> self(this);
    QPointer<AppState> state = store();
    const QString code = m_code.trimmed();
    if (code.isEmpty()) {
        m_error = QStringLiteral("请输入验证码");
        Q_EMIT changed();
        co_return;
    }
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    bool ok = false;
    // Plain branches: GCC 12 mishandles a co_await on a conditional of two temporaries.
    if (state && enable)
        ok = co_await state->confirm2FA(code);
    else if (state)
        ok = co_await state->disable2FA(code);
    if (!self || self->m_closed)
        co_return;
    if (ok) {
        // The page closes as it stands: redrawing it in its new state while it leaves would flash.
        Q_EMIT finished();
        co_return;
    }
    // The code stays in the field.
    m_error = QStringLiteral("验证码错误，请重试");
    m_busy = false;
    Q_EMIT changed();
}
