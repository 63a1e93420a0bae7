// The real-time session of the store: the hello snapshot, link loss, logout, and the mended ban/kick
// (the session ends for good, the link is closed and the next login gets a link of its own).
// Events go through WsService's real dispatcher; the ban/kick and logout cases run against real
// local servers.

#include "app_state_test_access.h"
#include "https_fixture.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

// Opens the session directly, as a successful login would leave it.
class SessionState : public AppState {
public:
    using AppState::AppState;
    void signIn(const QString& token, const QString& userId, bool admin = false)
    {
        auto u = std::make_shared<User>();
        u->id = userId;
        u->username = QStringLiteral("name-") + userId;
        if (admin)
            u->role = QStringLiteral("admin");
        AppStateTestAccess::signIn(*this, token, u, admin);
    }
    bool restClientCreated() const { return AppStateTestAccess::restClientCreated(*this); }
};

WsTiming fastTiming()
{
    WsTiming t;
    t.authDelay = 20ms;
    t.heartbeatInterval = 60s;
    t.reconnectStep = 100ms;
    t.reconnectMin = 50ms;
    t.reconnectMax = 200ms;
    return t;
}

// A base URL whose port nobody listens on.
QString closedBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

// A snapshot that fills every list the session clears.
std::string fullHello(const QString& me)
{
    return hello(me, R"("isAdmin":true,"hallName":"大厅X","announcement":"公告1",
        "globalMsgs":[{"id":"g1","from":"me","content":"hi","time":1},{"id":"g2","from":"p","content":"yo","time":2}],
        "groups":[{"id":"G1","name":"组一","owner":"me","members":["me","p"]}],
        "friends":[{"id":"p","username":"P"}],
        "pendingRequests":[{"id":"r1","fromName":"Q"}],
        "groupApplyRequests":[{"id":"a1"}],
        "dmRooms":{"me_p":[{"id":"d1","from":"p","to":"me","content":"dm","time":3}]},
        "groupMsgs":{"G1":[{"id":"m1","from":"me","gid":"G1","content":"g","time":4}]},
        "moments":[{"id":"mo1","author":"p","text":"t","time":5}])");
}

}  // namespace

class TestStateSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestCa::instance().trustInQt(); }
    void constructionSendsNothing();
    void helloFillsTheStore();
    void helloKeepsWhatItDoesNotCarry();
    void reconnectNotice();
    void linkLossToast_data();
    void linkLossToast();
    void linkLossToastOncePerLoss();
    void linkLossHidesPresence();
    void helloCarriesTheCurrentRole();
    void adminSeesOwnActionsDone();
    void maxOnlineOnlyNotifies();
    void logoutClearsTheSession_data();
    void logoutClearsTheSession();
    void banOrKickEndsTheSession_data();
    void banOrKickEndsTheSession();
};

void TestStateSession::constructionSendsNothing()
{
    AppState state(std::make_shared<ServerConfig>(closedBaseUrl()));
    QVERIFY(!state.loggedIn());
    QCOMPARE(state.hallName(), QStringLiteral("公共大厅"));
    QCOMPARE(state.myName(), QStringLiteral("我"));
    QCOMPARE(state.tabIndex(), 0);
    QVERIFY(!state.ws().isOpeningOrOpen());
    QVERIFY(!state.ws().token());
    QCOMPARE(state.ws().reconnectAttempts(), 0);
    // Every slot is filled: an event of each kind reaches the store.
    WsService& w = state.ws();
    const bool allFilled = w.onHello && w.onGlobal && w.onDm && w.onGroup && w.onRecalled && w.onError && w.onBanned
        && w.onKicked && w.onSystem && w.onPresence && w.onAnnouncement && w.onFriendRequest && w.onFriendUpdate
        && w.onRequestRespond && w.onRequestSent && w.onGroupCreated && w.onGroupRemoved && w.onGroupRenamed
        && w.onGroupMemberRemoved && w.onGroupAvatarUpdated && w.onMoments && w.onMaxOnline && w.onHallRenamed
        && w.onHallCleared && w.onGroupApplySent && w.onGroupApplyRequest && w.onGroupApplyAccepted
        && w.onGroupApplyRejected && w.onDisconnected && w.onLoginEnded;
    QVERIFY(allFilled);
}

