#pragma once
// The session: who is signed in (token, user record, administrator flag), the sign-in flows and
// two-step verification over REST, and the link's side of it (whether its hello arrived, the
// extensions it announced, and the counters that let late answers know they are too late).

#include "records.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <boost/json/object.hpp>
#include <optional>

class StateHub;

class SessionArea {
public:
    explicit SessionArea(StateHub& hub) : m_hub(hub) { }

    const std::optional<QString>& token() const { return m_token; }
    const UserPtr& user() const { return m_user; }
    bool isAdmin() const { return m_isAdmin; }
    const QString& myId() const { return m_myId; }
    const QString& myName() const { return m_myName; }
    bool helloReceived() const { return m_helloReceived; }
    bool helloEverReceived() const { return m_helloEverReceived; }
    bool hasFeature(const QString& name) const { return m_features.contains(name); }
    const QStringList& features() const { return m_features; }
    quint64 linkEpoch() const { return m_linkEpoch; }
    quint64 sessionEpoch() const { return m_sessionEpoch; }
    // Replaces the user record (the profile screen after a name change); returns the areas.
    unsigned setUser(UserPtr user);
    // A login kept from an earlier run: its token and what is known of its user; returns the areas.
    unsigned restore(const QString& token, UserPtr user);
    // The user's id and name before any hello (what is kept on disk is keyed and owned by them).
    void adoptIdentity(const User& user);

    // ---- sign-in flows; each completes with nullopt on success, else the text to show ----
    // codeRequired: the server asks for a two-step code, or refused the one given; the error is
    // then its text.
    struct SignIn {
        std::optional<QString> error;
        bool codeRequired = false;
    };
    QCoro::Task<SignIn> loginWithCode(QString username, QString password, QString code);
    QCoro::Task<SignIn> registerUser(QString username, QString password, QString password2);
    QCoro::Task<SignIn> loginTotp(QString username, QString code);
    QCoro::Task<std::optional<TotpEnableResponse>> enable2FA();
    QCoro::Task<bool> switchTotp(QString code, bool enable);

    // ---- the link ----
    // The hello's own identity, role, administrator flag and extensions. `reconnected`: the link
    // came back after a loss in this run; `myIdChanged`: the user's id differs from before.
    // Returns the areas that changed.
    unsigned applyHello(const HelloMessage& hello, bool& reconnected, bool& myIdChanged);
    // The link ended; returns whether its hello had arrived.
    bool linkDropped();
    // What the end of a session clears (token, user, flags); returns the areas.
    unsigned end();

private:
    friend class AppStateTestAccess;  // defined by the tests only

    QCoro::Task<SignIn> _signIn(QCoro::Task<boost::json::object> request, QString failurePrefix);

    StateHub& m_hub;
    std::optional<QString> m_token;
    UserPtr m_user;
    bool m_isAdmin = false;
    QString m_myId;
    QString m_myName = QStringLiteral("我");
    bool m_helloReceived = false;
    bool m_helloEverReceived = false;
    QStringList m_features;  // of the last hello
    // Counts ended links: a time-out set for one link must not fail a message on the next.
    quint64 m_linkEpoch = 0;
    // Counts ended sessions, so a reply that arrives after a logout can tell it is too late.
    quint64 m_sessionEpoch = 0;
};
