#pragma once
// Setup of every Qt Quick Test executable made by halcyra_add_quicktest: the Halcyra theme, the
// module's import path, and a fresh real AppState (with its AppModels) per test file as the
// singletons `AppState` and `AppModels` (the same convention as the app). The store talks to
// https://127.0.0.1:<a closed port>, so account operations fail fast with their real error texts
// and nothing reaches a real server; link timings are short. What a test needs beyond the store's
// own operations comes from the typed singletons of the module "HalcyraTest" (test_singletons.h).

#include "app_models.h"
#include "app_state.h"

#include <QObject>
#include <functional>
#include <memory>

class QQmlEngine;

// The store and its models of one test file; the models go first, they read the store.
class QuickTestSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
};

class QuickTestSetup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine* engine);
};

// Gives `engine` a fresh store talking to `baseUrl` (short link timings, the quick tests' clock)
// with its models, owned by the engine, as the singletons every screen reads.
void startQuickTestSession(QQmlEngine* engine, const QString& baseUrl);

// https://127.0.0.1:<port> where nothing listens (a port just bound and released).
QString closedLocalBaseUrl();

// The clock the quick tests' stores run on: the system clock plus a lead that only grows.
AppState::Clock quickTestClock();
// Moves the clock ahead, e.g. past the send throttle.
void advanceQuickTestClock(qint64 microseconds);

// A folder whose quick tests need more than the shared set-up registers its own under a suite name;
// `halcyra_quick_tests <suite> -input <folder>` runs that folder with it (quicktest_main.cpp).
using QuickSetupFactory = std::function<std::unique_ptr<QObject>()>;
bool registerQuickSetup(const char* suite, QuickSetupFactory make);