void TestStateSession::helloFillsTheStore()
{
    AppState state;
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, fullHello("me"));
    QCOMPARE(changed.size(), 1);  // the first hello shows no toast
    QVERIFY(!state.toast());
    QVERIFY(state.helloReceived());
    QVERIFY(state.helloEverReceived());
    QCOMPARE(state.myId(), QStringLiteral("me"));
    QCOMPARE(state.myName(), QStringLiteral("name-me"));
    QCOMPARE(ids(state.globalMessages().toList()), QStringList({"g1", "g2"}));
    QVERIFY(state.globalMessages().at(0)->isMine);
    QVERIFY(!state.globalMessages().at(1)->isMine);
    QCOMPARE(state.groups().size(), 1);
    QCOMPARE(state.friends().size(), 1);
    QCOMPARE(state.friendRequests().size(), 1);
    QCOMPARE(state.groupRequests().size(), 1);
    QCOMPARE(state.moments().size(), 1);
    QCOMPARE(state.announcement(), QStringLiteral("公告1"));
    QCOMPARE(state.hallName(), QStringLiteral("大厅X"));
    QVERIFY(state.isAdmin());
    QCOMPARE(ids(state.messagesFor({"dm", "p", "P"})), QStringList({"d1"}));
    QCOMPARE(ids(state.messagesFor({"group", "G1", "组一"})), QStringList({"m1"}));
    QVERIFY(state.messagesFor({"group", "G1", ""}).at(0)->isMine);

    // The hall of a snapshot is not cut to 500.
    std::string msgs;
    for (int i = 0; i < 650; ++i)
        msgs += (i ? "," : "") + std::string(R"({"id":"h)") + std::to_string(i)
            + R"(","from":"x","content":"c","time":1})";
    feed(state, hello("me", R"("globalMsgs":[)" + msgs + "]"));
    QCOMPARE(state.globalMessages().size(), 650);
}

void TestStateSession::helloKeepsWhatItDoesNotCarry()
{
    AppState state;
    feed(state, fullHello("me"));
    // No self, an empty announcement, no hall name, no admin flag, no dmRooms, no groupMsgs.
    feed(state, R"({"type":"hello","announcement":"","friends":[]})");
    QCOMPARE(state.myId(), QStringLiteral("me"));
    QCOMPARE(state.myName(), QStringLiteral("name-me"));
    QCOMPARE(state.announcement(), QStringLiteral("公告1"));
    QCOMPARE(state.hallName(), QStringLiteral("大厅X"));
    QVERIFY(state.isAdmin());
    QCOMPARE(ids(state.messagesFor({"dm", "p", ""})), QStringList({"d1"}));
    QCOMPARE(ids(state.messagesFor({"group", "G1", ""})), QStringList({"m1"}));
    // What it always replaces.
    QCOMPARE(state.globalMessages().size(), 0);
    QCOMPARE(state.friends().size(), 0);
    QCOMPARE(state.groups().size(), 0);
    QCOMPARE(state.friendRequests().size(), 0);
    QCOMPARE(state.moments().size(), 0);
}

void TestStateSession::reconnectNotice()
{
    SessionState state;
    state.signIn("t", "me");
    feed(state, hello("me"));
    QVERIFY(!state.toast());
    feed(state, hello("me"));  // two hellos without a drop: nothing
    QVERIFY(!state.toast());
    state.ws().onDisconnected();
    QVERIFY(!state.helloReceived());
    feed(state, hello("me"));
    QCOMPARE(state.toastText(), QStringLiteral("已重新连接"));
    QVERIFY(state.helloReceived());
}

void TestStateSession::linkLossToast_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("toast");
    QTest::newRow("logged in") << true << QStringLiteral("连接断开，正在后台自动重连…");
    QTest::newRow("logged out") << false << QString();
}

void TestStateSession::linkLossToast()
{
    QFETCH(bool, loggedIn);
    QFETCH(QString, toast);
    SessionState state;
    if (loggedIn)
        state.signIn("t", "me");
    feed(state, hello("me"));
    state.ws().onDisconnected();
    QVERIFY(!state.helloReceived());
    QVERIFY(state.helloEverReceived());
    QCOMPARE(state.toastText(), toast);
}

