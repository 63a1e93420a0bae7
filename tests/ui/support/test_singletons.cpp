/*
 * Gives the quick tests direct control of their engine's store, and local HTTPS servers whose
 * requests they can look at afterwards. The TestStore operations look the store up through the
 * engine at call time and change nothing when there is none. The cache calls build on each other:
 * writeCache fills the cache of the user "u-cache", startFromCache signs that user in and opens
 * it, and cachedDrafts reads back what the open cache holds. The picture and address servers are
 * set up completely in the constructors and live as long as their singleton.
 */
#include "test_singletons.h"

#include "app_state_test_access.h"
#include "https_fixture.h"
#include "local_cache.h"
#include "network_access.h"
#include "qml_singletons.h"
#include "quick_setup.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QTest>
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
    // Without an avatar argument the record's field stays as User made it, instead of being set to
    // an empty string.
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
    // The parser reads through a view into these bytes, so they need a name that outlives the
    // call.
    const QByteArray utf8 = userJson.toUtf8();
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), ec);
    // Malformed text is reported through ec, not thrown. Valid JSON of another kind, such as [1],
    // is refused here too, because get_object below needs an object.
    if (!s || ec || !v.is_object()) {
        qWarning("TestStore.signInAs: no store, or not a JSON object");
        return;
    }
    AppStateTestAccess::signIn(*s, QStringLiteral("test-token"), User::fromJson(v.get_object()), admin, true);
}

void TestStore::writeCache(int hall, const QString& friendDraft)
{
    AppState* s = store();
    if (!s)
        return;
    // The path depends on the server address and the user id, so the id has to be the one
    // startFromCache signs in with.
    LocalCache cache(LocalCache::pathFor(s->baseUrl(), QStringLiteral("u-cache")));
    const auto message = [](const QString& id, const QString& from, const QString& content, qint64 time) {
        auto m = std::make_shared<ChatMessage>();
        m->id = id;
        m->from = from;
        m->fromName = from == QLatin1String("u-cache") ? QStringLiteral("缓存君") : QStringLiteral("老朋友");
        m->content = content;
        m->time = time;
        return m;
    };
    QList<ChatMessagePtr> messages;
    // Messages are one second apart: with hall = 3 they are h1 to h3, at 1700000001000 to
    // 1700000003000. With 0 the hall is stored empty. The direct message below has the time hall
    // message 100 would have.
    for (int i = 1; i <= hall; ++i)
        messages << message(QStringLiteral("h%1").arg(i), QStringLiteral("u-friend"), QStringLiteral("大厅第%1条").arg(i),
                            1700000000000 + i * 1000);
    cache.replaceRoom(QStringLiteral("global"), messages);
    auto dm = message(QStringLiteral("d1"), QStringLiteral("u-friend"), QStringLiteral("在吗"), 1700000100000);
    dm->to = QStringLiteral("u-cache");
    cache.replaceRoom(QStringLiteral("dm:u-friend"), {dm});
    auto friendUser = std::make_shared<User>();
    friendUser->id = QStringLiteral("u-friend");
    friendUser->username = QStringLiteral("老朋友");
    cache.setFriends({friendUser});
    cache.setOpenRoom(Room{QStringLiteral("global"), QString(), QStringLiteral("公共大厅")});
    cache.setDraft(QStringLiteral("dm:u-friend"), friendDraft);
    cache.setDraft(QStringLiteral("global"), QString());
}

QVariantMap TestStore::cachedDrafts()
{
    QVariantMap out;
    AppState* s = store();
    if (!s || !s->cache())
        return out;
    // Set by the callback; until then the wait below keeps the event loop running, for at most
    // five seconds.
    bool loaded = false;
    // A load sees every write posted before it.
    s->cache()->load([&](CachedState state) {
        for (auto it = state.drafts.cbegin(); it != state.drafts.cend(); ++it)
            out.insert(it.key(), it.value());
        loaded = true;
    });
    if (!QTest::qWaitFor([&] { return loaded; }, 5000))
        qWarning("TestStore.cachedDrafts: the cache did not answer");
    return out;
}

