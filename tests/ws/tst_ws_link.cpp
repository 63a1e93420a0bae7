// The real-time link against a real wss server on 127.0.0.1: what goes over the wire, when the
// link is reopened, and what survives malformed traffic.

#include "config.h"
#include "test_main.h"
#include "ws_service.h"
#include "ws_service_test_access.h"
#include "wss_fixture.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Short delays so the suite stays fast; the shape of the schedule is what is tested. The step
// stays long enough that a busy machine's TLS handshake cannot blur one step into the next.
constexpr qint64 kStep = 400;
WsTiming fastTiming()
{
    WsTiming t;
    t.authDelay = 50ms;
    t.heartbeatInterval = 60s;
    t.reconnectStep = std::chrono::milliseconds(kStep);
    t.reconnectMin = 100ms;
    t.reconnectMax = std::chrono::milliseconds(4 * kStep);
    return t;
}

// The same JSON text, written the one way (members kept in their order): comparing these tells
// member order and values apart, whatever whitespace the writer used.
QString canonical(const QString& text)
{
    return QString::fromStdString(boost::json::serialize(boost::json::parse(text.toStdString())));
}

QString authFrame(const QString& token)
{
    return canonical(QStringLiteral(R"({"type":"auth","token":"%1"})").arg(token));
}

// Drop times as the client sees them, with the attempt counter at each drop.
struct DropLog {
    QElapsedTimer clock;
    QList<qint64> at;
    QList<int> attempts;
    // The wait the service scheduled after each drop, read once the drop is handled (-1: none).
    QList<qint64> scheduled;
    QObject context;  // ends the reads still queued when the log goes

    void install(WsService& ws)
    {
        clock.start();
        ws.onDisconnected = [this, &ws] {
            at << clock.elapsed();
            attempts << ws.reconnectAttempts();
            QTimer::singleShot(0, &context, [this, &ws] {
                const auto wait = WsServiceTestAccess::scheduledReconnect(ws);
                scheduled << (wait ? qint64(wait->count()) : -1);
            });
        };
    }
};

}  // namespace

class TestWsLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framesAreHeldThenAuthThenPing();
    void reconnectDelays_data();
    void reconnectDelays();
    void helloResetsCounter();
    void refusedLoginEndsTheLink_data();
    void refusedLoginEndsTheLink();
    void busyServerKeepsTheLogin_data();
    void busyServerKeepsTheLogin();
    void framesOfFailedLinkAreNotCarriedOver();
    void disconnectCancelsPendingReconnect();
    void disconnectWhileOpeningSendsNoAuth();
    void connectWhileLiveReplacesLink();
    void malformedFramesLeaveLinkUp();
    void eventsArriveInOrder();
    void largeSnapshotAndBurstArrive();
    void commandMembers_data();
    void commandMembers();
    void untrustedCertificateIsRefused();
    void linkThatCannotBeCreated();
};

void TestWsLink::framesAreHeldThenAuthThenPing()
{
    WssFixture server;
    WsTiming timing;  // the real 300 ms auth delay
    timing.heartbeatInterval = 450ms;
    WsService ws(server.config(), timing);
    int drops = 0;
    ws.onDisconnected = [&] { ++drops; };

    const qint64 t0 = server.nowMs();
    ws.connect(QStringLiteral("tok-1"));
    QVERIFY(ws.isOpeningOrOpen());  // from the moment the channel exists, before the handshake
    // Handed over before the handshake has completed: held, then sent first.
    ws.sendGlobal(QStringLiteral("early"));

    QVERIFY(server.waitForFrames(0, 4));
    const auto& link = server.link(0);
    QCOMPARE(link.path, QStringLiteral("/ws"));
    QCOMPARE(canonical(link.frames[0].text), canonical(R"({"type":"global","content":"early"})"));
    QCOMPARE(canonical(link.frames[1].text), authFrame("tok-1"));
    for (int i : {2, 3}) {
        QVERIFY(!link.frames[i].binary);
        QCOMPARE(link.frames[i].text, QStringLiteral("ping"));  // bare text, not JSON
    }
    // Timers are never early by more than Qt's coarse 5 %.
    QVERIFY2(link.frames[1].atMs - t0 >= 280, qPrintable(QString::number(link.frames[1].atMs - t0)));
    QVERIFY(link.frames[2].atMs - t0 >= 420);
    QVERIFY(link.frames[3].atMs - link.frames[2].atMs >= 300);
    QCOMPARE(drops, 0);
    QVERIFY(server.isUp(0));
}

