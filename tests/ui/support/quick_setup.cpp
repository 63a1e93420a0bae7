/*
 * Prepares a quick test run: theme, certificate trust and settings for the whole process, then a
 * store with its models for each QML engine. The stores share one test clock, wall time plus a
 * lead that tests can advance.
 */
#include "quick_setup.h"

#include "halcyra_app.h"
#include "test_ca.h"
#include "theme.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QHostAddress>
#include <QQmlEngine>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {
qint64 g_clockLeadUs = 0;
}  // namespace

AppState::Clock quickTestClock()
{
    // The lead is read at every call, so an advance also reaches clocks already handed out.
    return [] { return QDateTime::currentMSecsSinceEpoch() * 1000 + g_clockLeadUs; };
}

void advanceQuickTestClock(qint64 microseconds)
{
    g_clockLeadUs += microseconds;
}

QString closedLocalBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

void QuickTestSetup::applicationAvailable()
{
    buildTheme(*qGuiApp);
    TestCa::instance().trustInQt();
    // Per-machine settings (the chosen server address) go to a folder of this run only.
    static QTemporaryDir settings;
    // Affects only QSettings objects created afterwards. The directory is static because a local
    // one would be deleted on return.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    startQuickTestSession(engine, closedLocalBaseUrl());
}

void startQuickTestSession(QQmlEngine* engine, const QString& baseUrl)
{
    WsTiming timing;
    timing.authDelay = 10ms;
    timing.reconnectStep = 50ms;
    timing.reconnectMin = 50ms;
    timing.reconnectMax = 200ms;
    // One store and its models per test file, owned by that file's engine.
    auto* session = new QuickTestSession(engine);
    // The store comes first because the models are built from a reference to it.
    session->state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing, quickTestClock());
    session->models = std::make_unique<AppModels>(*session->state);
    HalcyraApp::prepareEngine(*engine, session->state.get(), session->models.get());
}