void TestStore::startFromCache()
{
    AppState* s = store();
    if (!s)
        return;
    auto user = std::make_shared<User>();
    user->id = QStringLiteral("u-cache");
    user->username = QStringLiteral("缓存君");
    // Signing in comes first: openCache gets only the store, and the cache belongs to a user.
    AppStateTestAccess::signIn(*s, QStringLiteral("test-token"), user, false, true);
    AppStateTestAccess::openCache(*s);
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
    // The encoded picture is captured by value, since the handler runs long after the
    // constructor's locals are gone. The target is compared whole, so "/missing.png?x" would still
    // get the picture.
    m_server->setHandler([png](const HttpsFixture::Request& request) {
        if (request.target == "/missing.png")
            return HttpsFixture::Reply{404, "not found", "text/plain"};
        // The max-age lets the picture be kept in the disk cache that cachedFiles counts.
        return HttpsFixture::Reply{200, png, "image/png", false, {{"Cache-Control", "max-age=3600"}}};
    });
}

// Defined here because the header only forward-declares HttpsFixture, and unique_ptr needs the
// complete type to delete it.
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
    // Counts files at every depth but no folders; a directory that does not exist yet gives 0.
    QDirIterator it(HalcyraNetworkAccessFactory::cacheDirectory(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

TestAddressServers::TestAddressServers(QObject* parent) :
    QObject(parent),
    m_certDir(std::make_unique<QTemporaryDir>()),
    m_chat(std::make_unique<HttpsFixture>()),
    m_other(std::make_unique<HttpsFixture>()),
    m_closed(closedLocalBaseUrl())
{
    // A chat server refuses a search without a keyword with its JSON verdict.
    m_chat->setHandler([](const HttpsFixture::Request& request) {
        if (request.target.startsWith("/api/search-groups"))
            return HttpsFixture::Reply{400, R"({"ok":false,"error":"请输入搜索关键词"})"};
        // Any other path gets a successful login answer.
        return HttpsFixture::Reply{200, R"({"token":"tk","user":{"id":"u1","username":"alice"}})"};
    });
    m_other->setReply(200, "<!doctype html><title>It works</title>", "text/html");
    // Self-signed: valid for 127.0.0.1, but signed by no CA the app trusts.
    QProcess openssl;
    // The relative names k.pem and c.pem then land in the temporary folder, which is removed with
    // this object.
    openssl.setWorkingDirectory(m_certDir->path());
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   "k.pem", "-out", "c.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // A missing openssl also ends here. qFatal stops the whole run, as the address tests cannot do
    // without this certificate.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        qFatal("openssl could not make a self-signed certificate");
    // Made last, because the fixture needs the certificate and key files to exist.
    m_wrongCert = std::make_unique<HttpsFixture>(m_certDir->filePath(QStringLiteral("c.pem")),
                                                 m_certDir->filePath(QStringLiteral("k.pem")));
}

TestAddressServers::~TestAddressServers() = default;

QString TestAddressServers::chatServer() const
{
    return m_chat->baseUrl();
}

QString TestAddressServers::wrongCertificate() const
{
    return m_wrongCert->baseUrl();
}

QString TestAddressServers::otherServer() const
{
    return m_other->baseUrl();
}

QStringList TestAddressServers::chatServerPaths() const
{
    QStringList out;
    // "/api/search-groups?q=x" becomes "/api/search-groups"; without a question mark indexOf gives
    // -1 and the target is kept whole.
    for (const HttpsFixture::Request& r : m_chat->requests())
        out << QString::fromUtf8(r.target.left(r.target.indexOf('?') < 0 ? r.target.size() : r.target.indexOf('?')));
    return out;
}
