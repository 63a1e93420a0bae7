#pragma once
// The rules of the two-step verification page: its three states (on, waiting for the confirming
// code, off), the secret and URI of a set-up under way, the error line and the busy flag, and what
// its three buttons do. TwoFAView.qml binds to this object; tests drive it directly.
//
// The secret and the URI live only here, in memory, and go with the page. They are never logged
// or stored.

#include "store_view_state.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class AppState;

class TwoFAViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // "on", "confirm" or "off", in that order of precedence. Re-read only when the page's own state
    // changes: the page does not follow the store.
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString secret READ secret NOTIFY changed)
    Q_PROPERTY(QString uri READ uri NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool awaitingConfirm READ awaitingConfirm NOTIFY changed)
    // The code field, shared by confirming and switching off.
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    // The page's own notice "密钥已复制", shown for one second after the copy button.
    Q_PROPERTY(bool copyNoticeVisible READ copyNoticeVisible NOTIFY copyNoticeChanged)

public:
    explicit TwoFAViewState(QObject* parent = nullptr);

    QString mode() const;
    bool _totpEnabled() const;
    QString secret() const { return m_secret; }
    QString uri() const { return m_uri; }
    QString error() const { return m_error; }
    bool busy() const { return m_busy; }
    bool awaitingConfirm() const { return m_awaitingConfirm; }
    QString code() const { return m_code; }
    void setCode(const QString& code);

    // The three buttons. Presses while a request is outstanding are ignored.
    Q_INVOKABLE void _enable();
    Q_INVOKABLE void _confirm();
    Q_INVOKABLE void _disable();

    // The copy button: the secret to the clipboard (when there is one), then the notice.
    Q_INVOKABLE void copySecret();
    // The page is leaving: answers that arrive from now on change nothing.
    Q_INVOKABLE void close();
    bool copyNoticeVisible() const { return m_copyNotice.isActive(); }
    bool closed() const { return m_closed; }

    // The coroutines behind them, for tests that wait for the end.
    QCoro::Task<void> enable();
    QCoro::Task<void> confirm();
    QCoro::Task<void> disable();

Q_SIGNALS:
    void changed();
    void codeChanged();
    void copyNoticeChanged();
    // Switching on or off succeeded: the page closes.
    void finished();

protected:
    void storeSet(AppState* previous) override;

private:
    QCoro::Task<void> _switch(bool enable);

    QString m_secret;
    QString m_uri;
    QString m_error;
    bool m_busy = false;
    bool m_awaitingConfirm = false;
    QString m_code;
    bool m_closed = false;
    QTimer m_copyNotice;
};
