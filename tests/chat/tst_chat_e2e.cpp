// Two users, each with their own store and chat pane state, talk through the companion server on
// 127.0.0.1: in the hall, in a direct conversation (with a recall) and in a group; what the server
// refuses or never gets is shown so, and only the user sends it again; commands wait for a ready
// link; a login ended elsewhere and a link gone silent are noticed; a database that stalls never
// logs anyone out.

#include "app_models.h"
#include "app_state.h"
#include "chat_view_state.h"
#include "list_models.h"
#include "server_process.h"
#include "tcp_proxy.h"
#include "test_main.h"

#include <QCoroTask>
#include <QDateTime>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <functional>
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
        if (timing.authDelay == WsTiming{}.authDelay)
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
    // The same, with a recalled message as "(recalled)".
    QStringList shownLines() const
    {
        QStringList out;
        for (int i = 0; i < shown()->count(); ++i)
            out << (shown()->messageAt(i)->recalled ? QStringLiteral("(recalled)") : shown()->messageAt(i)->content);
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
    // The contents of the shown messages marked failed.
    QStringList failedContents() const
    {
        QStringList out;
        for (int i = 0; i < shown()->count(); ++i) {
            if (shown()->data(shown()->index(i), ConversationModel::DeliveryRole).toString() == QLatin1String("failed"))
                out << shown()->messageAt(i)->content;
        }
        return out;
    }
    bool signUp(const QString& name)
    {
        const auto failure = QCoro::waitFor(state->registerUser(name, "secret-pw-1", "secret-pw-1"));
        if (failure)
            qWarning("sign-up failed: %s", qPrintable(*failure));
        return !failure;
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
    void refusedMessagesFailAndGoOnlyWhenAsked();
    void commandsWaitForAReadyLink();
    void loginEndedElsewhereReturnsToLogin();
    void silentLinkIsNoticed();
    void stalledDatabaseKeepsTheLogin();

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
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived() && b.state->helloReceived(), 10000);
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
    // Not friends: the receiver lists the sender as a stranger, named from the message's sender.
    SessionListModel* sessionsOfA = a.models->sessions();
    QTRY_COMPARE_WITH_TIMEOUT(sessionsOfA->rowCount(), 2, 5000);
    const QModelIndex strangerRow = sessionsOfA->index(1);
    QCOMPARE(sessionsOfA->data(strangerRow, SessionListModel::KindRole).toString(), QStringLiteral("dm"));
    QCOMPARE(sessionsOfA->data(strangerRow, SessionListModel::RoomIdRole).toString(), idB);
    QCOMPARE(sessionsOfA->data(strangerRow, SessionListModel::TitleRole).toString(), QStringLiteral("bob"));
    QVERIFY(sessionsOfA->data(strangerRow, SessionListModel::StrangerRole).toBool());
    QCOMPARE(sessionsOfA->data(strangerRow, SessionListModel::PreviewRole).toString(), QStringLiteral("你好 alice"));
    a.open("dm", idB, QStringLiteral("bob"));
    QVERIFY(a.pane->stranger());
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("你好 alice")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("你好 alice")), 5000);
    QVERIFY(a.say(QStringLiteral("这条我要撤回")));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QCOMPARE(b.shownContents(), (QStringList{"你好 alice", "这条我要撤回"}));

    // Recall: B cannot recall A's message; A can, and on both sides its text goes, leaving the
    // recall's notice in its place.
    const ChatMessagePtr toRecall = a.confirmed(QStringLiteral("这条我要撤回"));
    const ChatMessagePtr atB = b.confirmed(QStringLiteral("这条我要撤回"));
    QVERIFY(!b.pane->recall(atB->id, atB->isMine));
    QVERIFY(a.pane->recall(toRecall->id, toRecall->isMine));
    QTRY_COMPARE_WITH_TIMEOUT(a.shownLines(), (QStringList{"你好 alice", "(recalled)"}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b.shownLines(), (QStringList{"你好 alice", "(recalled)"}), 5000);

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

    // The session list of B: hall, the group, then the stranger; previews follow the last message.
    SessionListModel* sessions = b.models->sessions();
    QCOMPARE(sessions->rowCount(), 3);
    QCOMPARE(sessions->data(sessions->index(1), SessionListModel::PreviewRole).toString(), QStringLiteral("我: 好！"));
    QCOMPARE(sessions->data(sessions->index(2), SessionListModel::TitleRole).toString(), QStringLiteral("alice"));
    // The last message there was recalled: its notice.
    QCOMPARE(sessions->data(sessions->index(2), SessionListModel::PreviewRole).toString(),
             QStringLiteral("alice 撤回了一条消息"));
    QCOMPARE(sessions->data(sessions->index(0), SessionListModel::PreviewRole).toString(),
             QStringLiteral("alice: 大家好，我是 alice"));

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
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived() && b.state->helloReceived(), 10000);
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
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived(), 5000);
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
    QTRY_VERIFY_WITH_TIMEOUT(linkOfA.size() >= 2 && a.state->helloReceived(), 10000);  // down, then up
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
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived() && !b.state->helloReceived(), 5000);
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

