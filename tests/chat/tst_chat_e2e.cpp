// Two users, each with their own store and chat pane state, talk through the companion server on
// 127.0.0.1: in the hall, in a direct conversation (with a recall) and in a group.

#include "app_models.h"
#include "app_state.h"
#include "chat_view_state.h"
#include "list_models.h"
#include "server_process.h"
#include "tcp_proxy.h"

#include <QCoroTask>
#include <QDateTime>
#include <QtTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

// One user: a store with its list models, connected, and the chat pane's state bound to the
// store's current room.
struct Client {
    // The store's clock runs this far ahead of the system clock; each send moves it past the throttle.
    std::shared_ptr<qint64> aheadUs = std::make_shared<qint64>(0);
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
    std::unique_ptr<ChatViewState> pane;

    explicit Client(const QString& baseUrl, WsTiming timing = {})
    {
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing, [ahead = aheadUs] {
            return QDateTime::currentMSecsSinceEpoch() * 1000 + *ahead;
        });
        models = std::make_unique<AppModels>(*state);
        pane = std::make_unique<ChatViewState>();
        pane->setStore(state.get());
        QObject::connect(state.get(), &AppState::changed, pane.get(), [this] {
            pane->setRoomType(state->currentRoomType());
            pane->setRoomId(state->currentRoomId());
            pane->setRoomTitle(state->currentRoomTitle());
        });
    }

    void open(const QString& type, const QString& id, const QString& title) { state->openRoom(type, id, title); }
    ConversationModel* shown() const { return pane->conversationModel(); }
    QStringList shownContents() const
    {
        QStringList out;
        for (int i = 0; i < shown()->count(); ++i)
            out << shown()->messageAt(i)->content;
        return out;
    }
    // The server's copy (not a local "temp_" one) of the newest shown message with this text.
    ChatMessagePtr confirmed(const QString& content) const
    {
        for (int i = shown()->count() - 1; i >= 0; --i) {
            const auto m = shown()->messageAt(i);
            if (m->content == content && !m->isLocal())
                return m;
        }
        return nullptr;
    }
    // The contents of the shown messages that wait for the link (unsent local copies).
    QStringList unsentContents() const
    {
        QStringList out;
        for (int i = 0; i < shown()->count(); ++i) {
            if (shown()->data(shown()->index(i), ConversationModel::UnsentRole).toBool())
                out << shown()->messageAt(i)->content;
        }
        return out;
    }
    int localCopies() const
    {
        int n = 0;
        for (int i = 0; i < shown()->count(); ++i)
            n += shown()->messageAt(i)->isLocal() ? 1 : 0;
        return n;
    }
    // Sends through the pane, waiting out the send throttle if needed.
    bool say(const QString& text)
    {
        *aheadUs += 1'000'000;
        return pane->send(text);
    }
};

}  // namespace

class TestChatE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hallDirectAndGroup();
    void nothingTypedIsLostAcrossBrokenLinks();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestChatE2E::initTestCase()
{
    m_server = std::make_unique<ServerProcess>();
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    // The server's development CA, trusted before any socket exists.
    QVERIFY(m_server->trustInQt());
}

