// A room's older messages page by page and the owner's answers to join applications, on a real
// local wss server: the commands on the wire, the pages and events as the server sends them, stale
// and refused answers, and a server that does not offer either (nothing goes out).

#include "app_state_test_access.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSignalSpy>
#include <QTest>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

QString canonical(const QString& text)
{
    return QString::fromStdString(boost::json::serialize(boost::json::parse(text.toStdString())));
}

std::string messageJson(const QString& id, const char* from = "u1", qint64 time = 1700000000000)
{
    return R"({"id":")" + id.toStdString() + R"(","from":")" + from + R"(","content":"c )" + id.toStdString()
        + R"(","time":)" + std::to_string(time) + "}";
}

std::string messages(const QStringList& ids)
{
    std::string out = "[";
    for (const QString& id : ids)
        out += (out.size() > 1 ? "," : "") + messageJson(id);
    return out + "]";
}

// "p1".."pN" style ids, oldest first.
QStringList range(const char* prefix, int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i, 4, 10, QLatin1Char('0'));
    return out;
}

// A signed-in store on a link the test serves: every hello announces `features`.
struct Live {
    WssFixture server;
    AppState state;
    int link = 0;
    std::string features;
    std::string helloRest;

    explicit Live(std::string features, std::string helloRest = {}) :
        state(server.config(), timing()),
        features(std::move(features)),
        helloRest(std::move(helloRest))
    {
        auto u = std::make_shared<User>();
        u->id = QStringLiteral("me");
        u->username = QStringLiteral("name-me");
        AppStateTestAccess::signIn(state, QStringLiteral("tok"), u);
        state.setToastDuration(60s);
        state.connectIfNeeded();
        open();
    }
    static WsTiming timing()
    {
        WsTiming t;
        t.authDelay = 10ms;
        t.reconnectStep = 50ms;
        t.reconnectMin = 50ms;
        t.reconnectMax = 50ms;
        return t;
    }
    bool open()
    {
        if (!server.waitForLinks(link + 1) || !server.waitForFrames(link, 1))
            return false;
        std::string rest = R"("features":)" + features;
        if (!helloRest.empty())
            rest += "," + helloRest;
        server.push(link, QString::fromStdString(hello("me", rest)));
        return QTest::qWaitFor([this] { return state.helloReceived(); }, 5000);
    }
    void reconnect()
    {
        server.closeLink(link);
        QTRY_VERIFY(!state.helloReceived());
        ++link;
        QVERIFY(open());
    }
    void push(const std::string& json) { server.push(link, QString::fromStdString(json)); }
    // Everything the client sent on the current link after its auth, as canonical JSON; a marker
    // frame sent last proves nothing else is still on its way.
    QStringList framesSoFar()
    {
        const QString marker = canonical(QStringLiteral(R"({"type":"marker"})"));
        state.ws().send(boost::json::object{{"type", "marker"}});
        QStringList out;
        const bool arrived = QTest::qWaitFor(
            [&] {
                out.clear();
                for (const QString& f : server.texts(link).mid(1))
                    if (f != QLatin1String("ping"))
                        out << canonical(f);
                return out.contains(marker);
            },
            5000);
        if (!arrived)
            return {QStringLiteral("(the marker frame did not arrive)")};
        out.removeAll(marker);
        return out;
    }
    // Waits until the event pushed last has been handled: a marker "system" event comes after it.
    void settle()
    {
        const QString marker = QStringLiteral("marker %1").arg(++markers);
        push(R"({"type":"system","content":")" + marker.toStdString() + R"("})");
        QTRY_COMPARE(state.toastText(), marker);
    }
    int markers = 0;
};

QString historyFrame(const char* type, const char* id, const char* before)
{
    QString f = QStringLiteral(R"({"type":"history","room":{"type":"%1","id":"%2"},)")
                    .arg(QLatin1String(type), QLatin1String(id));
    if (before)
        f += QStringLiteral(R"("before":"%1",)").arg(QLatin1String(before));
    return canonical(f + QStringLiteral(R"("limit":50})"));
}

std::string page(const char* type, const char* id, const char* before, const QStringList& ids, bool more)
{
    std::string s = std::string(R"({"type":"history","room":{"type":")") + type + R"(","id":")" + id + R"("},)";
    if (before)
        s += std::string(R"("before":")") + before + R"(",)";
    return s + R"("messages":)" + messages(ids) + R"(,"more":)" + (more ? "true" : "false") + "}";
}

const std::string kGroupHello
    = R"("groups":[{"id":"G1","name":"g","owner":"me","members":["me","u1"]}],"groupMsgs":{"G1":)"
    + messages(range("m", 100, 104)) + "}";

}  // namespace

class TestStateHistory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestCa::instance().trustInQt(); }
    void pagesGoOnTopUntilThereIsNoMore_data();
    void pagesGoOnTopUntilThereIsNoMore();
    void staleAndRefusedPages_data();
    void staleAndRefusedPages();
    void hallKeepsLoadedPagesAboveItsLimit();
    void ownerAnswersApplications();
    void withoutTheExtensionsNothingGoesOut();
};

