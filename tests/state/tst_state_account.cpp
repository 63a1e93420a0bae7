// The store's account side against real local HTTPS servers: the toast timers, the login flows
// and their texts, two-step verification, and overlapping group searches.

#include "https_fixture.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

// An HTTPS server that holds every request until the test answers it, so replies can be made to
// arrive in any order.
class HeldServer : public QObject {
public:
    HeldServer()
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        QFile cert(TestCa::instance().serverCertPath()), key(TestCa::instance().serverKeyPath());
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        conf.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        conf.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(conf);
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (m_server.hasPendingConnections()) {
                auto* s = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
                connect(s, &QSslSocket::readyRead, this, [this, s] { onReadable(s); });
                connect(s, &QSslSocket::disconnected, this, [this, s] { m_closed.insert(s); });
                if (s->bytesAvailable() > 0)
                    onReadable(s);
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()); }
    bool waitForRequests(int n)
    {
        return QTest::qWaitFor([&] { return int(m_held.size()) >= n; }, 5000);
    }
    QByteArray target(int i) const { return m_held.at(i).second; }
    // Whether the client closed the connection of the i-th request before it was answered.
    bool closedByClient(int i) const { return m_closed.contains(m_held.at(i).first); }
    void answer(int i, const QByteArray& body)
    {
        QSslSocket* s = m_held.at(i).first;
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }

private:
    void onReadable(QSslSocket* s)
    {
        QByteArray& buf = m_buffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_held.append({s, buf.left(buf.indexOf("\r\n")).split(' ').value(1)});
        buf.clear();
    }
    QSslServer m_server;
    QList<std::pair<QSslSocket*, QByteArray>> m_held;
    QHash<QSslSocket*, QByteArray> m_buffers;
    QSet<QSslSocket*> m_closed;
};

// A base URL whose port nobody listens on.
QString closedBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

QByteArray loginReply(const char* role)
{
    return QByteArray(R"({"token":"tk","user":{"id":"u1","username":"alice","role":")") + role
        + R"(","totpEnabled":false,"avatar":"/a.png"}})";
}

}  // namespace

class TestStateAccount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestCa::instance().trustInQt(); }
    void toastNewerTextOutlivesOlderTimer();
    void toastSameTextTwice();
    void loginFlows_data();
    void loginFlows();
    void loginSetsAdminFlag();
    void loginKeepsWhatEarlierStepsStored();
    void twoStepWithoutToken();
    void twoStepFlows();
    void searchEmptyKeyword();
    void overlappingSearches();
    void failedSearchKeepsResults();
    void storeGoesAwayDuringSearch();
    void repliesAfterLogoutChangeNothing();
};

void TestStateAccount::toastNewerTextOutlivesOlderTimer()
{
    // A's timer is due first and finds B showing. B is shown before the event loop runs at all,
    // so no pause of a loaded machine can let A's timer fire early; a delay only makes A's later.
    AppState state;
    QList<std::pair<qint64, QString>> seen;
    QElapsedTimer clock;
    clock.start();
    connect(&state, &AppState::changed, this, [&] { seen.append({clock.elapsed(), state.toastText()}); });
    state.setToastDuration(300ms);
    state.showToast("A");
    state.setToastDuration(600ms);
    const qint64 bAt = clock.elapsed();
    state.showToast("B");
    QTRY_VERIFY_WITH_TIMEOUT(!state.toastVisible(), 5000);
    // Timers fire in the order they are due: A's has run by now, so nothing else can come.
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(0).second, QStringLiteral("A"));
    QCOMPARE(seen.at(1).second, QStringLiteral("B"));
    QCOMPARE(seen.at(2).second, QString());
    QVERIFY2(seen.at(2).first - bAt >= 600, qPrintable(QString::number(seen.at(2).first - bAt)));
}

