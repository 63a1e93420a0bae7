// Set-up of the quick tests of the contacts, discover and moments pages (suite "social"): each
// test file gets a real store (and its models) whose one server is a SocialServer on 127.0.0.1,
// reachable from QML as the singleton `Server` (import HalcyraSocialTest); the shared test
// singletons (import HalcyraTest) work on that store.

#include "quick_setup.h"
#include "social_server.h"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(HalcyraSocialTestPlugin)

namespace {

// The shared set-up, with the store pointed at a stand-in server of its own.
class SocialQuickSetup : public QuickTestSetup {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        auto* server = new SocialServer(engine);
        SocialServer::attach(engine, server);
        startQuickTestSession(engine, server->baseUrl());
    }
};

[[maybe_unused]] const bool registered
    = registerQuickSetup("social", [] { return std::unique_ptr<QObject>(new SocialQuickSetup); });

} // namespace

#include "social_quick_main.moc"