void TestWsLink::reconnectDelays_data()
{
    QTest::addColumn<bool>("unreachable");
    QTest::newRow("server closes every link") << false;
    QTest::newRow("server unreachable") << true;
}

// One end report per failed attempt: the n-th retry waits n steps, capped, for a server that
// closes every link and for one that refuses every connection alike.
void TestWsLink::reconnectDelays()
{
    QFETCH(bool, unreachable);
    WssFixture server;
    if (unreachable)
        server.stopListening();
    else
        server.setCloseOnOpen(true);
    const WsTiming timing = fastTiming();
    WsService ws(server.config(), timing);
    DropLog drops;
    drops.install(ws);

    ws.connect(QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(drops.at.size() >= 6, 30 * kStep);
    ws.disconnect();

    QCOMPARE(drops.attempts.mid(0, 6), (QList<int>{0, 1, 2, 3, 4, 5}));
    if (!unreachable)
        QCOMPARE(server.linkCount(), drops.at.size());
    // The waits as scheduled, exactly; on the clock each retry came no earlier than its wait
    // (Qt's timers are never early by more than 5 %). A loaded machine only makes gaps longer, so
    // no upper bound is put on them.
    const QList<qint64> expected{kStep, 2 * kStep, 3 * kStep, 4 * kStep, 4 * kStep};
    QTRY_VERIFY(drops.scheduled.size() >= expected.size());
    QCOMPARE(drops.scheduled.mid(0, expected.size()), expected);
    for (int n = 0; n < expected.size(); ++n) {
        const qint64 gap = drops.at[n + 1] - drops.at[n];
        const QString why = QStringLiteral("retry %1 after %2 ms, expected %3").arg(n + 1).arg(gap).arg(expected[n]);
        QVERIFY2(gap >= expected[n] * 95 / 100, qPrintable(why));
    }
}

namespace {

// The stand-in server's answers to "auth": on the first link, when `announce`, a hello naming
// "auth-close-4401" and then a normal close; on the next `refusals` links `text` as an "error"
// (none when empty) and a close with `closeCode` (0: the link is left open); then a hello.
void answerAuth(WssFixture& server, bool announce, const QString& text, int closeCode, int refusals)
{
    auto refused = std::make_shared<int>(0);
    server.onText = [&server, announce, text, closeCode, refusals, refused](int link, const QString& frame) {
        if (!frame.contains(QLatin1String(R"("auth")")))
            return;
        if (announce && link == 0) {
            server.push(link, QStringLiteral(R"({"type":"hello","features":["client-ids","auth-close-4401"]})"));
            server.closeLink(link);
        } else if (*refused < refusals) {
            ++*refused;
            if (!text.isEmpty())
                server.push(link, QStringLiteral(R"({"type":"error","error":"%1"})").arg(text));
            if (closeCode != 0)
                server.closeLink(link, closeCode);
        } else {
            server.push(link, QStringLiteral(R"({"type":"hello"})"));
        }
    };
}

const QString kBusyRefusal = QStringLiteral("服务器繁忙，请稍后重试");
const QString kExpired = QStringLiteral("登录已失效，请重新登录");

}  // namespace

// A server that answers "auth" with an "error" and closes has ended the login: at once when it
// closes with 4401 and announced that it does so in a hello of this login; otherwise after three
// such links in a row (a server that leaves the link open is not waited on: no hello comes). The
// link then stays closed; the store hears the server's text once.
void TestWsLink::refusedLoginEndsTheLink_data()
{
    QTest::addColumn<bool>("announce");
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<int>("links");
    QTest::newRow("4401, announced") << true << 4401 << 1;
    QTest::newRow("4401 before any hello") << false << 4401 << 3;
    QTest::newRow("normal close, three in a row") << false << 1000 << 3;
    QTest::newRow("left open, three in a row") << false << 0 << 3;
}

void TestWsLink::refusedLoginEndsTheLink()
{
    QFETCH(bool, announce);
    QFETCH(int, closeCode);
    QFETCH(int, links);
    WssFixture server;
    WsTiming timing = fastTiming();
    if (closeCode == 0)
        timing.helloTimeout = 300ms;
    WsService ws(server.config(), timing);
    QStringList ended;
    int drops = 0;
    ws.onLoginEnded = [&](QString text) { ended << text; };
    ws.onDisconnected = [&] { ++drops; };
    answerAuth(server, announce, kExpired, closeCode, 1000);
    ws.connect(QStringLiteral("dead-token"));
    QTRY_COMPARE_WITH_TIMEOUT(ended, QStringList{kExpired}, 10000);
    QCOMPARE(server.linkCount(), links + int(announce));
    QCOMPARE(drops, links + int(announce) - 1);
    QVERIFY(!ws.isOpeningOrOpen());
    QVERIFY(ws.manualClose());  // no reconnection is scheduled
}

// A server that is only busy (its database did not answer in time) never ends the login: links it
// closes with 1013, or that got its busy "error" (closed or not), are tried again within the lower
// busy cap, that "error" is not shown, and the login goes on once the server answers with a hello.
// Against a server that announced 4401, nothing but 4401 ends it. An open link that hears nothing
// after its "auth" is closed after the hello time-out and tried again.
void TestWsLink::busyServerKeepsTheLogin_data()
{
    QTest::addColumn<bool>("announce");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<QList<qint64>>("waits");
    const qint64 k = kStep;
    QTest::newRow("busy, 1013") << false << kBusyRefusal << 1013 << 4 << QList<qint64>{k, k, k, k};
    QTest::newRow("busy, 1013, 4401 announced") << true << kBusyRefusal << 1013 << 4 << QList<qint64>{k, k, k, k, k};
    QTest::newRow("busy, normal close") << false << kBusyRefusal << 1000 << 4 << QList<qint64>{k, k, k, k};
    QTest::newRow("another error, 1013") << false << kExpired << 1013 << 4 << QList<qint64>{k, k, k, k};
    QTest::newRow("busy, left open") << false << kBusyRefusal << 0 << 3 << QList<qint64>{k, k, k};
    QTest::newRow("refused without 4401, 4401 announced")
        << true << kExpired << 1000 << 4 << QList<qint64>{k, 2 * k, 3 * k, 4 * k, 4 * k};
    QTest::newRow("no answer at all") << false << QString() << 0 << 3 << QList<qint64>{k, 2 * k, 3 * k};
}

void TestWsLink::busyServerKeepsTheLogin()
{
    QFETCH(bool, announce);
    QFETCH(QString, text);
    QFETCH(int, closeCode);
    QFETCH(int, refusals);
    QFETCH(QList<qint64>, waits);
    WssFixture server;
    WsTiming timing = fastTiming();
    timing.busyReconnectMax = std::chrono::milliseconds(kStep);
    // Only where the server says nothing: a slow close must not be taken for silence, and a busy
    // link left open is given up on its "error", not on the time-out.
    if (text.isEmpty())
        timing.helloTimeout = 300ms;
    WsService ws(server.config(), timing);
    QStringList ended, errors;
    int hellos = 0;
    ws.onLoginEnded = [&](QString t) { ended << t; };
    ws.onError = [&](QString t, std::optional<QString>) { errors << t; };
    ws.onHello = [&](HelloMessagePtr) { ++hellos; };
    DropLog drops;
    drops.install(ws);
    answerAuth(server, announce, text, closeCode, refusals);

    ws.connect(QStringLiteral("tok"));
    QTRY_COMPARE_WITH_TIMEOUT(hellos, 1 + int(announce), 20000);
    QCOMPARE(ended, QStringList());
    QVERIFY(!ws.manualClose());
    QCOMPARE(ws.token(), std::optional<QString>(QStringLiteral("tok")));
    QCOMPARE(ws.reconnectAttempts(), 0);
    QCOMPARE(server.linkCount(), refusals + 1 + int(announce));
    QVERIFY(!errors.contains(kBusyRefusal));
    QTRY_COMPARE(drops.scheduled.size(), waits.size());
    QCOMPARE(drops.scheduled, waits);
}

void TestWsLink::helloResetsCounter()
{
    WssFixture server;
    // The first two links are closed at once; the third is authenticated and then closed.
    connect(&server, &WssFixture::linkOpened, &server, [&](int i) {
        if (i < 2)
            server.closeLink(i);
    });
    server.onText = [&](int i, const QString& text) {
        if (text.contains(QLatin1String("\"auth\"")))
            server.push(i, QStringLiteral(R"({"type":"hello"})"));
    };
    const WsTiming timing = fastTiming();
    WsService ws(server.config(), timing);  // onHello left empty: the reset happens anyway
    DropLog drops;
    drops.install(ws);

    ws.connect(QStringLiteral("tok"));
    QVERIFY(server.waitForLinks(3));
    QTRY_COMPARE(ws.reconnectAttempts(), 0);
    QCOMPARE(drops.attempts, (QList<int>{0, 1}));

    server.closeLink(2);
    QVERIFY(server.waitForLinks(4));
    QCOMPARE(drops.attempts, (QList<int>{0, 1, 0}));
    QCOMPARE(ws.reconnectAttempts(), 1);
    // First step again, not the third.
    QTRY_COMPARE(drops.scheduled.size(), 3);
    QCOMPARE(drops.scheduled, (QList<qint64>{kStep, 2 * kStep, kStep}));
}

void TestWsLink::framesOfFailedLinkAreNotCarriedOver()
{
    WssFixture server;
    server.stopListening();
    WsService ws(server.config(), fastTiming());
    int drops = 0;
    ws.onDisconnected = [&] { ++drops; };

    ws.connect(QStringLiteral("tok"));
    ws.sendGlobal(QStringLiteral("lost"));  // held by a link whose opening then fails
    QTRY_COMPARE(drops, 1);
    ws.sendGlobal(QStringLiteral("also lost"));  // handed to the dead link
    QVERIFY(server.listen());
    QVERIFY(server.waitForFrames(0, 1, 10 * kStep));
    // The next link carries only what was sent on it: its auth frame, then a marker sent now,
    // which arrives behind anything sent before it.
    ws.send(boost::json::object{{"type", "marker"}});
    QVERIFY(server.waitForFrames(0, 2));
    QCOMPARE(server.texts(0).size(), 2);
    QCOMPARE(server.texts(0).at(0), authFrame("tok"));
}

void TestWsLink::disconnectCancelsPendingReconnect()
{
    WssFixture server;
    server.setCloseOnOpen(true);
    WsService ws(server.config(), fastTiming());
    DropLog drops;
    drops.install(ws);

    ws.connect(QStringLiteral("tok"));
    QTRY_COMPARE(drops.at.size(), 1);  // a retry is now pending
    QVERIFY(!ws.isOpeningOrOpen());

    ws.disconnect();
    QVERIFY(ws.manualClose());
    QVERIFY(!ws.token());
    QVERIFY(!ws.isOpeningOrOpen());
    ws.sendGlobal(QStringLiteral("after"));  // no channel: nothing, no error
    QVERIFY(!WsServiceTestAccess::scheduledReconnect(ws));  // no retry can come
    QCOMPARE(server.linkCount(), 1);
    QCOMPARE(drops.at.size(), 1);
    QCOMPARE(server.link(0).frames.size(), 0);
}

void TestWsLink::disconnectWhileOpeningSendsNoAuth()
{
    WssFixture server;
    WsTiming timing = fastTiming();
    timing.authDelay = 1000ms;  // well past the handshake, even on a busy machine
    WsService ws(server.config(), timing);
    int drops = 0;
    ws.onDisconnected = [&] { ++drops; };

    ws.connect(QStringLiteral("tok"));
    QVERIFY(server.waitForLinks(1));
    ws.disconnect();  // before the auth delay fires; the delay itself is not cancelled
    QVERIFY(server.waitForEnd(0));
    // A timer due after the auth delay (with room for coarse timers' 5 %) fires after it.
    bool authDelayPassed = false;
    QTimer::singleShot(timing.authDelay * 11 / 10, [&] { authDelayPassed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(authDelayPassed, 10000);
    QCOMPARE(server.link(0).frames.size(), 0);
    QCOMPARE(server.linkCount(), 1);
    QCOMPARE(drops, 0);  // a closed-for-good link reports nothing
}

void TestWsLink::connectWhileLiveReplacesLink()
{
    WssFixture server;
    WsService ws(server.config(), fastTiming());
    int drops = 0;
    ws.onDisconnected = [&] { ++drops; };

    ws.connect(QStringLiteral("first"));
    QVERIFY(server.waitForFrames(0, 1));
    ws.connect(QStringLiteral("second"));
    QVERIFY(server.waitForEnd(0));
    QVERIFY(server.waitForFrames(1, 1));
    QCOMPARE(canonical(server.texts(1).value(0)), authFrame("second"));
    QCOMPARE(server.texts(0), QStringList{authFrame("first")});
    QVERIFY(ws.isOpeningOrOpen());
    QCOMPARE(ws.reconnectAttempts(), 0);
    QCOMPARE(*ws.token(), QStringLiteral("second"));

    // Commands now go over the new link only.
    ws.sendGlobal(QStringLiteral("x"));
    QVERIFY(server.waitForFrames(1, 2));
    QCOMPARE(server.link(0).frames.size(), 1);
    QCOMPARE(drops, 0);
    QCOMPARE(server.linkCount(), 2);
}

void TestWsLink::malformedFramesLeaveLinkUp()
{
    WssFixture server;
    WsService ws(server.config(), fastTiming());
    int drops = 0;
    QStringList shown;
    ws.onDisconnected = [&] { ++drops; };
    ws.onError = [&](QString t, std::optional<QString>) { shown << t; };
    ws.onSystem = [&](QString t) {
        shown << t;
        throw std::runtime_error("handler failed");
    };

    ws.connect(QStringLiteral("tok"));
    QVERIFY(server.waitForFrames(0, 1));
    server.push(0, QStringLiteral("not json"));
    server.push(0, QStringLiteral("[1,2]"));
    server.push(0, QStringLiteral("\"error\""));
    server.pushBinary(0, QByteArray(R"({"type":"error","error":"binary"})"));
    server.push(0, QStringLiteral(R"({"type":5})"));
    server.push(0, QStringLiteral(R"({"type":"error","error":7})"));
    server.push(0, QStringLiteral(R"({"type":"system","content":"throws"})"));
    server.push(0, QStringLiteral(R"({"type":"error","error":"still here"})"));

    QTRY_COMPARE(shown, (QStringList{"throws", "still here"}));
    QCOMPARE(drops, 0);
    QVERIFY(ws.isOpeningOrOpen());
    QVERIFY(server.isUp(0));
    ws.sendGlobal(QStringLiteral("after"));
    QVERIFY(server.waitForFrames(0, 2));
    QCOMPARE(server.linkCount(), 1);
}

void TestWsLink::eventsArriveInOrder()
{
    WssFixture server;
    WsService ws(server.config(), fastTiming());
    QStringList seen;
    ws.onHello = [&](HelloMessagePtr h) { seen << "hello " + (h->self ? h->self->username : "-"); };
    ws.onGlobal = [&](ChatMessagePtr m) { seen << "global " + m->id + " " + m->content; };
    ws.onPresence = [&](QStringList ids) { seen << "presence " + ids.join(','); };

    ws.connect(QStringLiteral("tok"));
    QVERIFY(server.waitForFrames(0, 1));
    server.push(0, QStringLiteral(R"({"type":"hello","self":{"id":"u1","username":"张三"}})"));
    server.push(0, QStringLiteral(R"({"type":"global","id":"m1","from":"u2","content":"你好 👋","time":5})"));
    server.push(0, QStringLiteral(R"({"type":"presence","online":["u1","u2"]})"));
    QTRY_COMPARE(seen, (QStringList{"hello 张三", "global m1 你好 👋", "presence u1,u2"}));
}

// A snapshot of several MB followed by a burst of small frames: nothing stalls in the socket's
// bounded read buffer and nothing is lost or reordered.
void TestWsLink::largeSnapshotAndBurstArrive()
{
    WssFixture server;
    WsService ws(server.config(), fastTiming());
    qsizetype snapshotMessages = -1;
    QStringList burst;
    ws.onHello = [&](HelloMessagePtr h) { snapshotMessages = h->globalMsgs ? h->globalMsgs->size() : 0; };
    ws.onGlobal = [&](ChatMessagePtr m) { burst << m->id; };

    ws.connect(QStringLiteral("tok"));
    QVERIFY(server.waitForFrames(0, 1));
    QStringList msgs;
    for (int i = 0; i < 20000; ++i)
        msgs << QStringLiteral(
                    R"({"id":"h%1","from":"u%2","fromName":"用户%2","content":"历史消息 %1 ……………","time":%1})")
                    .arg(i)
                    .arg(i % 40);
    const QString hello = R"({"type":"hello","globalMsgs":[)" + msgs.join(',') + "]}";
    QVERIFY(hello.toUtf8().size() > 2 * 1024 * 1024);
    server.push(0, hello);
    QStringList expected;
    for (int i = 0; i < 3000; ++i) {
        server.push(0, QStringLiteral(R"({"type":"global","id":"b%1","from":"u1","content":"x","time":%1})").arg(i));
        expected << QStringLiteral("b%1").arg(i);
    }
    QTRY_COMPARE_WITH_TIMEOUT(burst.size(), expected.size(), 20000);
    QCOMPARE(snapshotMessages, 20000);
    QCOMPARE(burst, expected);
}

void TestWsLink::commandMembers_data()
{
    QTest::addColumn<std::function<void(WsService&)>>("command");
    QTest::addColumn<QString>("expected");
    using Cmd = std::function<void(WsService&)>;

    QTest::newRow("global") << Cmd([](WsService& ws) { ws.sendGlobal("hi \"there\""); })
                            << R"({"type":"global","content":"hi \"there\""})";
    QTest::newRow("dm") << Cmd([](WsService& ws) { ws.sendDM("u2", "你好"); })
                        << R"({"type":"dm","to":"u2","content":"你好"})";
    QTest::newRow("group") << Cmd([](WsService& ws) { ws.sendGroup("g1", "x"); })
                           << R"({"type":"group","gid":"g1","content":"x"})";
    // The sender's own id for a chat message goes last.
    QTest::newRow("global with client id") << Cmd([](WsService& ws) { ws.sendGlobal("hi", QString("temp_1")); })
                                           << R"({"type":"global","content":"hi","clientId":"temp_1"})";
    QTest::newRow("dm with client id") << Cmd([](WsService& ws) { ws.sendDM("u2", "你好", QString("temp_2")); })
                                       << R"({"type":"dm","to":"u2","content":"你好","clientId":"temp_2"})";
    QTest::newRow("group with client id") << Cmd([](WsService& ws) { ws.sendGroup("g1", "x", QString("temp_3")); })
                                          << R"({"type":"group","gid":"g1","content":"x","clientId":"temp_3"})";
    QTest::newRow("recall hall") << Cmd([](WsService& ws) { ws.recall("global", "m1"); })
                                 << R"({"type":"recall","room":"global","id":"m1"})";
    QTest::newRow("recall dm") << Cmd([](WsService& ws) { ws.recall("dm", "m1", QString("u2")); })
                               << R"({"type":"recall","room":"dm","id":"m1","to":"u2"})";
    QTest::newRow("recall group") << Cmd([](WsService& ws) { ws.recall("group", "m1", std::nullopt, QString("g1")); })
                                  << R"({"type":"recall","room":"group","id":"m1","gid":"g1"})";
    QTest::newRow("friend-request") << Cmd([](WsService& ws) { ws.sendFriendRequest("bob"); })
                                    << R"({"type":"friend-request","username":"bob"})";
    QTest::newRow("request-respond") << Cmd([](WsService& ws) { ws.respondRequest("r1", "accept"); })
                                     << R"({"type":"request-respond","requestId":"r1","action":"accept"})";
    QTest::newRow("group-apply") << Cmd([](WsService& ws) { ws.sendGroupApply("g1"); })
                                 << R"({"type":"group-apply","gid":"g1"})";
    QTest::newRow("group-rename") << Cmd([](WsService& ws) { ws.groupRename("g1", "新名"); })
                                  << R"({"type":"group-rename","gid":"g1","name":"新名"})";
    QTest::newRow("group-leave") << Cmd([](WsService& ws) { ws.groupLeave("g1"); })
                                 << R"({"type":"group-leave","gid":"g1"})";
    QTest::newRow("group-dissolve") << Cmd([](WsService& ws) { ws.groupDissolve("g1"); })
                                    << R"({"type":"group-dissolve","gid":"g1"})";
    QTest::newRow("group-add-members two") << Cmd([](WsService& ws) {
        ws.groupAddMembers("g1", {"u3", "u2"});
    }) << R"({"type":"group-add-members","gid":"g1","members":["u3","u2"]})";
    QTest::newRow("group-add-members none") << Cmd([](WsService& ws) { ws.groupAddMembers("g1", {}); })
                                            << R"({"type":"group-add-members","gid":"g1","members":[]})";
    QTest::newRow("group-remove-member") << Cmd([](WsService& ws) { ws.groupRemoveMember("g1", "u2"); })
                                         << R"({"type":"group-remove-member","gid":"g1","userId":"u2"})";
    QTest::newRow("moment-like") << Cmd([](WsService& ws) { ws.momentLike("m1"); })
                                 << R"({"type":"moment-like","mid":"m1"})";
    QTest::newRow("moment-comment") << Cmd([](WsService& ws) { ws.momentComment("m1", "赞"); })
                                    << R"({"type":"moment-comment","mid":"m1","text":"赞"})";
    QTest::newRow("moment-delete") << Cmd([](WsService& ws) { ws.momentDelete("m1"); })
                                   << R"({"type":"moment-delete","mid":"m1"})";
    QTest::newRow("announce") << Cmd([](WsService& ws) { ws.announce("通知"); })
                              << R"({"type":"announce","content":"通知"})";
    QTest::newRow("clear-hall") << Cmd([](WsService& ws) { ws.clearHall(); }) << R"({"type":"clear-hall"})";
}

void TestWsLink::commandMembers()
{
    QFETCH(std::function<void(WsService&)>, command);
    QFETCH(QString, expected);
    static WssFixture* server = nullptr;  // one server for the whole table
    static WsService* ws = nullptr;
    if (!server) {
        server = new WssFixture(WssFixture::TestCaSigned, this);
        ws = new WsService(server->config(), fastTiming());
        ws->connect(QStringLiteral("tok"));
        QVERIFY(server->waitForFrames(0, 1));
    }
    const int before = server->link(0).frames.size();
    command(*ws);
    QVERIFY(server->waitForFrames(0, before + 1));
    QCOMPARE(server->link(0).frames.size(), before + 1);
    QCOMPARE(canonical(server->link(0).frames.last().text), canonical(expected));
}

void TestWsLink::untrustedCertificateIsRefused()
{
    // A server whose certificate no trusted CA signed: the handshake must fail, never be waved
    // through, and the attempt counts as a drop like any other.
    WssFixture server(WssFixture::SelfSigned);
    WsTiming timing = fastTiming();
    WsService ws(server.config(), timing);
    DropLog drops;
    drops.install(ws);
    ws.connect(QStringLiteral("secret-token"));
    QTRY_VERIFY_WITH_TIMEOUT(drops.at.size() >= 2, 10 * kStep);
    ws.disconnect();
    QCOMPARE(drops.attempts.mid(0, 2), (QList<int>{0, 1}));
    QCOMPARE(server.linkCount(), 0);
}

// A URL the socket refuses outright: no link, no onDisconnected, and a retry is scheduled.
void TestWsLink::linkThatCannotBeCreated()
{
    WsService ws(std::make_shared<ServerConfig>(QStringLiteral("https://bad host")), fastTiming());
    int drops = 0;
    ws.onDisconnected = [&] { ++drops; };
    ws.connect(QStringLiteral("tok"));
    QVERIFY(!ws.isOpeningOrOpen());
    QCOMPARE(ws.reconnectAttempts(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(ws.reconnectAttempts(), 2, 3 * kStep);
    ws.connect(QStringLiteral("tok"));  // starts the count afresh
    QCOMPARE(ws.reconnectAttempts(), 1);
    ws.sendGlobal(QStringLiteral("x"));  // no channel: nothing happens
    ws.disconnect();
    QCOMPARE(drops, 0);
}

HALCYRA_TEST_GUILESS_MAIN(TestWsLink)
#include "tst_ws_link.moc"