namespace {
WsTiming quickTiming()
{
    WsTiming t;
    t.reconnectStep = 100ms;
    t.reconnectMin = 100ms;
    t.reconnectMax = 300ms;
    return t;
}
}  // namespace

// A text typed into a group its sender has just left: failed with the server's text on that
// message, not sent by a reconnection nor after a server restart (even once a member again), and
// delivered exactly once when the user asks.
void TestChatE2E::refusedMessagesFailAndGoOnlyWhenAsked()
{
    TcpProxy relay(m_server->port());
    Client a(relay.baseUrl(), quickTiming()), b(m_server->baseUrl(), quickTiming());
    QVERIFY(a.signUp("erin") && b.signUp("frank"));
    a.state->connectIfNeeded();
    b.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived() && b.state->helloReceived(), 10000);
    QVERIFY(a.state->hasFeature("error-client-id"));
    QCOMPARE(m_server->admin({"create-group", "读书会", "frank", "erin"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(a.state->groups().size() == 1 && b.state->groups().size() == 1, 5000);
    const QString gid = b.state->groups().at(0)->id, idA = a.state->myId();
    a.open("group", gid, "读书会");
    b.open("group", gid, "读书会");

    // Leaving closes the pane on the group, and the group leaves the list.
    QVERIFY(a.state->groupLeave(gid));
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->hasCurrentRoom(), 5000);
    QCOMPARE(a.state->groups().size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(b.state->groups().at(0)->members.size(), 1, 5000);

    // A pane still open on it (the race the server settles): refused, shown on the message.
    a.open("group", gid, "读书会");
    QVERIFY(a.say("hello?"));
    QTRY_COMPARE_WITH_TIMEOUT(a.failedContents(), QStringList{"hello?"}, 5000);
    const ChatMessagePtr failed = a.shown()->messageAt(0);
    QCOMPARE(failed->failure.value_or(QString()), QStringLiteral("你不是该群成员"));

    // A member again (an owner adds only friends), then a dropped link and a server restart: it
    // stays failed and unsent.
    QVERIFY(a.state->sendFriendRequest(QStringLiteral("frank")));
    QTRY_COMPARE_WITH_TIMEOUT(b.state->friendRequests().size(), 1, 5000);
    QVERIFY(b.state->respondRequest(b.state->friendRequests().at(0)->id, QStringLiteral("accept")));
    QTRY_COMPARE_WITH_TIMEOUT(b.state->friends().size(), 1, 5000);
    QVERIFY(b.state->groupAddMembers(gid, {idA}));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->groups().size(), 1, 5000);
    relay.dropAll();
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived(), 10000);
    m_server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived() && !b.state->helloReceived(), 5000);
    QVERIFY2(m_server->start(m_server->port()), qPrintable(m_server->errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived() && b.state->helloReceived(), 15000);
    a.open("group", gid, "读书会");
    QCOMPARE(a.failedContents(), QStringList{"hello?"});
    // The server handles a link's commands in order: once this arrives, an earlier resend would have.
    QVERIFY(a.say("标记"));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed("标记"), 5000);
    QCOMPARE(b.shownContents(), QStringList{"标记"});

    // 重新发送: delivered once, in place of the failed copy.
    QVERIFY(a.pane->retry(failed->id));
    QTRY_COMPARE_WITH_TIMEOUT(b.shownContents(), (QStringList{"标记", "hello?"}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed("hello?") && a.localCopies() == 0, 5000);
    QVERIFY(a.failedContents().isEmpty());
    QVERIFY(!a.pane->retry(failed->id));  // nothing left to retry

    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

// Every command goes out only on a ready link (up, authenticated, hello in): in the window
// between a reconnection and its hello each is refused with a toast and nothing is lost; once
// ready, a comment and a join application arrive, and a second tap on a pending one does nothing.
void TestChatE2E::commandsWaitForAReadyLink()
{
    TcpProxy relay(m_server->port());
    WsTiming slowAuth = quickTiming();
    slowAuth.authDelay = 1500ms;  // a wide window between the open link and its hello
    Client a(relay.baseUrl(), slowAuth), b(m_server->baseUrl(), quickTiming());
    QVERIFY(a.signUp("gale") && b.signUp("hugo"));
    a.state->connectIfNeeded();
    b.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->linkReady() && b.state->linkReady(), 10000);
    QCOMPARE(m_server->admin({"create-group", "夜跑团", "hugo"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(b.state->groups().size(), 1, 5000);
    const QString gid = b.state->groups().at(0)->id;
    QVERIFY(QCoro::waitFor(b.state->api().postMoment(*b.state->token(), "今天跑了十公里", {})) != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(a.state->moments().size(), 1, 5000);
    const QString mid = a.state->moments().at(0)->id;
    a.open("global", "", "大厅");

    const struct {
        const char* name;
        std::function<bool()> run;
    } commands[] = {
        {"friend-request", [&] { return a.state->sendFriendRequest("hugo"); }},
        {"request-respond", [&] { return a.state->respondRequest("r-none", "accept"); }},
        {"group-apply", [&] { return a.state->applyToGroup(gid); }},
        {"group-rename", [&] { return a.state->groupRename(gid, "新名字"); }},
        {"group-leave", [&] { return a.state->groupLeave(gid); }},
        {"group-dissolve", [&] { return a.state->groupDissolve(gid); }},
        {"group-add-members", [&] { return a.state->groupAddMembers(gid, {b.state->myId()}); }},
        {"group-remove-member", [&] { return a.state->groupRemoveMember(gid, b.state->myId()); }},
        {"moment-like", [&] { return a.state->momentLike(mid); }},
        {"moment-comment", [&] { return a.state->momentComment(mid, "加油"); }},
        {"moment-delete", [&] { return a.state->momentDelete(mid); }},
        {"announce", [&] { return a.state->announce("公告"); }},
        {"clear-hall", [&] { return a.state->clearHall(); }},
        {"recall", [&] { return a.state->recallMessage("m-none"); }},
    };
    // The link is open again but its hello has not come.
    relay.dropAll();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->ws().isOpen() && !a.state->helloReceived(), 10000);
    for (const auto& c : commands) {
        a.state->showToast(QString());
        QVERIFY2(!c.run(), c.name);
        QVERIFY2(a.state->toastText() == QStringLiteral("连接未就绪，请稍后重试"), c.name);
    }
    QVERIFY(!a.state->linkReady());

    // Ready: the comment and the application go out; a second tap while one is pending does nothing.
    QTRY_VERIFY_WITH_TIMEOUT(a.state->linkReady(), 10000);
    QVERIFY(a.state->momentComment(mid, "加油"));
    QVERIFY(a.state->applyToGroup(gid));
    QVERIFY(!a.state->applyToGroup(gid));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->groups().size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!b.state->moments().isEmpty() && b.state->moments().at(0)->comments.size() == 1, 5000);
    QCOMPARE(b.state->moments().at(0)->comments.at(0).text, QStringLiteral("加油"));

    // A friend request and its answer: the row stays until the server confirms.
    QVERIFY(a.state->sendFriendRequest("hugo"));
    QVERIFY(!a.state->sendFriendRequest("hugo"));  // the double tap
    QTRY_COMPARE_WITH_TIMEOUT(b.state->friendRequests().size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(a.state->toastText(), QStringLiteral("验证请求已发送"), 5000);
    const QString requestId = b.state->friendRequests().at(0)->id;
    QVERIFY(b.state->respondRequest(requestId, "accept"));
    QVERIFY(b.state->isResponding(requestId));
    QCOMPARE(b.state->friendRequests().size(), 1);
    QVERIFY(!b.state->respondRequest(requestId, "accept"));
    QTRY_COMPARE_WITH_TIMEOUT(b.state->friendRequests().size(), 0, 5000);
    QVERIFY(!b.state->isResponding(requestId));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->friends().size(), 1, 5000);

    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

// A password changed on a second device ends the first login: its link is closed, its token
// refused ("auth" answered with an "error" and close code 4401), and it returns to the login
// screen with the server's text, once, without reconnecting again.
void TestChatE2E::loginEndedElsewhereReturnsToLogin()
{
    Client first(m_server->baseUrl(), quickTiming()), second(m_server->baseUrl(), quickTiming());
    QVERIFY(first.signUp("iris"));
    QVERIFY(!QCoro::waitFor(second.state->login("iris", "secret-pw-1")));
    first.state->connectIfNeeded();
    second.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(first.state->helloReceived() && second.state->helloReceived(), 10000);
    QStringList toasts;
    QObject::connect(first.state.get(), &AppState::toastChanged, first.state.get(), [&] {
        if (first.state->toastVisible())
            toasts << first.state->toastText();
    });
    QCoro::waitFor(
        second.state->api().changePassword(*second.state->token(), "secret-pw-1", "secret-pw-2", "secret-pw-2"));
    QTRY_VERIFY_WITH_TIMEOUT(!first.state->loggedIn(), 10000);
    QCOMPARE(toasts.count(QStringLiteral("登录已失效，请重新登录")), 1);
    QVERIFY(!first.state->ws().token());
    QVERIFY(!first.state->ws().isOpeningOrOpen());
    QCOMPARE(first.state->groups().size() + first.state->friends().size(), 0);
    QVERIFY(second.state->loggedIn() && second.state->helloReceived());
    second.state->ws().disconnect();
}

// A relay that stops forwarding without closing: the client hears nothing (no frame, no pong),
// drops the link after the liveness time and comes back once the relay forwards again.
void TestChatE2E::silentLinkIsNoticed()
{
    TcpProxy relay(m_server->port());
    WsTiming t = quickTiming();
    t.liveness = 800ms;
    Client a(relay.baseUrl(), t);
    QVERIFY(a.signUp("jade"));
    a.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived(), 10000);
    // Pongs keep a quiet but live link up well past the liveness time.
    QSignalSpy link(a.state.get(), &AppState::linkChanged);
    QTest::qWait(2000);
    QCOMPARE(link.size(), 0);

    relay.holdToServer(true);
    relay.holdFromServer(true);
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived(), 10000);
    relay.holdToServer(false);
    relay.holdFromServer(false);
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived(), 10000);
    a.state->ws().disconnect();
}

