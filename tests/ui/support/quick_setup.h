#pragma once
// Setup of every Qt Quick Test executable made by halcyra_add_quicktest: the Halcyra theme, the
// module's import path, and a fresh real AppState (with its AppModels) per test file as the
// singletons `AppState` and `AppModels` (the same convention as the app). The store talks to
// https://127.0.0.1:<a closed port>, so account operations fail fast with their real error texts
// and nothing reaches a real server; link timings are short.

#include "app_models.h"
#include "app_state.h"

#include <QObject>
#include <memory>

class QQmlEngine;

// The real store plus the two switches a screen test needs and cannot reach through a server:
// a signed-in session and the link's up/down flag. Everything else is AppState's own code.
class QuickTestAppState : public AppState {
    Q_OBJECT
public:
    using AppState::AppState;

    // Stores a token and a user record, as a successful login does, and notifies.
    Q_INVOKABLE void signInForTest(const QString& userName, const QString& avatar = QString());
    // Sets the link flag as the hello / the end of the link do, and notifies.
    Q_INVOKABLE void setLinkUpForTest(bool up);
    // The base URL the store talks to (a closed local port).
    Q_INVOKABLE QString closedBaseUrl() const { return baseUrl(); }
};

class HttpsFixture;

// The store and its models of one test file; the models go first, they read the store.
class QuickTestSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::unique_ptr<QuickTestAppState> state;
    std::unique_ptr<AppModels> models;
};

// The context property `testTools`: a local HTTPS picture server (the test CA is trusted) and a
// look into the picture disk cache.
class QuickTestTools : public QObject {
    Q_OBJECT
    // "https://127.0.0.1:<port>"; every path serves a 64x32 PNG except "/missing.png" (404).
    Q_PROPERTY(QString imageServerUrl READ imageServerUrl CONSTANT)
public:
    explicit QuickTestTools(QObject* parent = nullptr);
    ~QuickTestTools() override;
    QString imageServerUrl() const;
    // How many requests the picture server has answered.
    Q_INVOKABLE int imageRequests() const;
    // Files stored in the picture disk cache directory.
    Q_INVOKABLE int cachedFiles() const;

private:
    std::unique_ptr<HttpsFixture> m_images;
};

class QuickTestSetup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine* engine);
};

// https://127.0.0.1:<port> where nothing listens (a port just bound and released).
QString closedLocalBaseUrl();