void TestChatE2E::hallDirectAndGroup()
{
    Client a(m_server->baseUrl()), b(m_server->baseUrl());
    const auto reg = [](Client& c, const QString& name) {
        return QCoro::waitFor(
            c.state->registerUser(name, QStringLiteral("secret-pw-1"), QStringLiteral("secret-pw-1")));
    };
    const auto regA = reg(a, QStringLiteral("alice"));
    QVERIFY2(!regA, qPrintable(regA.value_or(QString())));
    const auto regB = reg(b, QStringLiteral("bob"));
    QVERIFY2(!regB, qPrintable(regB.value_or(QString())));
    a.state->connectIfNeeded();
    b.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->wsConnected() && b.state->wsConnected(), 10000);
    const QString idA = a.state->myId(), idB = b.state->myId();
    QVERIFY(!idA.isEmpty() && !idB.isEmpty() && idA != idB);

    // Hall: A's message shows at once for A (local copy), then for B; A's copy becomes the server's.
    a.open("global", "", a.state->hallName());
    b.open("global", "", b.state->hallName());
    QVERIFY(a.say(QStringLiteral("  大家好，我是 alice  ")));
    QCOMPARE(a.shownContents().last(), QStringLiteral("大家好，我是 alice"));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("大家好，我是 alice")), 5000);
    const ChatMessagePtr hallAtB = b.confirmed(QStringLiteral("大家好，我是 alice"));
    QCOMPARE(hallAtB->from, idA);
    QVERIFY(!hallAtB->isMine);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("大家好，我是 alice")), 5000);
    QVERIFY(a.confirmed(QStringLiteral("大家好，我是 alice"))->isMine);
    QCOMPARE(a.localCopies(), 0);

    // Direct: B taps A's name in the hall and writes; A sees it in the conversation with B.
    QVERIFY(b.pane->openSender(hallAtB->from, hallAtB->fromName.value_or(hallAtB->from), hallAtB->isMine));
    QCOMPARE(b.state->currentRoomType(), QStringLiteral("dm"));
    QCOMPARE(b.state->currentRoomId(), idA);
    QCOMPARE(b.state->currentRoomTitle(), QStringLiteral("alice"));
    QCOMPARE(b.shown()->count(), 0);
    QVERIFY(b.say(QStringLiteral("你好 alice")));
    a.open("dm", idB, QStringLiteral("bob"));
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("你好 alice")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("你好 alice")), 5000);
    QVERIFY(a.say(QStringLiteral("这条我要撤回")));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QCOMPARE(b.shownContents(), (QStringList{"你好 alice", "这条我要撤回"}));

    // Recall: B cannot recall A's message; A can, and it goes on both sides.
    const ChatMessagePtr toRecall = a.confirmed(QStringLiteral("这条我要撤回"));
    const ChatMessagePtr atB = b.confirmed(QStringLiteral("这条我要撤回"));
    QVERIFY(!b.pane->recall(atB->id, atB->isMine));
    QVERIFY(a.pane->recall(toRecall->id, toRecall->isMine));
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), QStringList{"你好 alice"}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b.shownContents(), QStringList{"你好 alice"}, 5000);

    // Group: made by the administrator tool while both are online; both learn of it at once.
    QByteArray made;
    QCOMPARE(m_server->admin({"create-group", "登山队", "alice", "bob"}, {}, &made), 0);
    QVERIFY2(made.contains("created group"), made.constData());
    QTRY_VERIFY_WITH_TIMEOUT(a.state->groups().size() == 1 && b.state->groups().size() == 1, 5000);
    const QString gid = a.state->groups().at(0)->id;
    QCOMPARE(b.state->groups().at(0)->id, gid);
    a.open("group", gid, a.state->groups().at(0)->name);
    b.open("group", gid, b.state->groups().at(0)->name);
    QVERIFY(a.say(QStringLiteral("周六爬山？")));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("周六爬山？")), 5000);
    QVERIFY(b.say(QStringLiteral("好！")));
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), (QStringList{"周六爬山？", "好！"}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("好！")) && b.confirmed(QStringLiteral("好！")), 5000);
    QVERIFY(!a.confirmed(QStringLiteral("好！"))->isMine);
    QVERIFY(b.confirmed(QStringLiteral("好！"))->isMine);

    // The session list of B: hall, then the group; previews follow the last message.
    SessionListModel* sessions = b.models->sessions();
    QCOMPARE(sessions->rowCount(), 2);
    QCOMPARE(sessions->data(sessions->index(1), SessionListModel::PreviewRole).toString(), QStringLiteral("我: 好！"));
    QCOMPARE(sessions->data(sessions->index(0), SessionListModel::PreviewRole).toString(),
             QStringLiteral("大家好，我是 alice"));

    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

