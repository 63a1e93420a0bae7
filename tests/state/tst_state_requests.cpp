// What waits for an answer: the friend requests this user sent (listed until answered, kept in the
// cache across runs), the friend requests and join applications waiting for this user (the rail's
// counts), and the owner's answers to join applications, told once the server confirms them.
// Commands go out on a real local wss server; the answers go through the real dispatcher.

#include "app_state_test_access.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

// An AppState with quick timing and two helpers. The order is signIn() first, then linkUp(),
// because the hello that linkUp() sends carries the signed-in user's id.
class RequestsStore : public AppState {
public:
    explicit RequestsStore(std::shared_ptr<const ServerConfig> config) : AppState(std::move(config), timing()) { }
    static WsTiming timing()
    {
        WsTiming t;
        // Only this delay is shortened, so that linkUp() gets its first frame soon; the other
        // timings keep the defaults of WsTiming.
        t.authDelay = 10ms;
        return t;
    }
    void signIn(const QString& userId)
    {
        auto u = std::make_shared<User>();
        u->id = userId;
        u->username = QStringLiteral("name-") + userId;
        AppStateTestAccess::signIn(*this, QStringLiteral("tok"), u);
    }
    // Connects to `server` as its link `link` and takes the hello `rest`.
    bool linkUp(WssFixture& server, int link, const std::string& rest = {})
    {
        connectIfNeeded();
        // Links count from 0, so link 0 needs one connection. The hello is held back until the
        // client's first frame on that link has come in.
        if (!server.waitForLinks(link + 1) || !server.waitForFrames(link, 1))
            return false;
        server.push(link, QString::fromStdString(hello(userId(), rest)));
        // Runs the event loop until the hello has been handled, for at most 5 seconds; a timeout
        // gives false, which the callers check with QVERIFY.
        return QTest::qWaitFor([this] { return linkReady(); }, 5000);
    }
};

// Runs one step: "send NAME" (the user asks), "sent ok" / "sent TEXT" (the server's answer),
// "friends A,B" (a friend update).
void requestStep(RequestsStore& state, const QString& s)
{
    // The verb ends at the first space and the rest keeps its other spaces: "send  bob " gives
    // "send" and " bob ", so the name reaches sendFriendRequest() untrimmed.
    const QString verb = s.section(QLatin1Char(' '), 0, 0);
    const QString rest = s.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("send")) {
        QVERIFY(state.sendFriendRequest(rest));
    } else if (verb == QLatin1String("sent")) {
        // The answer names nobody: it has only `ok` and, when refused, the error text. The store
        // has to connect it with the request it sent before, so a "sent" step belongs right after
        // its "send".
        boost::json::object e{{"type", "request-sent"}, {"ok", rest == QLatin1String("ok")}};
        if (rest != QLatin1String("ok"))
            e["error"] = rest.toStdString();
        feed(state, e);
    } else if (verb == QLatin1String("friends")) {
        // Ids are made from the names ("bob" becomes "id-bob"), while sent requests are listed by
        // name, so the username is what ends a request here.
        boost::json::array friends;
        for (const QString& name : rest.split(QLatin1Char(','), Qt::SkipEmptyParts))
            friends.push_back(
                boost::json::object{{"id", "id-" + name.toStdString()}, {"username", name.toStdString()}});
        feed(state, boost::json::object{{"type", "friend-update"}, {"friends", friends}});
    } else {
        // A misspelt verb in a row fails the test and is not silently passed over.
        QFAIL(qPrintable(QStringLiteral("unknown step ") + s));
    }
}

}  // namespace

class TestStateRequests : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestCa::instance().trustInQt(); }
    void sentRequests_data();
    void sentRequests();
    void sentRequestsKeptInCache();
    void waitingCounts();
    void applicationAnswersTold();
};

