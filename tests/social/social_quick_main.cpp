// Qt Quick Test runner of the contacts, discover and moments pages: each test file gets a real
// store (and its models) whose one server is a SocialServer on 127.0.0.1, reachable from QML as
// the singleton `Server` (import HalcyraSocialTest); the shared test singletons (import
// HalcyraTest) work on that store.

#include "app_models.h"
#include "halcyra_app.h"
#include "quick_setup.h"
#include "social_server.h"
#include "test_ca.h"
#include "theme.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)
Q_IMPORT_QML_PLUGIN(HalcyraTestPlugin)
Q_IMPORT_QML_PLUGIN(HalcyraSocialTestPlugin)

using namespace std::chrono_literals;

class SocialQuickSetup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void applicationAvailable()
    {
        buildTheme(*qGuiApp);
        TestCa::instance().trustInQt();
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        auto* server = new SocialServer(engine);
        SocialServer::attach(engine, server);
        WsTiming timing;
        timing.authDelay = 10ms;
        timing.reconnectStep = 50ms;
        timing.reconnectMin = 50ms;
        timing.reconnectMax = 200ms;
        auto* session = new QuickTestSession(engine);
        session->state
            = std::make_unique<AppState>(std::make_shared<ServerConfig>(server->baseUrl()), timing, quickTestClock());
        session->models = std::make_unique<AppModels>(*session->state);
        HalcyraApp::prepareEngine(*engine, session->state.get(), session->models.get());
    }
};

QUICK_TEST_MAIN_WITH_SETUP(halcyra_social, SocialQuickSetup)

#include "social_quick_main.moc"
