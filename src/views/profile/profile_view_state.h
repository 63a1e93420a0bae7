#pragma once
// The rules of the profile page: who is logged in and in which role, which items it offers, and
// what its three dialogs and its two immediate actions do. ProfileView.qml binds to this object
// and forwards taps; tests drive it directly.

#include "store_view_state.h"

#include <QCoroTask>
#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class AppState;

class ProfileViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The user panel: the name ("" without a user), the avatar's name ("?" without a user), the
    // avatar reference, the role label and its colour.
    Q_PROPERTY(QString userName READ userName NOTIFY changed)
    Q_PROPERTY(QString avatarName READ avatarName NOTIFY changed)
    Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
    Q_PROPERTY(QString roleLabel READ roleLabel NOTIFY changed)
    Q_PROPERTY(QColor roleColor READ roleColor NOTIFY changed)
    // The administrator items are shown exactly while this is true.
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY changed)
    // The two-step item ends with the green check instead of the arrow.
    Q_PROPERTY(bool totpEnabled READ totpEnabled NOTIFY changed)
    // Logging out asks whether to keep this computer's copy of the chats (there is one).
    Q_PROPERTY(bool asksAboutLocalCopy READ asksAboutLocalCopy NOTIFY changed)
    // A user name or password change is outstanding; its dialog stays open until it ends.
    Q_PROPERTY(bool renaming READ renaming NOTIFY busyChanged)
    Q_PROPERTY(bool changingPassword READ changingPassword NOTIFY busyChanged)
    // Why the password dialog did not send: "两次输入的密码不一致" ("" otherwise).
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)

public:
    explicit ProfileViewState(QObject* parent = nullptr);

    QString userName() const;
    QString avatarName() const;
    QString avatar() const;
    QString roleLabel() const;
    QColor roleColor() const;
    bool isAdmin() const;
    bool totpEnabled() const;
    bool asksAboutLocalCopy() const;
    bool renaming() const { return m_renaming; }
    bool changingPassword() const { return m_changingPassword; }
    QString passwordError() const { return m_passwordError; }

    // "确定" of the user name dialog. True when a request was sent (the dialog waits for
    // usernameChangeEnded); false when there is nothing to send (no login, an empty name) and the
    // dialog closes at once. Ignored (false) while a change is outstanding.
    Q_INVOKABLE bool _changeUsername(const QString& typed);
    // "确定" of the password dialog: the texts as typed. The new password and its repetition must
    // be the same, else nothing is sent and passwordError says so (true: the dialog stays open);
    // otherwise as above, the new one sent twice.
    Q_INVOKABLE bool _changePassword(const QString& oldPassword, const QString& newPassword, const QString& repeated);
    // The password dialog opens without the last one's complaint.
    Q_INVOKABLE void clearPasswordError();
    // "发布" of the announcement dialog: sends the trimmed text unless it is empty. True when sent.
    Q_INVOKABLE bool _announce(const QString& typed);
    // The announcement editor: the text cut to the server's limit (code points), and its counter
    // "<n>/<limit>".
    Q_INVOKABLE QString announcementCut(const QString& typed) const;
    Q_INVOKABLE QString announcementCounter(const QString& typed) const;
    // Whether the counter shows the limit reached.
    Q_INVOKABLE bool announcementFull(const QString& typed) const;
    // The two items that act on the first tap (logging out: unless it asks about the local copy
    // first, which it then keeps or deletes).
    Q_INVOKABLE void logout(bool keepLocalCopy = true);
    Q_INVOKABLE void clearHall();

    // The coroutines behind the two dialogs, for tests that wait for the end.
    QCoro::Task<void> changeUsername(QString typed);
    QCoro::Task<void> changePassword(QString oldPassword, QString newPassword);

Q_SIGNALS:
    void changed();
    void busyChanged();
    void usernameChangeEnded();
    void passwordChangeEnded();
    void passwordErrorChanged();

protected:
    void storeSet(AppState* previous) override;

private:
    QMetaObject::Connection m_storeConnection;
    bool m_renaming = false;
    bool m_changingPassword = false;
    QString m_passwordError;
    void setPasswordError(const QString& text);
    bool m_loggingOut = false;
};