void TestStateRequests::sentRequests_data()
{
    QTest::addColumn<QStringList>("steps");
    // What sentRequests() must return after the last step, in this order.
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("taken");  // the names friendRequestSent told

    QTest::newRow("taken: listed") << QStringList{"send bob", "sent ok"} << QStringList{"bob"} << QStringList{"bob"};
    // The spaces around the name go out with the request, yet the name listed and told is plain
    // "bob".
    QTest::newRow("listed by the name the server takes")
        << QStringList{"send  bob ", "sent ok"} << QStringList{"bob"} << QStringList{"bob"};
    QTest::newRow("in the order sent") << QStringList{"send bob", "sent ok", "send 阿花", "sent ok"}
                                       << QStringList{"bob", "阿花"} << QStringList{"bob", "阿花"};
    // The second request is refused because one is already waiting. The name stays listed once,
    // and friendRequestSent is not fired again.
    QTest::newRow("once, however often sent")
        << QStringList{"send bob", "sent ok", "send bob", "sent 已发送过请求，请等待对方处理"} << QStringList{"bob"}
        << QStringList{"bob"};
    // The same refusal with nothing listed yet: it shows that a request is pending, so the name is
    // added, but without the signal. Compare the next row, where only the error text differs and
    // the name is not listed.
    QTest::newRow("pending from before this run: listed")
        << QStringList{"send bob", "sent 已发送过请求，请等待对方处理"} << QStringList{"bob"} << QStringList{};
    QTest::newRow("refused: not listed") << QStringList{"send nobody", "sent 用户不存在"} << QStringList{}
                                         << QStringList{};
    // `taken` still holds both names, since the signal was fired for each before the friend update
    // removed "bob" from the list.
    QTest::newRow("accepted: the new friend ends it")
        << QStringList{"send bob", "sent ok", "send cat", "sent ok", "friends bob"} << QStringList{"cat"}
        << QStringList{"bob", "cat"};
    // This refusal removes a name that was already listed, unlike the one for a request still
    // waiting.
    QTest::newRow("a friend already: ends it")
        << QStringList{"send bob", "sent ok", "send bob", "sent 你们已经是好友了"} << QStringList{}
        << QStringList{"bob"};
    QTest::newRow("an answer to nothing asked here adds nothing")
        << QStringList{"sent ok"} << QStringList{} << QStringList{};
}

// Plays the row's steps on one linked store, then compares the list with `listed` and the names
// the signal carried with `taken`.
void TestStateRequests::sentRequests()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, taken);
    WssFixture server;
    RequestsStore state(server.config());
    state.signIn("me");
    QVERIFY(state.linkUp(server, 0));
    // Set up before the first step, so it holds the signals of the whole row.
    QSignalSpy sent(&state, &AppState::friendRequestSent);
    for (const QString& s : std::as_const(steps))
        requestStep(state, s);
    QCOMPARE(state.sentRequests(), listed);
    QStringList told;
    for (const QVariantList& args : std::as_const(sent))
        told << args.at(0).toString();
    QCOMPARE(told, taken);
    for (const QString& name : listed)
        QVERIFY(state.hasSentRequestTo(name));
    // A session's end forgets them.
    AppStateTestAccess::signOut(state);
    // `listed` may already be empty in some rows; the check says something in those where names
    // were left.
    QCOMPARE(state.sentRequests(), QStringList());
}

// Each block is one run of the program: its store is destroyed at the closing brace, and only the
// cache carries anything into the next. The list goes from "bob", "阿花" to "阿花" alone, and is empty
// for another user.
void TestStateRequests::sentRequestsKeptInCache()
{
    WssFixture server;
    {
        RequestsStore state(server.config());
        state.signIn("keeper");
        AppStateTestAccess::openCache(state);
        // Opening the cache does not finish at once, so the test waits until its contents are
        // shown before it reads or changes the list.
        QTRY_VERIFY(AppStateTestAccess::cacheShown(state));
        QVERIFY(state.linkUp(server, 0));
        requestStep(state, "send bob");
        requestStep(state, "sent ok");
        requestStep(state, "send 阿花");
        requestStep(state, "sent ok");
        bool flushed = false;
        // flush() reports through the callback, and the wait below keeps the store alive until
        // then, so the next block finds both names in the cache.
        state.cache()->flush([&] { flushed = true; });
        QTRY_VERIFY(flushed);
    }
    {
        // The next run lists them before any link; one accepted meanwhile goes with the friend list.
        RequestsStore state(server.config());
        state.signIn("keeper");
        AppStateTestAccess::openCache(state);
        QTRY_VERIFY(AppStateTestAccess::cacheShown(state));
        QCOMPARE(state.sentRequests(), (QStringList{"bob", "阿花"}));
        requestStep(state, "friends bob");
        QCOMPARE(state.sentRequests(), QStringList{"阿花"});
        // Flushed again so that the removal of "bob" is stored too, which the next block checks
        // with a new store.
        bool flushed = false;
        state.cache()->flush([&] { flushed = true; });
        QTRY_VERIFY(flushed);
    }
    {
        RequestsStore state(server.config());
        state.signIn("keeper");
        AppStateTestAccess::openCache(state);
        QTRY_VERIFY(AppStateTestAccess::cacheShown(state));
        QCOMPARE(state.sentRequests(), QStringList{"阿花"});
    }
    {
        // Another account on the same computer sees none of them.
        RequestsStore state(server.config());
        // Same server configuration and a different user id: what was cached for "keeper" must not
        // show.
        state.signIn("someone-else");
        AppStateTestAccess::openCache(state);
        QTRY_VERIFY(AppStateTestAccess::cacheShown(state));
        QCOMPARE(state.sentRequests(), QStringList());
    }
}