void TestStateHistory::pagesGoOnTopUntilThereIsNoMore_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("id");
    QTest::newRow("group") << "group"
                           << "G1";
    QTest::newRow("direct, no list yet") << "dm"
                                         << "u7";
}

// Each page asks for what is before the oldest message held, goes on top in one insert, skips
// what is held already, and the last one ("more": false) ends the asking.
void TestStateHistory::pagesGoOnTopUntilThereIsNoMore()
{
    QFETCH(QString, type);
    QFETCH(QString, id);
    Live live(R"(["client-ids","history"])", kGroupHello);
    AppState& state = live.state;
    const QByteArray t = type.toLatin1();
    const QByteArray i = id.toLatin1();
    const bool group = type == QLatin1String("group");
    QSignalSpy history(&state, &AppState::historyChanged);

    QVERIFY(state.hasOlder(type, id));
    QVERIFY(state.loadOlder(type, id));
    QVERIFY(state.loadingOlder(type, id));
    QVERIFY(!state.loadOlder(type, id));  // never two at once for one room
    QCOMPARE(history.size(), 1);
    QCOMPARE(live.framesSoFar(), QStringList{historyFrame(t.constData(), i.constData(), group ? "m0100" : nullptr)});
    // Not this room's page: another room's, and this room's with another "before".
    live.push(page(t.constData(), "other", group ? "m0100" : nullptr, {"x1"}, true));
    live.push(page(t.constData(), i.constData(), "m9999", {"x2"}, true));
    live.settle();
    QVERIFY(state.loadingOlder(type, id));

    const QStringList shown = group ? range("m", 100, 104) : QStringList{};
    QStringList firstPage = range("m", 50, 99);
    if (group)
        firstPage << "m0100";  // one already held
    live.push(page(t.constData(), i.constData(), group ? "m0100" : nullptr, firstPage, true));
    live.settle();
    QCOMPARE(ids(state.messagesFor(Room{type, id, {}})), range("m", 50, 99) + shown);
    QVERIFY(!state.loadingOlder(type, id));
    QVERIFY(state.hasOlder(type, id));

    QVERIFY(state.loadOlder(type, id));
    live.push(page(t.constData(), i.constData(), "m0050", range("m", 1, 49), false));
    live.settle();
    QCOMPARE(ids(state.messagesFor(Room{type, id, {}})), range("m", 1, 99) + shown);
    QVERIFY(!state.hasOlder(type, id));
    QVERIFY(!state.loadOlder(type, id));
    const QStringList frames = live.framesSoFar();
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.at(1), historyFrame(t.constData(), i.constData(), "m0050"));

    // A hello replaces the lists: the room may have older messages again.
    live.reconnect();
    QVERIFY(state.hasOlder(type, id));
    QVERIFY(!state.loadingOlder(type, id));
}

void TestStateHistory::staleAndRefusedPages_data()
{
    QTest::addColumn<QString>("between");
    QTest::newRow("refused") << "error";
    QTest::newRow("link lost and back") << "reconnect";
}

// A refusal ends the request with a toast of the server's text; a request whose link dropped gets
// no answer, and its page arriving on a later link is not taken. Either way asking again works.
void TestStateHistory::staleAndRefusedPages()
{
    QFETCH(QString, between);
    Live live(R"(["client-ids","history"])", kGroupHello);
    AppState& state = live.state;
    QVERIFY(state.loadOlder("group", "G1"));
    if (between == QLatin1String("error")) {
        live.push(R"({"type":"error","error":"消息不存在或已撤回"})");
        QTRY_VERIFY(!state.loadingOlder("group", "G1"));
        QCOMPARE(state.toastText(), QStringLiteral("消息不存在或已撤回"));
        live.push(page("group", "G1", "m0100", {"late"}, true));  // a page nobody waits for
    } else {
        live.reconnect();
        QVERIFY(!state.loadingOlder("group", "G1"));
        live.push(page("group", "G1", "m0100", {"late"}, true));  // the old link's answer, late
    }
    live.settle();
    QCOMPARE(ids(state.messagesFor(Room{"group", "G1", {}})), range("m", 100, 104));
    QVERIFY(state.hasOlder("group", "G1"));
    QVERIFY(state.loadOlder("group", "G1"));
    live.push(page("group", "G1", "m0100", {"m0099"}, true));
    live.settle();
    QCOMPARE(ids(state.messagesFor(Room{"group", "G1", {}})), QStringList{"m0099"} + range("m", 100, 104));
}

