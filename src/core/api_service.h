#pragma once
// The REST client: the few account operations that go over HTTPS with JSON bodies.

#include "config.h"
#include "error_text.h"
#include "records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <boost/json/object.hpp>
#include <chrono>
#include <exception>
#include <memory>

class QNetworkAccessManager;

// A failure the server reported (its "error" text, or "HTTP <status>").
// Its text form (what()) is the message alone.
class ApiException : public std::exception {
public:
    explicit ApiException(QString message, bool totpRequired = false);
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }
    // The reply said "totpRequired": a password login that needs (another) two-step code.
    bool totpRequired() const { return m_totpRequired; }

private:
    QString m_message;
    QByteArray m_utf8;
    bool m_totpRequired = false;
};

// A failure without an HTTP reply (refused connection, TLS failure, lost connection): the HTTP
// client's own description, unchanged; or "请求超时" when no complete reply came in time.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};


class ApiService {
public:
    // `nam` may be null: the service then makes its own QNetworkAccessManager.
    explicit ApiService(std::shared_ptr<const ServerConfig> config, QNetworkAccessManager* nam = nullptr);
    ~ApiService();
    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    const ServerConfig& config() const { return *m_config; }
    // Another server for the calls made from now on; calls already out finish where they went.
    void setConfig(std::shared_ptr<const ServerConfig> config) { m_config = std::move(config); }

    // Every call fails with NetworkError("请求超时") when its reply is not complete after this
    // long (30 s; tests shorten it), so no caller waits forever on a silent server.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // `code`: the two-step code, sent only when not empty.
    QCoro::Task<boost::json::object> login(QString username, QString password, QString code = {});
    // "register" is a C++ keyword.
    QCoro::Task<boost::json::object> registerUser(QString username, QString password, QString password2);
    QCoro::Task<boost::json::object> loginTotp(QString username, QString code);
    QCoro::Task<void> logout(QString token);
    QCoro::Task<void> changePassword(QString token, QString oldPassword, QString newPassword, QString newPassword2);
    QCoro::Task<UserPtr> changeUsername(QString token, QString newUsername);
    QCoro::Task<MomentPtr> postMoment(QString token, QString text, QList<QByteArray> images);
    QCoro::Task<TotpEnableResponse> enable2FA(QString token);
    QCoro::Task<void> confirm2FA(QString token, QString code);
    QCoro::Task<void> disable2FA(QString token, QString code);
    QCoro::Task<QList<SearchGroupPtr>> searchGroups(QString keyword);

    // What answers at the server's address: one group search without a keyword, which a chat
    // server refuses with its JSON verdict ("ok") and anything else answers otherwise. Never
    // throws; bounded by timeout() like every call.
    enum class Probe { Reachable, CertificateProblem, NotChatServer, Unreachable, TimedOut };
    QCoro::Task<Probe> probe();

    // Percent-encodes a URI component: every UTF-8 byte except ASCII letters, digits and - _ . ! ~ * ' ( ).
    static QString encodeUriComponent(const QString& s);

private:
    // POSTs the JSON body (keys in the given order) and completes with the decoded reply object.
    QCoro::Task<boost::json::object> _post(QString path, boost::json::object body);

    std::shared_ptr<const ServerConfig> m_config;
    QNetworkAccessManager* m_nam;
    std::unique_ptr<QNetworkAccessManager> m_ownNam;
    std::chrono::milliseconds m_timeout{30000};
};