// The link keeps retrying while down; each failed retry ends in another disconnect, which must
// not bring the loss toast back over whatever is shown meanwhile.
void TestStateSession::linkLossToastOncePerLoss()
{
    SessionState state;
    state.signIn("t", "me");
    feed(state, hello("me"));
    state.ws().onDisconnected();
    QCOMPARE(state.toastText(), QStringLiteral("连接断开，正在后台自动重连…"));
    state.showToast(QStringLiteral("其他"));
    state.ws().onDisconnected();
    state.ws().onDisconnected();
    QCOMPARE(state.toastText(), QStringLiteral("其他"));
    feed(state, hello("me"));
    QCOMPARE(state.toastText(), QStringLiteral("已重新连接"));
    state.ws().onDisconnected();  // a new loss is told again
    QCOMPARE(state.toastText(), QStringLiteral("连接断开，正在后台自动重连…"));
}

void TestStateSession::linkLossHidesPresence()
{
    SessionState state;
    state.signIn("t", "me");
    feed(state, hello("me"));
    feed(state, R"({"type":"presence","online":["me","p","q"]})");
    QSignalSpy flipped(&state, &AppState::presenceFlipped);
    QSignalSpy social(&state, &AppState::socialChanged);
    state.ws().onDisconnected();
    QVERIFY(!state.isOnline(QStringLiteral("p")));
    QCOMPARE(state.onlineCount(), 0);
    QCOMPARE(flipped.size(), 1);
    QCOMPARE(flipped.at(0).at(0).value<QSet<QString>>(), QSet<QString>({"me", "p", "q"}));
    QCOMPARE(social.size(), 1);
    state.ws().onDisconnected();  // nothing more to flip
    QCOMPARE(flipped.size(), 1);
    feed(state, hello("me"));
    feed(state, R"({"type":"presence","online":["p"]})");
    QVERIFY(state.isOnline(QStringLiteral("p")));
}

void TestStateSession::helloCarriesTheCurrentRole()
{
    SessionState state;
    state.signIn("t", "me");
    QCOMPARE(state.userRole(), QString());
    QSignalSpy account(&state, &AppState::accountChanged);
    feed(state, R"({"type":"hello","self":{"id":"me","username":"name-me","role":"admin"},"isAdmin":true})");
    QCOMPARE(state.userRole(), QStringLiteral("admin"));
    QVERIFY(state.isAdmin());
    QCOMPARE(account.size(), 1);
    // A self record without a role keeps the known one.
    feed(state, hello("me"));
    QCOMPARE(state.userRole(), QStringLiteral("admin"));
    // Another user's record never replaces this one's role.
    feed(state, R"({"type":"hello","self":{"id":"other","username":"o","role":"user"}})");
    QCOMPARE(state.userRole(), QStringLiteral("admin"));
}

// The hall-cleared and announcement events reach everyone; only the administrator who asked sees
// them confirmed, once.
void TestStateSession::adminSeesOwnActionsDone()
{
    // Both commands need a ready link: authenticated, hello arrived.
    WssFixture server;
    SessionState state(server.config(), fastTiming());
    state.signIn("t", "me", true);
    state.connectIfNeeded();
    QVERIFY(server.waitForLinks(1));
    QVERIFY(server.waitForFrames(0, 1));  // auth
    server.push(0, QString::fromStdString(hello("me")));
    QTRY_VERIFY(state.helloReceived());
    feed(state, R"({"type":"hall-cleared"})");
    QVERIFY(!state.toast());
    state.clearHall();
    QVERIFY(!state.toast());  // not before the server did it
    feed(state, R"({"type":"hall-cleared"})");
    QCOMPARE(state.toastText(), QStringLiteral("公共大厅已清空"));

    state.showToast(QStringLiteral("x"));
    feed(state, R"({"type":"hall-cleared"})");
    QCOMPARE(state.toastText(), QStringLiteral("x"));

    state.announce(QStringLiteral("今晚维护"));
    feed(state, R"({"type":"announcement-update","announcement":"别人的公告"})");
    QCOMPARE(state.toastText(), QStringLiteral("x"));
    feed(state, R"({"type":"announcement-update","announcement":"今晚维护"})");
    QCOMPARE(state.toastText(), QStringLiteral("公告已发布"));
    QCOMPARE(state.announcement(), QStringLiteral("今晚维护"));
}