// The hall keeps its newest 500 as messages arrive, and as many more as the pages the user loaded.
void TestStateHistory::hallKeepsLoadedPagesAboveItsLimit()
{
    Live live(R"(["client-ids","history"])", R"("globalMsgs":)" + messages(range("h", 1000, 1499)));
    AppState& state = live.state;
    QVERIFY(state.loadOlder("global", ""));
    QCOMPARE(live.framesSoFar(), QStringList{historyFrame("global", "", "h1000")});
    live.push(page("global", "", "h1000", range("h", 950, 999), true));
    live.settle();
    QCOMPARE(state.globalMessages().size(), 550);
    live.push(R"({"type":"global","id":"new1","from":"u1","content":"x","time":1})");
    live.settle();
    QCOMPARE(state.globalMessages().size(), 550);
    QCOMPARE(state.globalMessages().at(0)->id, QStringLiteral("h0951"));
    // A hello replaces the hall: back to its limit.
    live.reconnect();
    QCOMPARE(state.globalMessages().size(), 500);
    live.push(R"({"type":"global","id":"new2","from":"u1","content":"x","time":1})");
    live.settle();
    QCOMPARE(state.globalMessages().size(), 500);
}

// Answers go out one per application; the row stays, answering, until the server says it was
// handled (from this link or another), and a refusal stays on the row with the server's text.
void TestStateHistory::ownerAnswersApplications()
{
    const std::string applies = R"("groupApplyRequests":[)"
                                R"({"id":"a1","gid":"G1","from":"u1","fromName":"阿一","time":1,"status":"pending"},)"
                                R"({"id":"a2","gid":"G1","from":"u2","fromName":"阿二","time":2,"status":"pending"},)"
                                R"({"id":"a3","gid":"G2","from":"u3","fromName":"阿三","time":3,"status":"pending"}])";
    Live live(R"(["client-ids","apply-respond"])", kGroupHello + "," + applies);
    AppState& state = live.state;
    QCOMPARE(state.applicationCount("G1"), 2);
    QVERIFY(state.canAnswerApplications());

    QVERIFY(state.respondGroupApply("a1", "accept"));
    QVERIFY(state.isAnsweringApply("a1"));
    QVERIFY(!state.respondGroupApply("a1", "reject"));  // one answer at a time
    QVERIFY(!state.respondGroupApply("zz", "accept"));  // no such application
    QVERIFY(!state.respondGroupApply("a2", "maybe"));
    QVERIFY(state.respondGroupApply("a2", "reject"));
    QCOMPARE(live.framesSoFar(),
             (QStringList{canonical(R"({"type":"group-apply-respond","rid":"a1","action":"accept"})"),
                          canonical(R"({"type":"group-apply-respond","rid":"a2","action":"reject"})")}));
    QCOMPARE(state.applicationCount("G1"), 2);  // nothing is done before the server says so

    // The first answer is refused: shown on its row, not as a toast; the second is handled.
    live.push(R"({"type":"error","error":"该申请已处理"})");
    live.push(R"({"type":"group-apply-handled","rid":"a2"})");
    live.settle();
    QVERIFY(!state.isAnsweringApply("a1"));
    QCOMPARE(state.applyFailure("a1"), QStringLiteral("该申请已处理"));
    QCOMPARE(state.applicationCount("G1"), 1);
    // Answered on another device: the row goes here too.
    live.push(R"({"type":"group-apply-handled","rid":"a1"})");
    live.settle();
    QCOMPARE(state.applicationCount("G1"), 0);
    QCOMPARE(state.applyFailure("a1"), QString());
    QCOMPARE(state.applicationCount("G2"), 1);
    // A new application arrives live, with its applicant.
    live.push(
        R"({"type":"group-apply-request","apply":{"id":"a4","gid":"G1","from":"u4","fromName":"阿四","time":4}})");
    live.settle();
    const QList<GroupRequestPtr> listed = state.groupApplications("G1");
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first()->fromName, QStringLiteral("阿四"));
}

// A server that names neither extension: no request for older messages, no answer to an
// application (they are listed all the same).
void TestStateHistory::withoutTheExtensionsNothingGoesOut()
{
    const std::string applies
        = R"("groupApplyRequests":[{"id":"a1","gid":"G1","from":"u1","fromName":"阿一","time":1}])";
    Live live(R"(["client-ids"])", kGroupHello + "," + applies);
    AppState& state = live.state;
    QVERIFY(!state.hasOlder("group", "G1"));
    QVERIFY(!state.loadOlder("group", "G1"));
    QVERIFY(!state.loadOlder("global", ""));
    QVERIFY(!state.loadingOlder("group", "G1"));
    QCOMPARE(state.applicationCount("G1"), 1);
    QVERIFY(!state.canAnswerApplications());
    QVERIFY(!state.respondGroupApply("a1", "accept"));
    QCOMPARE(live.framesSoFar(), QStringList{});
}

HALCYRA_TEST_GUILESS_MAIN(TestStateHistory)
#include "tst_state_history.moc"
