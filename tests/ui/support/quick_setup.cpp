#include "quick_setup.h"

#include "app_state_test_access.h"
#include "halcyra_app.h"
#include "https_fixture.h"
#include "network_access.h"
#include "test_ca.h"
#include "theme.h"

#include <QBuffer>
#include <QDirIterator>
#include <QGuiApplication>
#include <QHostAddress>
#include <QImage>
#include <QQmlContext>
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
    AppStateTestAccess::signIn(*this, QStringLiteral("test-token"), user, false, true);
}

void QuickTestAppState::setLinkUpForTest(bool up)
{
    AppStateTestAccess::setLinkUp(*this, up);
}

QString closedLocalBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

QuickTestTools::QuickTestTools(QObject* parent) : QObject(parent), m_images(std::make_unique<HttpsFixture>())
{
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(QColor(0x34, 0xC9, 0x8A));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    m_images->setHandler([png](const HttpsFixture::Request& request) {
        if (request.target == "/missing.png")
            return HttpsFixture::Reply{404, "not found", "text/plain"};
        return HttpsFixture::Reply{200, png, "image/png", false, {{"Cache-Control", "max-age=3600"}}};
    });
}

QuickTestTools::~QuickTestTools() = default;

QString QuickTestTools::imageServerUrl() const
{
    return m_images->baseUrl();
}

int QuickTestTools::imageRequests() const
{
    return int(m_images->requests().size());
}

int QuickTestTools::cachedFiles() const
{
    int count = 0;
    QDirIterator it(HalcyraNetworkAccessFactory::cacheDirectory(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

void QuickTestSetup::applicationAvailable()
{
    buildTheme(*qGuiApp);
    TestCa::instance().trustInQt();
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine)
{
    WsTiming timing;
    timing.authDelay = 10ms;
    timing.reconnectStep = 50ms;
    timing.reconnectMin = 50ms;
    timing.reconnectMax = 200ms;
    // One store and its models per test file, owned by that file's engine.
    auto* session = new QuickTestSession(engine);
    session->state = std::make_unique<QuickTestAppState>(std::make_shared<ServerConfig>(closedLocalBaseUrl()), timing);
    session->models = std::make_unique<AppModels>(*session->state);
    HalcyraApp::prepareEngine(*engine, session->state.get(), session->models.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testTools"), new QuickTestTools(engine));
}
