#pragma once
// The rules of the server address dialog under the login form: what the person typed, its check,
// "测试连接" and saving. ServerAddressDialog.qml binds to this object and forwards taps.
// The chosen address is remembered per machine (QSettings) and read back at the next start.

#include "store_view_state.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <memory>
#include <optional>

class AppState;

class ApiService;

class ServerAddressState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The address the store talks to now (storeChanged also tells of a new address).
    Q_PROPERTY(QString current READ current NOTIFY storeChanged)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool testing READ testing NOTIFY changed)
    // The verdict of the last test of the address as it is now typed; empty when none.
    Q_PROPERTY(QString testResult READ testResult NOTIFY changed)
    Q_PROPERTY(bool testPassed READ testPassed NOTIFY changed)

public:
    explicit ServerAddressState(QObject* parent = nullptr);

    // The address the app starts with: the remembered one when it is still a valid address,
    // otherwise the build-time default.
    static QString savedBaseUrl();

    QString current() const;
    QString address() const { return m_address; }
    void setAddress(const QString& text);
    QString error() const { return m_error; }
    bool testing() const { return m_testing; }
    QString testResult() const { return m_testResult; }
    bool testPassed() const { return m_testPassed; }

    // How long "测试连接" waits for an answer (10 s).
    void setTestTimeout(std::chrono::milliseconds timeout) { m_testTimeout = timeout; }

    // The dialog opens: the field shows the current address, nothing else from last time.
    Q_INVOKABLE void _open();
    Q_INVOKABLE void _test();
    // Checks and applies the address and remembers it; true when the dialog may close.
    Q_INVOKABLE bool _save();

    // The coroutine behind _test, for tests that wait for the verdict.
    QCoro::Task<void> test();

Q_SIGNALS:
    void changed();
    void addressChanged();

protected:
    void storeSet(AppState* previous) override;

private:
    void _reset(const QString& error);

    QString m_address;
    QString m_error;
    bool m_testing = false;
    QString m_testResult;
    bool m_testPassed = false;
    // Counts edits, so a verdict for an address since changed is dropped.
    quint64 m_edits = 0;
    std::chrono::milliseconds m_testTimeout{10000};
    // The last probe outlives its test: a time-out ends the test inside the probe's own timer
    // signal, and the service's manager would delete that timer while it is still emitting.
    std::shared_ptr<ApiService> m_probe;
};