// A's link runs through a relay the test can cut; B is connected straight to the server.
// Texts typed while A is down show as unsent and arrive at B exactly once, in order, after A is
// back; so does a text whose echo was lost with the link, and one the server never received.
void TestChatE2E::nothingTypedIsLostAcrossBrokenLinks()
{
    TcpProxy relay(m_server->port());
    WsTiming quick;
    quick.reconnectStep = 100ms;
    quick.reconnectMin = 100ms;
    quick.reconnectMax = 300ms;
    Client a(relay.baseUrl(), quick), b(m_server->baseUrl(), quick);
    QVERIFY(!QCoro::waitFor(a.state->registerUser("carol", "secret-pw-1", "secret-pw-1")));
    QVERIFY(!QCoro::waitFor(b.state->registerUser("dave", "secret-pw-1", "secret-pw-1")));
    a.state->connectIfNeeded();
    b.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->wsConnected() && b.state->wsConnected(), 10000);
    const QString idA = a.state->myId(), idB = b.state->myId();
    a.open("dm", idB, "dave");
    b.open("dm", idA, "carol");

    // Up: the server echoes the client id, so A learns it may send again after a drop.
    QVERIFY(a.say("在吗"));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed("在吗") && a.confirmed("在吗"), 5000);
    QVERIFY(a.state->serverEchoesClientIds());

    // Down: typed texts stay, marked, in order.
    relay.setRefusing(true);
    relay.dropAll();
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->wsConnected(), 5000);
    const QStringList typed{"第一句", "第二句", "第三句"};
    for (const QString& t : typed)
        QVERIFY(a.say(t));
    QCOMPARE(a.unsentContents(), typed);
    QCOMPARE(a.localCopies(), 3);
    QTest::qWait(300);
    QCOMPARE(b.shownContents(), QStringList{"在吗"});

    // Back: each arrives once, in order, at B; A holds the server's copies only.
    relay.setRefusing(false);
    const QStringList all{"在吗", "第一句", "第二句", "第三句"};
    QTRY_COMPARE_WITH_TIMEOUT(b.shownContents(), all, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), all, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(a.localCopies(), 0, 5000);
    QVERIFY(a.unsentContents().isEmpty());

    // In flight, stored by the server, its echo lost with the link: the next hello holds it and
    // nothing is sent again.
    relay.holdFromServer(true);
    QVERIFY(a.say("回声丢了"));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed("回声丢了"), 5000);
    QSignalSpy linkOfA(a.state.get(), &AppState::linkChanged);
    relay.dropAll();
    relay.holdFromServer(false);
    QTRY_VERIFY_WITH_TIMEOUT(linkOfA.size() >= 2 && a.state->wsConnected(), 10000);  // down, then up
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed("回声丢了"), 5000);
    QCOMPARE(a.localCopies(), 0);

    // In flight, never received by the server: sent again after the hello.
    relay.holdToServer(true);
    QVERIFY(a.say("没送到"));
    QTest::qWait(200);
    QCOMPARE(b.confirmed("没送到"), nullptr);
    relay.dropAll();
    relay.holdToServer(false);
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed("没送到"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed("没送到") && a.localCopies() == 0, 5000);

    // The server restarts while A types: after both are back, B has every text exactly once.
    m_server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->wsConnected() && !b.state->wsConnected(), 5000);
    QVERIFY(a.say("重启时写的"));
    QCOMPARE(a.unsentContents(), QStringList{"重启时写的"});
    QVERIFY2(m_server->start(m_server->port()), qPrintable(m_server->errorString()));
    const QStringList everything{"在吗", "第一句", "第二句", "第三句", "回声丢了", "没送到", "重启时写的"};
    QTRY_COMPARE_WITH_TIMEOUT(b.shownContents(), everything, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), everything, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(a.localCopies(), 0, 5000);
    QTest::qWait(300);  // nothing arrives twice late
    QCOMPARE(b.shownContents(), everything);
    QCOMPARE(a.shownContents(), everything);

    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

QTEST_GUILESS_MAIN(TestChatE2E)
#include "tst_chat_e2e.moc"
