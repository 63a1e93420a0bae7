#include "test_singletons.h"

#include "app_state_test_access.h"
#include "https_fixture.h"
#include "network_access.h"
#include "qml_singletons.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QQmlEngine>
#include <boost/json/parse.hpp>

TestStore::TestStore(QQmlEngine* engine) : m_engine(engine)
{ }

TestStore* TestStore::create(QQmlEngine* engine, QJSEngine*)
{
    return new TestStore(engine);
}

AppState* TestStore::store() const
{
    return qmlAppState(m_engine);
}

void TestStore::signIn(const QString& userName, const QString& avatar)
{
    AppState* s = store();
    if (!s)
        return;
    auto user = std::make_shared<User>();
    user->id = QStringLiteral("u-test");
    user->username = userName;
    if (!avatar.isEmpty())
        user->avatar = avatar;
    AppStateTestAccess::signIn(*s, QStringLiteral("test-token"), user, false, true);
}

void TestStore::signOut()
{
    if (AppState* s = store())
        AppStateTestAccess::signOut(*s);
}

void TestStore::setLinkUp(bool up)
{
    if (AppState* s = store())
        AppStateTestAccess::setLinkUp(*s, up);
}

void TestStore::signInAs(const QString& userJson, bool admin)
{
    AppState* s = store();
    const QByteArray utf8 = userJson.toUtf8();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), ec);
    if (!s || ec || !v.is_object()) {
        qWarning("TestStore.signInAs: no store, or not a JSON object");
        return;
    }
    AppStateTestAccess::signIn(*s, QStringLiteral("test-token"), User::fromJson(v.get_object()), admin, true);
}

void TestStore::setToastDuration(int ms)
{
    if (AppState* s = store())
        s->setToastDuration(std::chrono::milliseconds(ms));
}

TestImages::TestImages(QObject* parent) : QObject(parent), m_server(std::make_unique<HttpsFixture>())
{
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(QColor(0x34, 0xC9, 0x8A));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    m_server->setHandler([png](const HttpsFixture::Request& request) {
        if (request.target == "/missing.png")
            return HttpsFixture::Reply{404, "not found", "text/plain"};
        return HttpsFixture::Reply{200, png, "image/png", false, {{"Cache-Control", "max-age=3600"}}};
    });
}

TestImages::~TestImages() = default;

QString TestImages::serverUrl() const
{
    return m_server->baseUrl();
}

int TestImages::requests() const
{
    return int(m_server->requests().size());
}

int TestImages::cachedFiles() const
{
    int count = 0;
    QDirIterator it(HalcyraNetworkAccessFactory::cacheDirectory(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}
