#include "halcyra_app.h"

#include "app_models.h"
#include "app_state.h"
#include "logging.h"
#include "network_access.h"
#include "qml_singletons.h"
#include "server_address_state.h"

#include <QUrl>

HalcyraApp::HalcyraApp(QObject* parent) :
    QObject(parent),
    m_state(std::make_unique<AppState>(std::make_shared<const ServerConfig>(ServerAddressState::savedBaseUrl()))),
    m_models(std::make_unique<AppModels>(*m_state)),
    m_engine(std::make_unique<QQmlApplicationEngine>())
{
    prepareEngine(*m_engine, m_state.get(), m_models.get());
}

HalcyraApp::~HalcyraApp()
{
    // Screens go first; they hold bindings to the store.
    m_engine.reset();
}

void HalcyraApp::prepareEngine(QQmlEngine& engine, AppState* state, AppModels* models)
{
    // A static module registers its qmldir under qrc:/Halcyra.
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The engine does not own its factory; one stateless factory serves every engine.
    static HalcyraNetworkAccessFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
    setQmlSingletons(engine, state, models);
}

bool HalcyraApp::load()
{
    m_engine->load(windowUrl());
    const bool loaded = !m_engine->rootObjects().isEmpty();
    if (loaded)
        qCDebug(lcUi, "main window loaded");
    else
        qCWarning(lcUi, "the main window could not be loaded");
    return loaded;
}

QUrl HalcyraApp::windowUrl()
{
    return QUrl(QStringLiteral("qrc:/Halcyra/views/shell/AppWindow.qml"));
}