void TestStateAccount::toastSameTextTwice()
{
    // The first timer (due after 300 ms) clears the text the second call showed again; the
    // second timer (2 s) then finds nothing to clear. Timers fire in the order they are due, so
    // a marker due after the second proves it has run; only the first clear's time has a bound,
    // and a loaded machine would have to stall for well over a second to break it.
    AppState state;
    QList<qint64> cleared;
    QElapsedTimer clock;
    clock.start();
    connect(&state, &AppState::changed, this, [&] {
        if (!state.toastVisible())
            cleared.append(clock.elapsed());
    });
    state.setToastDuration(300ms);
    state.showToast("same");
    state.setToastDuration(2000ms);
    const qint64 secondAt = clock.elapsed();
    state.showToast("same");
    bool secondTimerDone = false;
    QTimer::singleShot(2000ms, Qt::PreciseTimer, this, [&] { secondTimerDone = true; });
    QTRY_VERIFY_WITH_TIMEOUT(!state.toastVisible(), 5000);
    QVERIFY2(cleared.at(0) - secondAt < 2000, qPrintable(QString::number(cleared.at(0) - secondAt)));
    QTRY_VERIFY_WITH_TIMEOUT(secondTimerDone, 10000);
    QCOMPARE(cleared.size(), 1);
}

void TestStateAccount::loginFlows_data()
{
    QTest::addColumn<QString>("flow");  // login, register, totp
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<QString>("expected");  // exact text, or a prefix followed by "…"
    QTest::newRow("login 401 text alone") << "login" << 401 << QByteArray(R"({"error":"用户名或密码错误"})") << false
                                          << QStringLiteral("用户名或密码错误");
    QTest::newRow("login transport failure") << "login" << 0 << QByteArray() << true << QStringLiteral("登录失败: …");
    QTest::newRow("register server text alone")
        << "register" << 400 << QByteArray(R"({"error":"用户名已存在"})") << false << QStringLiteral("用户名已存在");
    QTest::newRow("register transport failure")
        << "register" << 0 << QByteArray() << true << QStringLiteral("注册失败: …");
    QTest::newRow("totp server text alone")
        << "totp" << 400 << QByteArray(R"({"error":"验证码错误"})") << false << QStringLiteral("验证码错误");
    QTest::newRow("totp transport failure") << "totp" << 0 << QByteArray() << true << QStringLiteral("登录失败: …");
    QTest::newRow("login token of the wrong type")
        << "login" << 200 << QByteArray(R"({"token":5,"user":{}})") << false << QStringLiteral("登录失败: …");
    QTest::newRow("register success") << "register" << 200 << loginReply("user") << false << QString();
    QTest::newRow("totp success") << "totp" << 200 << loginReply("user") << false << QString();
}

void TestStateAccount::loginFlows()
{
    QFETCH(QString, flow);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, unreachable);
    QFETCH(QString, expected);
    HttpsFixture server;
    server.enqueue({status, body});
    AppState state(std::make_shared<ServerConfig>(unreachable ? closedBaseUrl() : server.baseUrl()));
    QSignalSpy changed(&state, &AppState::changed);
    TaskOutcome<std::optional<QString>> outcome;
    if (flow == "login")
        outcome = runTask(state.login("alice", "pw"));
    else if (flow == "register")
        outcome = runTask(state.registerUser("alice", "pw", "pw"));
    else
        outcome = runTask(state.loginTotp("alice", "123456"));
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.error);  // never raises
    const std::optional<QString> text = *outcome.value;
    if (expected.isEmpty()) {
        QVERIFY2(!text, qPrintable(text.value_or(QString())));
        QCOMPARE(state.token(), std::optional<QString>("tk"));
        QCOMPARE(state.userName(), QStringLiteral("alice"));
        QCOMPARE(changed.size(), 1);
    } else if (expected.endsWith(QStringLiteral("…"))) {
        QVERIFY(text);
        const QString prefix = expected.chopped(1);
        QVERIFY2(text->startsWith(prefix) && text->size() > prefix.size(), qPrintable(*text));
        QVERIFY(!state.loggedIn());
        QCOMPARE(changed.size(), 0);
    } else {
        QCOMPARE(text, std::optional<QString>(expected));
        QVERIFY(!state.loggedIn());
        QCOMPARE(changed.size(), 0);
    }
    QCOMPARE(server.requests().size(), unreachable ? 0 : 1);
}

void TestStateAccount::loginSetsAdminFlag()
{
    HttpsFixture server;
    server.enqueue({200, loginReply("admin")});
    server.enqueue({200, loginReply("bot")});
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    QVERIFY(!runTask(state.login("alice", "pw")).value->has_value());
    QVERIFY(state.isAdmin());
    QCOMPARE(state.userAvatar(), QStringLiteral("/a.png"));
    QVERIFY(!runTask(state.login("alice", "pw")).value->has_value());
    QVERIFY(!state.isAdmin());
    // Logging in never opens the link.
    QVERIFY(!state.ws().token());
}

