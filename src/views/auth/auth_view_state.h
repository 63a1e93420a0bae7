#pragma once
// The rules of the login / registration form. AuthView.qml binds its fields to this object and
// forwards taps and Enter; everything it decides is here, so tests can drive it without drawing.

#include "store_view_state.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

class AppState;

// The store (`store`) is the one whose account operations the form calls.
class AuthViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool registerMode READ _registerMode NOTIFY changed)
    Q_PROPERTY(bool totpMode READ _totpMode NOTIFY changed)
    Q_PROPERTY(bool busy READ _busy NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY changed)
    Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
    // The password login's second step: the server asked for the two-step code, so the code field
    // shows under the password (name and password kept) with the server's text on it, and the
    // next submit sends the code with them. Ends with a change of user name or of form.
    Q_PROPERTY(bool codeStep READ _codeStep NOTIFY changed)
    Q_PROPERTY(QString codeMessage READ codeMessage NOTIFY changed)
    Q_PROPERTY(bool codeMessageIsError READ codeMessageIsError NOTIFY changed)
    // The four fields; they keep their text while hidden, except the code (cleared on every
    // change of form).
    Q_PROPERTY(QString userName READ userName WRITE setUserName NOTIFY textsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY textsChanged)
    Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY textsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY textsChanged)

public:
    explicit AuthViewState(QObject* parent = nullptr);

    bool _registerMode() const { return m_registerMode; }
    bool _totpMode() const { return m_totpMode; }
    bool _codeStep() const { return m_codeStep; }
    QString codeMessage() const { return m_codeMessage; }
    bool codeMessageIsError() const { return m_codeMessageIsError; }
    bool _busy() const { return m_busy; }
    const std::optional<QString>& _error() const { return m_error; }
    bool hasError() const { return m_error.has_value(); }
    QString errorText() const { return m_error.value_or(QString()); }
    QString submitLabel() const;
    QString toggleLabel() const;

    QString userName() const { return m_userName; }
    QString password() const { return m_password; }
    QString confirm() const { return m_confirm; }
    QString code() const { return m_code; }
    void setUserName(const QString& text);
    void setPassword(const QString& text);
    void setConfirm(const QString& text);
    void setCode(const QString& text);

    // Validates and calls the store's login (with the code in the second step) / loginTotp /
    // registerUser. It does not look at `busy`: only the button is disabled while a request is
    // out, Enter always submits.
    Q_INVOKABLE void _submit();
    // The mode buttons: selects password (false) or code (true) login, leaves registration.
    Q_INVOKABLE void _switchMode(bool totp);
    // The link under the button: registration <-> password login.
    Q_INVOKABLE void _toggleForm();

    // The coroutine behind _submit, for tests that wait for the result.
    QCoro::Task<void> submit();

Q_SIGNALS:
    void changed();
    void textsChanged();
    // The second step's code field is to take the keyboard focus (it was shown, or its code refused).
    void codeFocusRequested();

protected:
    // A login the server ended (elsewhere, a ban, a kick) leaves its text on the form, with the
    // user's name filled in.
    void storeSet(AppState* previous) override;

private:
    void _failLocally(const QString& text, bool wasBusy);
    // Shows the second step with the text on its (emptied) code field, and focuses it.
    void _askForCode(const QString& text, bool isError);
    // Leaves the second step; false when not in it.
    bool _endCodeStep();

    bool m_registerMode = false;
    bool m_totpMode = false;
    bool m_codeStep = false;
    QString m_codeMessage;
    bool m_codeMessageIsError = false;
    bool m_busy = false;
    std::optional<QString> m_error;
    QString m_userName;
    QString m_password;
    QString m_confirm;
    QString m_code;
};