void TestStateRequests::waitingCounts()
{
    WssFixture server;
    RequestsStore state(server.config());
    state.signIn("me");
    // Of the three applications only "a1" counts: "a2" is already accepted, and "a3" is for "g2",
    // which belongs to "p". That gives 1.
    QVERIFY(state.linkUp(server, 0,
                         R"("features":["apply-respond"],"pendingRequests":[{"id":"r1","fromName":"A"}],)"
                         R"("groups":[{"id":"g1","name":"一","owner":"me","members":["me"]},)"
                         R"({"id":"g2","name":"二","owner":"p","members":["p","me"]}],)"
                         R"("groupApplyRequests":[{"id":"a1","gid":"g1","from":"u1","status":"pending"},)"
                         R"({"id":"a2","gid":"g1","from":"u2","status":"accepted"},)"
                         R"({"id":"a3","gid":"g2","from":"u3","status":"pending"}])"));
    QCOMPARE(state.friendRequestCount(), 1);
    // Only the unanswered ones, to groups this user owns.
    QCOMPARE(state.pendingApplications(), 1);
    // Created after the hello, so it counts only the signals of the two events below, one each.
    QSignalSpy social(&state, &AppState::socialChanged);
    feed(state, R"({"type":"friend-request","request":{"id":"r2","fromName":"B"}})");
    feed(state, R"({"type":"group-apply-request","apply":{"id":"a4","gid":"g1","from":"u4","status":"pending"}})");
    QCOMPARE(state.friendRequestCount(), 2);
    // "a1" from the hello and "a4" from the event; once "a1" is handled below, "a4" alone remains.
    QCOMPARE(state.pendingApplications(), 2);
    QCOMPARE(social.size(), 2);
    feed(state, R"({"type":"group-apply-handled","rid":"a1"})");
    QCOMPARE(state.pendingApplications(), 1);
}

// Three pending applications, one for each outcome: "a1" accepted, "a2" rejected, and "a3" refused
// by the server and then handled elsewhere.
void TestStateRequests::applicationAnswersTold()
{
    WssFixture server;
    RequestsStore state(server.config());
    state.signIn("me");
    QVERIFY(
        state.linkUp(server, 0,
                     R"("features":["apply-respond"],"groups":[{"id":"g1","name":"一","owner":"me","members":["me"]}],)"
                     R"("groupApplyRequests":[{"id":"a1","gid":"g1","from":"u1","status":"pending"},)"
                     R"({"id":"a2","gid":"g1","from":"u2","status":"pending"},)"
                     R"({"id":"a3","gid":"g1","from":"u3","status":"pending"}])"));
    // Nothing is told before the server has handled the answer.
    QVERIFY(state.respondGroupApply("a1", "accept"));
    // Sending the answer raises no toast by itself; the text checked below comes with the handled
    // event.
    QVERIFY(!state.toast());
    feed(state, R"({"type":"group-apply-handled","rid":"a1"})");
    QCOMPARE(state.toastText(), QStringLiteral("已同意入群申请"));
    QVERIFY(state.respondGroupApply("a2", "reject"));
    // The event carries only the application's id, not the outcome. The different text comes from
    // the answer the store remembers having sent.
    feed(state, R"({"type":"group-apply-handled","rid":"a2"})");
    QCOMPARE(state.toastText(), QStringLiteral("已拒绝入群申请"));
    // Refused: the refusal is shown on the application, and no outcome is told.
    state.showToast(QStringLiteral("marker"));
    // The marker toast makes silence testable: if the refusal raised a toast of its own,
    // toastText() would no longer be "marker".
    QVERIFY(state.respondGroupApply("a3", "accept"));
    // The error names no application. "a3" is the only one with an answer outstanding here, so the
    // text lands on its row.
    feed(state, R"({"type":"error","error":"群成员已满"})");
    QCOMPARE(state.applyFailure("a3"), QStringLiteral("群成员已满"));
    QCOMPARE(state.toastText(), QStringLiteral("marker"));
    // Handled on another device: it goes without a word (what the answer was is not known here).
    feed(state, R"({"type":"group-apply-handled","rid":"a3"})");
    // The refusal ended this user's own answer to "a3", so the store has no outcome to tell when
    // the handled event arrives.
    QCOMPARE(state.toastText(), QStringLiteral("marker"));
    // "a1" and "a2" went with their own handled events and "a3" with the last, so a refused
    // application is removed as well once it is handled.
    QCOMPARE(state.groupRequests().size(), 0);
}

HALCYRA_TEST_GUILESS_MAIN(TestStateRequests)
#include "tst_state_requests.moc"
