#pragma once
// Typed QML singletons of the module "HalcyraTest" for the screens' quick tests (import
// HalcyraTest). Each works on the store of the engine it is created for.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>

class AppState;
class HttpsFixture;
class QJSEngine;
class QQmlEngine;

// `TestStore`: the two states a screen test needs and cannot cheaply reach through a server: a
// signed-in session and the link's up/down flag. Everything else is AppState's own code.
class TestStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static TestStore* create(QQmlEngine* engine, QJSEngine*);

    // Stores a token and a user record (id "u-test"), as a successful login does, and notifies.
    Q_INVOKABLE void signIn(const QString& userName, const QString& avatar = QString());
    // Clears the session as a logout does (without the server), and notifies.
    Q_INVOKABLE void signOut();
    // Sets the link flag as the hello / the end of the link do, and notifies.
    Q_INVOKABLE void setLinkUp(bool up);
    // Stores a token and the user record decoded from JSON (as the server sends it) with the given
    // administrator flag, as a successful login does, and notifies.
    Q_INVOKABLE void signInAs(const QString& userJson, bool admin = false);
    // How long a toast stays, in milliseconds (2000 in the app).
    Q_INVOKABLE void setToastDuration(int ms);
    // An earlier run's cache for the user "u-cache" on the store's server: the hall with `hall`
    // messages, a direct conversation with the friend "老朋友" (id "u-friend") with `friendDraft`
    // as its draft (none when empty), no draft in the hall, and the hall open. Written and closed
    // before it returns.
    Q_INVOKABLE void writeCache(int hall, const QString& friendDraft = QString());
    // The drafts in the store's open cache once every write posted so far is stored ({room key:
    // text}); empty without a cache.
    Q_INVOKABLE QVariantMap cachedDrafts();
    // Signs in as "u-cache" and opens its cache as a start does, before any link (it shows when
    // the cache's worker has read it).
    Q_INVOKABLE void startFromCache();

private:
    explicit TestStore(QQmlEngine* engine);
    AppState* store() const;
    QQmlEngine* m_engine;
};

// `TestImages`: a local HTTPS picture server (the test CA is trusted) and a look into the
// picture disk cache.
class TestImages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // "https://127.0.0.1:<port>"; every path serves a 64x32 PNG except "/missing.png" (404).
    Q_PROPERTY(QString serverUrl READ serverUrl CONSTANT)
public:
    explicit TestImages(QObject* parent = nullptr);
    ~TestImages() override;
    QString serverUrl() const;
    // How many requests the picture server has answered.
    Q_INVOKABLE int requests() const;
    // Files stored in the picture disk cache directory.
    Q_INVOKABLE int cachedFiles() const;

private:
    std::unique_ptr<HttpsFixture> m_server;
};

// `TestAddressServers`: what can answer at an address typed into the server dialog, each on
// 127.0.0.1: a chat server (answers the probe as one, and logins), one whose certificate no
// trusted CA signed, an HTTPS server that is not a chat server, and a port where nothing listens.
class TestAddressServers : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString chatServer READ chatServer CONSTANT)
    Q_PROPERTY(QString wrongCertificate READ wrongCertificate CONSTANT)
    Q_PROPERTY(QString otherServer READ otherServer CONSTANT)
    Q_PROPERTY(QString nothingListening READ nothingListening CONSTANT)
public:
    explicit TestAddressServers(QObject* parent = nullptr);
    ~TestAddressServers() override;
    QString chatServer() const;
    QString wrongCertificate() const;
    QString otherServer() const;
    QString nothingListening() const { return m_closed; }
    // The paths the chat server was asked for, in order (query left out).
    Q_INVOKABLE QStringList chatServerPaths() const;

private:
    std::unique_ptr<QTemporaryDir> m_certDir;
    std::unique_ptr<HttpsFixture> m_chat;
    std::unique_ptr<HttpsFixture> m_wrongCert;
    std::unique_ptr<HttpsFixture> m_other;
    QString m_closed;
};