void TestStateSession::maxOnlineOnlyNotifies()
{
    AppState state;
    feed(state, fullHello("me"));
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"max-online","count":7})");
    QCOMPARE(changed.size(), 1);
    QCOMPARE(state.globalMessages().size(), 2);
}

void TestStateSession::logoutClearsTheSession_data()
{
    QTest::addColumn<bool>("serverUp");
    QTest::newRow("server answers") << true;
    QTest::newRow("server unreachable") << false;
}

void TestStateSession::logoutClearsTheSession()
{
    QFETCH(bool, serverUp);
    HttpsFixture server;
    server.setReply(200, R"({"ok":true})");
    SessionState state(std::make_shared<ServerConfig>(serverUp ? server.baseUrl() : closedBaseUrl()));
    state.signIn("tok-1", "me", true);
    feed(state, fullHello("me"));
    feed(state, R"({"type":"presence","online":["p"]})");
    feed(state, R"({"type":"group-apply-sent","gid":"g9"})");
    QVERIFY(state.hasSentApplication("g9"));
    state.openRoom("dm", "p", "P");
    state.setTabIndex(2);
    QSignalSpy changed(&state, &AppState::changed);

    const auto outcome = runTask(state.logout());
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.error);
    QCOMPARE(changed.size(), 1);
    if (serverUp) {
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().at(0).body.contains("tok-1"));
    }
    // Nothing of this user is left for the next one, and the link is closed for good.
    QCOMPARE(sessionLeftovers(state), QStringList());
    QVERIFY(!state.hasSentApplication("g9"));
    // Kept.
    QCOMPARE(state.myId(), QStringLiteral("me"));
    QCOMPARE(state.myName(), QStringLiteral("name-me"));
    QCOMPARE(state.hallName(), QStringLiteral("大厅X"));
    QCOMPARE(state.announcement(), QStringLiteral("公告1"));
    QCOMPARE(state.tabIndex(), 2);
    QVERIFY(state.helloEverReceived());
}

void TestStateSession::banOrKickEndsTheSession_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("toast");
    QTest::newRow("banned with text") << R"({"type":"banned","error":"违规"})" << QStringLiteral("违规");
    QTest::newRow("banned default") << R"({"type":"banned"})" << QStringLiteral("账号已被封禁");
    QTest::newRow("kicked default") << R"({"type":"kicked"})" << QStringLiteral("你已被移出服务器");
}

void TestStateSession::banOrKickEndsTheSession()
{
    QFETCH(QString, event);
    QFETCH(QString, toast);
    WssFixture server;
    SessionState state(server.config(), fastTiming());
    state.signIn("old-token", "me", true);
    state.connectIfNeeded();
    QVERIFY(server.waitForLinks(1));
    QVERIFY(server.waitForFrames(0, 1));  // auth
    server.push(0, QString::fromStdString(fullHello("me")));
    QTRY_VERIFY(state.helloReceived());
    feed(state, R"({"type":"presence","online":["p"]})");
    state.openRoom("global", "", "大厅X");
    QSignalSpy changed(&state, &AppState::changed);

    server.push(0, event);
    QTRY_VERIFY(!state.loggedIn());
    QCOMPARE(state.toastText(), toast);
    QCOMPARE(changed.size(), 2);  // the toast, then the end of the session
    QCOMPARE(sessionLeftovers(state), QStringList());
    QCOMPARE(state.moments().size(), 0);
    QCOMPARE(state.groupRequests().size(), 0);
    QCOMPARE(state.friendRequests().size(), 0);  // as after logout
    QVERIFY(!state.isOnline("p"));
    QVERIFY(!state.restClientCreated());  // no REST logout was attempted

    // The link is closed for good: no reconnection with the old token.
    QVERIFY(server.waitForEnd(0));
    QTest::qWait(400);  // longer than the longest reconnection delay of fastTiming
    QCOMPARE(server.linkCount(), 1);
    QVERIFY(!state.ws().token());

    // The next login in this run gets a link of its own.
    state.signIn("new-token", "you");
    state.connectIfNeeded();
    QVERIFY(server.waitForLinks(2));
    QVERIFY(server.waitForFrames(1, 1));
    QVERIFY(server.texts(1).at(0).contains("new-token"));
}

HALCYRA_TEST_GUILESS_MAIN(TestStateSession)
#include "tst_state_session.moc"