void TestStateAccount::loginKeepsWhatEarlierStepsStored()
{
    HttpsFixture server;
    server.enqueue({200, R"({"token":"t2","user":"not an object"})"});
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    QSignalSpy changed(&state, &AppState::changed);
    const auto text = *runTask(state.login("alice", "pw")).value;
    QVERIFY(text && text->startsWith(QStringLiteral("登录失败: ")));
    QCOMPARE(state.token(), std::optional<QString>("t2"));
    QVERIFY(!state.user());
    QCOMPARE(changed.size(), 0);
}

void TestStateAccount::twoStepWithoutToken()
{
    HttpsFixture server;
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    QCOMPARE(*runTask(state.confirm2FA("123456")).value, false);
    QCOMPARE(*runTask(state.disable2FA("123456")).value, false);
    QVERIFY(!runTask(state.enable2FA()).value->has_value());
    QVERIFY(!state.toast());
    QCOMPARE(server.requests().size(), 0);
}

void TestStateAccount::twoStepFlows()
{
    HttpsFixture server;
    server.enqueue({200, loginReply("user")});
    server.enqueue({200, R"({"ok":true,"secret":"S","uri":"otpauth://x"})"});
    server.enqueue({200, R"({"ok":true})"});
    server.enqueue({400, R"({"error":"验证码错误"})"});
    server.enqueue({200, R"({"ok":true})"});
    server.enqueue({500, R"({"error":"服务器错误"})"});
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    QVERIFY(!runTask(state.login("alice", "pw")).value->has_value());
    const UserPtr before = state.user();

    const auto enabled = *runTask(state.enable2FA()).value;
    QVERIFY(enabled);
    QCOMPARE(enabled->secret, std::optional<QString>("S"));

    QSignalSpy changed(&state, &AppState::changed);
    QVERIFY(*runTask(state.confirm2FA("111111")).value);
    QVERIFY(state.totpEnabled());
    QVERIFY(state.user() != before);  // a new record, otherwise equal
    QCOMPARE(state.user()->id, before->id);
    QCOMPARE(state.user()->avatar, before->avatar);
    QCOMPARE(changed.size(), 1);

    QVERIFY(!*runTask(state.disable2FA("000000")).value);
    QCOMPARE(state.toastText(), QStringLiteral("关闭失败: 验证码错误"));
    QVERIFY(state.totpEnabled());  // no field changes on failure

    QVERIFY(*runTask(state.disable2FA("222222")).value);
    QVERIFY(!state.totpEnabled());

    QVERIFY(!runTask(state.enable2FA()).value->has_value());
    QCOMPARE(state.toastText(), QStringLiteral("开启失败: 服务器错误"));
    QVERIFY(server.requests().at(2).body.contains("\"111111\""));
}

void TestStateAccount::searchEmptyKeyword()
{
    HttpsFixture server;
    server.setReply(200, R"({"ok":true,"groups":[{"id":"G","name":"n"}]})");
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    runTask(state.searchGroups("n"));
    QCOMPARE(state.searchResults().size(), 1);
    QSignalSpy changed(&state, &AppState::changed);
    runTask(state.searchGroups(""));
    QCOMPARE(state.searchResults().size(), 0);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!state.searching());
}

void TestStateAccount::overlappingSearches()
{
    HeldServer server;
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    state.startSearch("a");
    QVERIFY(state.searching());
    state.startSearch("ab");
    QVERIFY(server.waitForRequests(2));
    const int older = server.target(0).endsWith("=a") ? 0 : 1;
    const int newer = 1 - older;

    // The newer keyword answers first; the older reply arrives last and wins.
    server.answer(newer, R"({"ok":true,"groups":[{"id":"AB","name":"ab"}]})");
    QTRY_VERIFY(!state.searching());  // cleared by the first completion
    QCOMPARE(state.searchResults().at(0)->id, QStringLiteral("AB"));
    server.answer(older, R"({"ok":true,"groups":[{"id":"A1","name":"a1"},{"id":"A2","name":"a2"}]})");
    QTRY_COMPARE(state.searchResults().size(), 2);
    QCOMPARE(state.searchResults().at(0)->id, QStringLiteral("A1"));
    QVERIFY(!state.searching());

    // An empty keyword clears at once, but a search still outstanding stores its result.
    state.startSearch("x");
    QVERIFY(server.waitForRequests(3));
    state.startSearch("");
    QCOMPARE(state.searchResults().size(), 0);
    QVERIFY(state.searching());
    server.answer(2, R"({"ok":true,"groups":[{"id":"X","name":"x"}]})");
    QTRY_COMPARE(state.searchResults().size(), 1);
    QVERIFY(!state.searching());
}

void TestStateAccount::failedSearchKeepsResults()
{
    HttpsFixture server;
    server.enqueue({200, R"({"ok":true,"groups":[{"id":"G","name":"n"}]})"});
    server.enqueue({200, R"({"ok":false,"error":"太频繁"})"});
    server.enqueue({502, "<html>Bad Gateway</html>", "text/html"});  // not JSON: a decoding failure
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    runTask(state.searchGroups("n"));
    runTask(state.searchGroups("m"));
    QCOMPARE(state.toastText(), QStringLiteral("搜索失败: 太频繁"));
    QCOMPARE(state.searchResults().size(), 1);
    runTask(state.searchGroups("k"));
    QVERIFY(state.toastText().startsWith(QStringLiteral("搜索失败: ")));
    QVERIFY(state.toastText().size() > 6);
    QCOMPARE(state.searchResults().size(), 1);
    QVERIFY(!state.searching());
}

// The store goes away with a search out: the request is abandoned (its connection closed by the
// client), so no reply can reach the store that is gone.
void TestStateAccount::storeGoesAwayDuringSearch()
{
    HeldServer server;
    auto state = std::make_unique<AppState>(std::make_shared<ServerConfig>(server.baseUrl()));
    state->startSearch("a");
    QVERIFY(server.waitForRequests(1));
    QVERIFY(!server.closedByClient(0));
    state.reset();
    QTRY_VERIFY(server.closedByClient(0));
}

// Replies of a session that has ended arrive while the next user is logged in: they must not
// reach that user's record, toast or search results.
void TestStateAccount::repliesAfterLogoutChangeNothing()
{
    HeldServer server;
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    state.startSearch("a");
    QVERIFY(server.waitForRequests(1));
    QVERIFY(state.searching());
    const auto loginAsAlice = [&state, &server](int request) {
        bool done = false;
        [](AppState& s, bool& d) -> QCoro::Task<> {
            co_await s.login("alice", "pw");
            d = true;
        }(state, done);
        QVERIFY(server.waitForRequests(request + 1));
        server.answer(request, loginReply("user"));
        QTRY_VERIFY(done);
    };
    loginAsAlice(1);
    QVERIFY(state.loggedIn());

    std::optional<bool> confirmed;
    [](AppState& s, std::optional<bool>& out) -> QCoro::Task<> { out = co_await s.confirm2FA("111111"); }(state,
                                                                                                          confirmed);
    bool enableDone = false;
    std::optional<TotpEnableResponse> enabled;
    [](AppState& s, std::optional<TotpEnableResponse>& out, bool& d) -> QCoro::Task<> {
        out = co_await s.enable2FA();
        d = true;
    }(state, enabled, enableDone);
    QVERIFY(server.waitForRequests(4));
    const int confirmAt = server.target(2) == "/api/2fa/confirm" ? 2 : 3;

    bool loggedOut = false;
    [](AppState& s, bool& d) -> QCoro::Task<> {
        co_await s.logout();
        d = true;
    }(state, loggedOut);
    QVERIFY(server.waitForRequests(5));
    server.answer(4, R"({"ok":true})");
    QTRY_VERIFY(loggedOut);
    QVERIFY(!state.searching());
    loginAsAlice(5);  // the next session (same account here; only the session matters)
    const UserPtr next = state.user();

    server.answer(0, R"({"ok":true,"groups":[{"id":"G","name":"g"}]})");
    server.answer(confirmAt, R"({"ok":true})");
    server.answer(5 - confirmAt, R"({"ok":true,"secret":"S","uri":"otpauth://x"})");
    QTRY_VERIFY(confirmed.has_value() && enableDone);
    QTest::qWait(50);
    QCOMPARE(state.searchResults().size(), 0);
    QVERIFY(!state.searching());
    QCOMPARE(state.user(), next);
    QVERIFY(!state.totpEnabled());
    QVERIFY(!enabled.has_value());  // the old session's secret is handed to no one
    QVERIFY(!state.toast());
}

HALCYRA_TEST_GUILESS_MAIN(TestStateAccount)
#include "tst_state_account.moc"
