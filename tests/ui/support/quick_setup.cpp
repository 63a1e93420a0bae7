#include "quick_setup.h"

#include "halcyra_app.h"
#include "theme.h"

#include <QGuiApplication>
#include <QHostAddress>
#include <QQmlEngine>
#include <QTcpServer>

using namespace std::chrono_literals;

void QuickTestAppState::signInForTest(const QString& userName, const QString& avatar)
{
    auto user = std::make_shared<User>();
    user->id = QStringLiteral("u-test");
    user->username = userName;
    if (!avatar.isEmpty())
        user->avatar = avatar;
    m_token = QStringLiteral("test-token");
    m_user = user;
    Q_EMIT changed();
}

void QuickTestAppState::setLinkUpForTest(bool up)
{
    m_wsConnected = up;
    if (up)
        m_everConnected = true;
    Q_EMIT changed();
}

QString closedLocalBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

void QuickTestSetup::applicationAvailable()
{
    buildTheme(*qGuiApp);
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    WsTiming timing;
    timing.authDelay = 10ms;
    timing.reconnectStep = 50ms;
    timing.reconnectMin = 50ms;
    timing.reconnectMax = 200ms;
    // One store per test file, parented to that file's engine.
    auto* state = new QuickTestAppState(std::make_shared<ServerConfig>(closedLocalBaseUrl()), timing, engine);
    HalcyraApp::prepareEngine(*engine, state);
}