namespace {

// Another process holding every reader lock of a SQLite database in WAL mode (bytes 123 to 127 of
// its "-shm" file, as SQLite's WAL format lays them out): each read of the server's waits, as on a
// database that does not answer. A writer's lock (BEGIN IMMEDIATE) would stop no reader: the login
// check and the hello only read.
class DatabaseStall {
public:
    ~DatabaseStall() { release(); }
    // False when python3 is not there or the locks are not taken in time.
    bool hold(const QString& database)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        // A reader may hold one of the locks for a moment: try until all are taken.
        static const char* const script = R"(
import fcntl, os, sys, time
fd = os.open(sys.argv[1] + "-shm", os.O_RDWR)
while True:
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 5, 123, 0)
        break
    except OSError:
        time.sleep(0.005)
print("held", flush=True)
sys.stdin.read()
)";
        m_process.start(python, {QStringLiteral("-c"), QString::fromLatin1(script), database});
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        return m_process.readLine().trimmed() == "held";
    }
    // Ends the process, and its locks with it.
    void release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

}  // namespace

// After a node's database stalls, reconnecting links are turned away as busy (the busy "error",
// and a close with 1013 by a server that closes them): the user stays logged in with the usual
// reconnecting state, what is typed meanwhile waits, and once the database answers again the
// link comes back by itself and delivers it. Before, three such links in a row logged the user
// out, or a link left open (by a server that does not close it) waited for its hello forever.
void TestChatE2E::stalledDatabaseKeepsTheLogin()
{
    ServerProcess server;
    server.setExtraArguments({QStringLiteral("--db-timeout"), QStringLiteral("1")});
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(server.trustInQt());
    TcpProxy relay(server.port());
    WsTiming t = quickTiming();
    // The back-off as in the app but shorter: it grows until the busy cap stops it.
    t.reconnectStep = 300ms;
    t.reconnectMax = 15s;
    t.busyReconnectMax = 600ms;
    Client a(relay.baseUrl(), t);
    QVERIFY(a.signUp("kate"));
    a.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived(), 10000);
    a.open("global", "", a.state->hallName());
    QStringList toasts;
    QObject::connect(a.state.get(), &AppState::toastChanged, a.state.get(), [&] {
        if (a.state->toastVisible())
            toasts << a.state->toastText();
    });

    DatabaseStall stall;
    if (!stall.hold(server.dataDir() + QStringLiteral("/halcyra.db")))
        QSKIP("no python3 here to hold the database's locks");
    relay.dropAll();
    QTRY_VERIFY_WITH_TIMEOUT(!a.state->helloReceived(), 5000);
    QVERIFY(a.say(QStringLiteral("数据库卡住时写的")));
    // The link that was cut, then four in a row turned away, none with a hello.
    QTRY_VERIFY_WITH_TIMEOUT(a.state->ws().reconnectAttempts() >= 5, 60000);
    QVERIFY(a.state->loggedIn());
    QVERIFY(a.state->ws().token());
    QVERIFY(!a.state->helloReceived());
    QCOMPARE(a.unsentContents(), QStringList{QStringLiteral("数据库卡住时写的")});

    stall.release();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->helloReceived(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("数据库卡住时写的")), 10000);
    QVERIFY(a.state->loggedIn());
    QVERIFY(toasts.contains(QStringLiteral("连接断开，正在后台自动重连…")));
    QVERIFY(!toasts.contains(QStringLiteral("服务器繁忙，请稍后重试")));
    a.state->ws().disconnect();
}

HALCYRA_TEST_GUILESS_MAIN(TestChatE2E)
#include "tst_chat_e2e.moc"
