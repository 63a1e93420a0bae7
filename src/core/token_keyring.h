#pragma once
// The login token in the system keyring (the Secret Service on Linux, the Credential Manager on
// Windows), never in a file of ours; and which account signed in last, which is no secret and
// lives in the settings so the app knows at start which entry to read.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringView>
#include <chrono>
#include <optional>

class TokenKeyring : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)
public:
    // What the login screen says once when the keyring could not keep the token.
    static constexpr QStringView kUnavailableNotice = u"系统钥匙串不可用，下次启动需要重新登录";
    // The keyring's service name for every entry of ours.
    static constexpr QStringView kService = u"Halcyra";
    // How long a job may wait for the keyring: a daemon that is stopped or hung never answers.
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    enum class Outcome {
        Found,  // read: the token is in `token`
        NotFound,  // read: no entry for the account
        Done,  // write or remove went through (removing a missing entry too)
        Unavailable,  // no keyring answered, or it refused; `failure` says how
    };
    Q_ENUM(Outcome)
    // Why the keyring was unavailable, for a log line and the tests.
    enum class Failure {
        None,
        NoService,  // the keychain library found no keyring backend to use
        Refused,  // locked and not unlocked, or access denied
        TimedOut,  // no answer within the bound
        // Any other error. A Secret Service missing from the bus, or no bus, is one: the library
        // tells it by text alone (it goes to the log).
        Other,
    };
    Q_ENUM(Failure)
    struct Result {
        Outcome outcome = Outcome::Unavailable;
        Failure failure = Failure::None;
        QString token;
    };

    struct LastAccount {
        QString baseUrl;
        QString userId;
        QString username;
    };

    explicit TokenKeyring(std::chrono::milliseconds bound = kDefaultBound, QObject* parent = nullptr);
    ~TokenKeyring() override;

    // Each job completes within the bound. A job whose TokenKeyring is destroyed first never
    // completes (its awaiting coroutine is abandoned, as the owner that awaits it is going away
    // too); the keyring's late answer then goes nowhere. An answer after the bound is ignored,
    // though the job itself still runs: the keyring library runs jobs one at a time, in order.
    QCoro::Task<Result> read(QString baseUrl, QString userId);
    QCoro::Task<Result> write(QString baseUrl, QString userId, QString token);
    QCoro::Task<Result> remove(QString baseUrl, QString userId);

    // False from the moment a job found the keyring unavailable until one reaches it again.
    bool available() const { return m_available; }
    std::chrono::milliseconds bound() const { return m_bound; }
    // For the jobs started from now on.
    void setBound(std::chrono::milliseconds bound) { m_bound = bound; }

    // The entry's key: server and account, "<baseUrl> <userId>", the base URL as ServerConfig
    // has it.
    static QString entryKey(const QString& baseUrl, const QString& userId);
    static const char* failureName(Failure failure);

    // Which account was signed in last, on which server (settings "Halcyra"/"Halcyra").
    static std::optional<LastAccount> lastAccount();
    static void setLastAccount(const QString& baseUrl, const QString& userId, const QString& username);
    static void clearLastAccount();

Q_SIGNALS:
    void availableChanged();

private:
    enum class Kind { Read, Write, Remove };
    QCoro::Task<Result> run(Kind kind, QString key, QString token);
    void setAvailable(bool available);

    std::chrono::milliseconds m_bound;
    bool m_available = true;
};
