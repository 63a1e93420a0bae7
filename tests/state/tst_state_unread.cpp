// Unread counts, read marks, muted rooms and desktop notices in the store. Events go through
// WsService's real dispatcher; the read marks sent are checked on a real local wss server.

#include "app_state_test_access.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

class Store : public AppState {
public:
    explicit Store(std::shared_ptr<const ServerConfig> config = nullptr, WsTiming timing = {}) :
        AppState(std::move(config), timing)
    { }
    void signIn(const QString& userId)
    {
        auto u = std::make_shared<User>();
        u->id = userId;
        u->username = QStringLiteral("name-") + userId;
        AppStateTestAccess::signIn(*this, QStringLiteral("tok"), u);
    }
};

const std::string kFriends = R"("friends":[{"id":"bob","username":"Bob"},{"id":"cat","username":"Cat"}],)"
                             R"("groups":[{"id":"g1","name":"G1","owner":"me","members":["me","bob"]}])";

std::string withMarks(const std::string& rest)
{
    return R"("features":["read-marks"],)" + rest;
}

// A snapshot message of a direct conversation with bob ("me_bob" is the server's key).
std::string dmSnapshot(const std::string& marks)
{
    return kFriends
        + R"(,"dmRooms":{"bob_me":[)"
          R"({"id":"d1","from":"bob","to":"me","content":"1","time":1},)"
          R"({"id":"d2","from":"me","to":"bob","content":"2","time":2},)"
          R"({"id":"d3","from":"bob","to":"me","content":"3","time":3},)"
          R"({"id":"d4","from":"bob","to":"me","content":"4","time":4}]},)"
          R"("groupMsgs":{"g1":[{"id":"q1","from":"bob","gid":"g1","content":"x","time":1}]},)"
          R"("globalMsgs":[{"id":"h1","from":"bob","content":"h","time":1}])"
        + (marks.empty() ? std::string() : R"(,"readMarks":)" + marks);
}

// Runs one step of a scenario: an event from the server or something the user does.
void step(Store& state, const QString& s)
{
    const QStringList p = s.split(QLatin1Char(' '));
    const QString& verb = p.at(0);
    if (verb == QLatin1String("active"))
        state.setWindowActive(true);
    else if (verb == QLatin1String("inactive"))
        state.setWindowActive(false);
    else if (verb == QLatin1String("open"))  // open TYPE ID
        state.openRoom(p.at(1), p.value(2), QStringLiteral("t"));
    else if (verb == QLatin1String("tab"))
        state.setTabIndex(p.at(1).toInt());
    else if (verb == QLatin1String("mute"))  // mute TYPE ID
        state.setMuted(p.at(1), p.value(2), true);
    else if (verb == QLatin1String("read"))  // read TYPE ID: 标为已读 from the row's menu
        state.markRead(p.at(1), p.value(2));
    else if (verb == QLatin1String("dm"))  // dm FROM TO ID
        feed(state, message("dm", p.at(3), p.at(1), "x", {{"to", p.at(2).toStdString()}}));
    else if (verb == QLatin1String("group"))  // group FROM GID ID
        feed(state, message("group", p.at(3), p.at(1), "x", {{"gid", p.at(2).toStdString()}}));
    else if (verb == QLatin1String("hall"))  // hall FROM ID
        feed(state, message("global", p.at(2), p.at(1), "x"));
    else if (verb == QLatin1String("marks"))  // marks KEY ID
        feed(state,
             R"({"type":"read-marks","marks":{")" + p.at(1).toStdString() + R"(":")" + p.at(2).toStdString()
                 + R"("}})");
    else if (verb == QLatin1String("removed"))  // removed GID
        feed(state, R"({"type":"group-removed","gid":")" + p.at(1).toStdString() + R"(","error":"x"})");
    else
        QFAIL(qPrintable(QStringLiteral("unknown step ") + s));
}

// "dm:bob=2 group:g1=1 global=0 total=3": the counts of the rooms named and the total.
QString counts(const Store& state, const QString& expected)
{
    QStringList out;
    for (const QString& part : expected.split(QLatin1Char(' '))) {
        const QString key = part.section(QLatin1Char('='), 0, 0);
        if (key == QLatin1String("total")) {
            out << QStringLiteral("total=%1").arg(state.totalUnread());
            continue;
        }
        const QString type = key.section(QLatin1Char(':'), 0, 0);
        const QString id = key.section(QLatin1Char(':'), 1);
        out << QStringLiteral("%1=%2").arg(key).arg(state.unreadCount(type, id));
    }
    return out.join(QLatin1Char(' '));
}

}  // namespace

class TestStateUnread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TestCa::instance().trustInQt();
        QVERIFY(m_settings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    }
    void init() { QSettings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra")).clear(); }

    void counting_data();
    void counting();
    void modelFollowsCounts();
    void mutedKeptPerAccount();
    void pinnedKeptPerAccount();
    void notices_data();
    void notices();
    void noticeTargetsOpen();
    void readMarksOnTheWire();
    void noReadWithoutTheExtension();
    void refusedReadAnswersNothing();
    void markReadOnTheWire();
    void markReadWhileOffline();

private:
    QTemporaryDir m_settings;
};

void TestStateUnread::counting_data()
{
    QTest::addColumn<std::string>("helloRest");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");

    const std::string plain = kFriends;
    const std::string marked = withMarks(kFriends);
    QTest::newRow("others' messages in closed rooms count")
        << marked << QStringList{"dm bob me m1", "dm bob me m2", "group bob g1 m3", "hall bob m4"}
        << "dm:bob=2 group:g1=1 global=1 total=4";
    QTest::newRow("own messages never count") << marked << QStringList{"dm me bob m1", "group me g1 m2", "hall me m3"}
                                              << "dm:bob=0 group:g1=0 global=0 total=0";
    QTest::newRow("the room being read does not count")
        << marked << QStringList{"active", "open dm bob", "dm bob me m1", "dm cat me m2"}
        << "dm:bob=0 dm:cat=1 total=1";
    QTest::newRow("open in an inactive window counts until active")
        << marked << QStringList{"open dm bob", "dm bob me m1", "dm bob me m2"} << "dm:bob=2 total=2";
    QTest::newRow("activating the window clears the open room")
        << marked << QStringList{"open dm bob", "dm bob me m1", "group bob g1 m2", "active"}
        << "dm:bob=0 group:g1=1 total=1";
    QTest::newRow("another page counts; back to messages clears")
        << marked << QStringList{"active", "open group g1", "tab 2", "group bob g1 m1", "group bob g1 m2"}
        << "group:g1=2";
    QTest::newRow("back on the messages page")
        << marked << QStringList{"active", "open group g1", "tab 2", "group bob g1 m1", "tab 0"}
        << "group:g1=0 total=0";
    QTest::newRow("opening a room clears it")
        << marked << QStringList{"active", "hall bob m1", "hall cat m2", "open global"} << "global=0 total=0";
    QTest::newRow("a muted room counts but not in the total")
        << marked << QStringList{"mute group g1", "group bob g1 m1", "group bob g1 m2", "dm bob me m3"}
        << "group:g1=2 dm:bob=1 total=1";
    QTest::newRow("a group left leaves the total")
        << marked << QStringList{"group bob g1 m1", "dm bob me m2", "removed g1"} << "dm:bob=1 total=1";
    QTest::newRow("hello marks: others' messages after the mark")
        << withMarks(dmSnapshot(R"({"dm:bob":"d1"})")) << QStringList{} << "dm:bob=2 group:g1=0 total=2";
    QTest::newRow("hello marks: a room without a mark counts nothing")
        << withMarks(dmSnapshot(R"({"global":"h1"})")) << QStringList{} << "dm:bob=0 global=0 total=0";
    QTest::newRow("hello marks: a mark older than the snapshot counts all of it")
        << withMarks(dmSnapshot(R"({"dm:bob":"gone","group:g1":"old"})")) << QStringList{}
        << "dm:bob=3 group:g1=1 total=4";
    QTest::newRow("hello marks: the open room in the active window is read")
        << withMarks(dmSnapshot(R"({"dm:bob":"d1"})")) << QStringList{"active", "open dm bob"} << "dm:bob=0 total=0";
    QTest::newRow("marks without the extension are ignored")
        << dmSnapshot(R"({"dm:bob":"d1"})") << QStringList{"dm bob me m9"} << "dm:bob=1 total=1";
    QTest::newRow("another link's read mark lowers a count")
        << withMarks(dmSnapshot(R"({"dm:bob":"d1"})")) << QStringList{"marks dm:bob d3"} << "dm:bob=1 total=1";
    QTest::newRow("another link read past what is here")
        << withMarks(dmSnapshot(R"({"dm:bob":"d1"})")) << QStringList{"marks dm:bob new"} << "dm:bob=0 total=0";
    QTest::newRow("a read mark never raises a count")
        << withMarks(dmSnapshot(R"({"dm:bob":"d3"})")) << QStringList{"marks dm:bob d1"} << "dm:bob=1 total=1";
    QTest::newRow("marked read: its count goes, the others stay")
        << marked << QStringList{"dm bob me m1", "dm bob me m2", "group bob g1 m3", "read dm bob"}
        << "dm:bob=0 group:g1=1 total=1";
    QTest::newRow("marked read, then more arrives")
        << marked << QStringList{"hall bob m1", "read global", "hall cat m2"} << "global=1 total=1";
    QTest::newRow("marked read: a room without messages")
        << marked << QStringList{"read group g1"} << "group:g1=0 total=0";
    QTest::newRow("read marks without the extension change nothing")
        << plain << QStringList{"dm bob me m1", "marks dm:bob m1"} << "dm:bob=1 total=1";
}

void TestStateUnread::counting()
{
    QFETCH(std::string, helloRest);
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    Store state;
    state.signIn("me");
    feed(state, hello("me", helloRest));
    for (const QString& s : std::as_const(steps))
        step(state, s);
    QCOMPARE(counts(state, expected), expected);
    const int total = state.totalUnread();
    QCOMPARE(state.windowTitle(), total ? QStringLiteral("(%1) Halcyra").arg(total) : QStringLiteral("Halcyra"));

    // A second hello (a reconnect) keeps what it cannot know better: counts without marks stay.
    if (helloRest.find("readMarks") == std::string::npos) {
        feed(state, hello("me", helloRest));
        const QString rooms = expected.section(QStringLiteral(" total="), 0, 0);
        QCOMPARE(counts(state, rooms), rooms);
    }
}

void TestStateUnread::modelFollowsCounts()
{
    // The session list's rows change by dataChanged of their own row, never by a reset.
    Store state;
    state.signIn("me");
    feed(state, hello("me", withMarks(kFriends)));
    QSignalSpy rooms(&state, &AppState::roomUnreadChanged);
    QSignalSpy total(&state, &AppState::unreadChanged);
    step(state, "dm bob me m1");
    QCOMPARE(rooms.size(), 1);
    QCOMPARE(rooms.at(0), (QVariantList{"dm", "bob"}));
    QCOMPARE(total.size(), 1);
    step(state, "mute dm bob");
    QCOMPARE(rooms.size(), 2);
    QCOMPARE(state.totalUnread(), 0);
    step(state, "mute dm bob");  // no change, no signal
    QCOMPARE(rooms.size(), 2);
    // The session ends: every counted or muted room is told.
    AppStateTestAccess::signOut(state);
    QCOMPARE(rooms.size(), 3);
    QCOMPARE(state.unreadCount("dm", "bob"), 0);
    QVERIFY(!state.isMuted("dm", "bob"));
}

void TestStateUnread::mutedKeptPerAccount()
{
    {
        Store state;
        state.signIn("me");
        feed(state, hello("me", kFriends));
        state.setMuted("group", "g1", true);
        state.setMuted("dm", "bob", true);
        state.setMuted("dm", "bob", false);
        state.setMuted("bogus", "x", true);  // no such room type: ignored
    }
    Store again;
    again.signIn("me");
    feed(again, hello("me", kFriends));
    QVERIFY(again.isMuted("group", "g1"));
    QVERIFY(!again.isMuted("dm", "bob"));
    QVERIFY(!again.isMuted("bogus", "x"));

    Store other;
    other.signIn("you");
    feed(other, hello("you", kFriends));
    QVERIFY(!other.isMuted("group", "g1"));
}

void TestStateUnread::pinnedKeptPerAccount()
{
    {
        Store state;
        state.signIn("me");
        feed(state, hello("me", kFriends));
        QSignalSpy spy(&state, &AppState::roomPinnedChanged);
        state.setPinned("group", "g1", true);
        state.setPinned("dm", "bob", true);
        state.setPinned("dm", "bob", true);  // no change, no signal
        state.setPinned("dm", "cat", true);
        state.setPinned("dm", "cat", false);
        state.setPinned("global", "", true);  // the hall always leads: never pinned
        state.setPinned("bogus", "x", true);
        QCOMPARE(spy.size(), 4);
        QCOMPARE(spy.at(0), (QVariantList{"group", "g1"}));
        QVERIFY(state.isPinned("dm", "bob"));
        QVERIFY(!state.isPinned("global", ""));
        // The session ends: the pins go with it, and the rows are told.
        spy.clear();
        AppStateTestAccess::signOut(state);
        QVERIFY(!state.isPinned("group", "g1"));
        QCOMPARE(spy.size(), 2);
    }
    Store again;
    again.signIn("me");
    feed(again, hello("me", kFriends));
    QVERIFY(again.isPinned("group", "g1"));
    QVERIFY(again.isPinned("dm", "bob"));
    QVERIFY(!again.isPinned("dm", "cat"));

    Store other;
    other.signIn("you");
    feed(other, hello("you", kFriends));
    QVERIFY(!other.isPinned("group", "g1"));
}

void TestStateUnread::notices_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");  // "summary|body|target" per notice

    QTest::newRow("a direct message while inactive") << QStringList{"dm bob me m1"} << QStringList{"Bob|x|dm:bob"};
    QTest::newRow("a group message names its group")
        << QStringList{"group bob g1 m1"} << QStringList{"Bob · G1|x|group:g1"};
    QTest::newRow("the hall never notifies") << QStringList{"hall bob m1"} << QStringList{};
    QTest::newRow("a muted room never notifies")
        << QStringList{"mute dm bob", "dm bob me m1", "dm cat me m2"} << QStringList{"Cat|x|dm:cat"};
    QTest::newRow("nothing while the window is active")
        << QStringList{"active", "dm bob me m1", "group bob g1 m2"} << QStringList{};
    QTest::newRow("own messages never notify") << QStringList{"dm me bob m1"} << QStringList{};
    QTest::newRow("the open room of an inactive window notifies")
        << QStringList{"active", "open dm bob", "inactive", "dm bob me m1"} << QStringList{"Bob|x|dm:bob"};
}

void TestStateUnread::notices()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    Store state;
    state.signIn("me");
    feed(state, hello("me", withMarks(kFriends)));
    QSignalSpy spy(&state, &AppState::desktopNotice);
    for (const QString& s : std::as_const(steps))
        step(state, s);
    QStringList got;
    for (const QVariantList& args : std::as_const(spy))
        got << args.at(0).toString() + "|" + args.at(1).toString() + "|" + args.at(2).toString();
    QCOMPARE(got, expected);
}

void TestStateUnread::noticeTargetsOpen()
{
    Store state;
    state.signIn("me");
    feed(state, hello("me", withMarks(kFriends)));
    QSignalSpy spy(&state, &AppState::desktopNotice);
    feed(state, R"({"type":"friend-request","request":{"id":"r1","from":"zed","fromName":"Zed"}})");
    feed(state, R"({"type":"friend-request","request":{"id":"r1","from":"zed","fromName":"Zed"}})");  // repeat
    feed(state,
         R"({"type":"group-apply-request","apply":{"id":"a1","gid":"g1","groupName":"G1","from":"y",)"
         R"("fromName":"Yan","time":5,"status":"pending"}})");
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.at(0), (QVariantList{"好友申请", "Zed 请求添加你为好友", "requests"}));
    QCOMPARE(spy.at(1), (QVariantList{"入群申请", "Yan 申请加入 G1", "group:g1"}));

    // A notice's target opens what it was about.
    QVERIFY(state.openNoticeTarget("group:g1"));
    QCOMPARE(state.currentRoom(), (Room{"group", "g1", "G1"}));
    QVERIFY(state.openNoticeTarget("dm:bob"));
    QCOMPARE(state.currentRoom(), (Room{"dm", "bob", "Bob"}));
    QVERIFY(state.openNoticeTarget("requests"));
    QCOMPARE(state.tabIndex(), 1);
    QVERIFY(!state.openNoticeTarget("group:nope"));
    QVERIFY(!state.openNoticeTarget("bogus"));
}

namespace {

// A store on a real link whose hello announces `features`.
struct Linked {
    WssFixture server;
    Store state;
    explicit Linked(const std::string& helloRest) : state(server.config(), timing())
    {
        state.signIn("me");
        state.connectIfNeeded();
        if (server.waitForLinks(1) && server.waitForFrames(0, 1))
            server.push(0, QString::fromStdString(hello("me", helloRest)));
        (void)QTest::qWaitFor([this] { return state.linkReady(); }, 5000);
    }
    static WsTiming timing()
    {
        WsTiming t;
        t.authDelay = 10ms;
        return t;
    }
    void push(const boost::json::object& event)
    {
        server.push(0, QString::fromStdString(boost::json::serialize(event)));
    }
    // The frames after the auth, pings left out, as canonical JSON.
    QStringList frames() const
    {
        QStringList out;
        for (const QString& f : server.texts(0).mid(1))
            if (f != QLatin1String("ping"))
                out << QString::fromStdString(boost::json::serialize(boost::json::parse(f.toStdString())));
        return out;
    }
};

QString readFrame(const char* type, const char* id, const char* upTo)
{
    return QStringLiteral(R"({"type":"read","room":{"type":"%1","id":"%2"},"upTo":"%3"})")
        .arg(QLatin1String(type), QLatin1String(id), QLatin1String(upTo));
}

}  // namespace

void TestStateUnread::readMarksOnTheWire()
{
    Linked link(withMarks(dmSnapshot(R"({"dm:bob":"d1"})")));
    QVERIFY(link.state.linkReady());
    QCOMPARE(link.state.unreadCount("dm", "bob"), 2);

    // Opening the room in the active window reads it up to its newest message.
    link.state.setWindowActive(true);
    link.state.openRoom("dm", "bob", "Bob");
    QCOMPARE(link.state.unreadCount("dm", "bob"), 0);
    QTRY_COMPARE(link.frames(), (QStringList{readFrame("dm", "bob", "d4")}));

    // Messages arriving while it is read: at most one read a second, the newest id last.
    link.push(message("dm", "m5", "bob", "5", {{"to", "me"}}));
    link.push(message("dm", "m6", "bob", "6", {{"to", "me"}}));
    link.push(message("dm", "m7", "bob", "7", {{"to", "me"}}));
    QTRY_COMPARE_WITH_TIMEOUT(link.frames().last(), readFrame("dm", "bob", "m7"), 5000);
    qint64 previous = -1;
    for (const auto& f : link.server.link(0).frames) {
        if (!f.text.contains(QLatin1String("\"read\"")))
            continue;
        QVERIFY2(previous < 0 || f.atMs - previous >= 900,
                 qPrintable(QStringLiteral("%1 ms apart").arg(f.atMs - previous)));
        previous = f.atMs;
    }
    QCOMPARE(link.state.unreadCount("dm", "bob"), 0);
    const int before = int(link.frames().size());

    // The hall is a room like the others; an already read room sends nothing again.
    link.state.openRoom("global", "", "h");
    link.state.openRoom("dm", "bob", "Bob");
    link.state.sendMessage("probe");  // a frame that proves nothing else went out before it
    QTRY_COMPARE(link.frames().size(), before + 2);
    QCOMPARE(link.frames().at(before), readFrame("global", "", "h1"));
    QVERIFY(link.frames().at(before + 1).contains(QLatin1String("\"probe\"")));
}

void TestStateUnread::noReadWithoutTheExtension()
{
    // A server that does not announce read marks gets exactly what it got before.
    Linked link(dmSnapshot(R"({"dm:bob":"d1"})"));
    QVERIFY(link.state.linkReady());
    link.state.setWindowActive(true);
    link.push(message("dm", "m5", "bob", "5", {{"to", "me"}}));
    QTRY_COMPARE(link.state.unreadCount("dm", "bob"), 1);
    link.state.openRoom("dm", "bob", "Bob");
    QCOMPARE(link.state.unreadCount("dm", "bob"), 0);
    link.state.sendMessage("probe");
    QTRY_COMPARE(link.frames().size(), 1);
    QVERIFY(link.frames().at(0).contains(QLatin1String("\"probe\"")));
}

void TestStateUnread::refusedReadAnswersNothing()
{
    // With ids in errors, a refused read (its message recalled on the way, say) is neither shown nor
    // taken for the refusal of the oldest command awaiting an answer.
    Linked link(R"("features":["read-marks","error-client-id"],)" + dmSnapshot(R"({"dm:bob":"d1"})"));
    QVERIFY(link.state.linkReady());
    link.state.setWindowActive(true);
    QVERIFY(link.state.sendFriendRequest(QStringLiteral("zed")));
    link.state.openRoom("dm", "bob", "Bob");
    QTRY_COMPARE(link.frames().size(), 2);
    const auto read = boost::json::parse(link.frames().at(1).toStdString()).as_object();
    QCOMPARE(read.at("type").as_string(), "read");
    QVERIFY(read.contains("clientId"));
    const boost::json::string readId = read.at("clientId").as_string();

    const int hallUnread = link.state.unreadCount("global", "");
    link.push({{"type", "error"}, {"error", "消息不存在或已撤回"}, {"clientId", readId}});
    link.push(message("global", "h2", "bob", "later"));  // handled after the error
    QTRY_COMPARE(link.state.unreadCount("global", ""), hallUnread + 1);
    QVERIFY(!link.state.toastVisible());
    QVERIFY(!link.state.sendFriendRequest(QStringLiteral("zed")));  // still awaiting its answer

    // The request's own refusal still reaches it.
    link.push({{"type", "error"}, {"error", "用户不存在"}});
    QTRY_COMPARE(link.state.toastText(), QStringLiteral("用户不存在"));
    QVERIFY(link.state.sendFriendRequest(QStringLiteral("zed")));
}

void TestStateUnread::markReadOnTheWire()
{
    // 标为已读 reads a room without opening it: its count goes and its read mark goes out, up to
    // its newest message, as opening it would.
    Linked link(withMarks(dmSnapshot(R"({"dm:bob":"d1","global":"h1"})")));
    QVERIFY(link.state.linkReady());
    QCOMPARE(link.state.unreadCount("dm", "bob"), 2);
    link.state.markRead("dm", "bob");
    QCOMPARE(link.state.unreadCount("dm", "bob"), 0);
    QCOMPARE(link.state.totalUnread(), 0);
    QVERIFY(!link.state.hasCurrentRoom());
    QTRY_COMPARE(link.frames(), (QStringList{readFrame("dm", "bob", "d4")}));

    // A room read already sends nothing (the friend request after them proves nothing went first).
    link.state.markRead("dm", "bob");
    link.state.markRead("global", "");
    QVERIFY(link.state.sendFriendRequest(QStringLiteral("zed")));
    QTRY_COMPARE(link.frames().size(), 2);
    QVERIFY(link.frames().at(1).contains(QLatin1String("zed")));
}

void TestStateUnread::markReadWhileOffline()
{
    // Marked read while the link is down: the count goes at once; the mark goes out after the next
    // hello, whose older mark from the server does not bring the count back. What came after the
    // user's mark still counts.
    WssFixture server;
    Store state(server.config(), Linked::timing());
    state.signIn("me");
    feed(state, hello("me", withMarks(dmSnapshot(R"({"dm:bob":"d1"})"))));
    QVERIFY(!state.linkReady());
    QCOMPARE(state.unreadCount("dm", "bob"), 2);
    state.markRead("dm", "bob");
    QCOMPARE(state.unreadCount("dm", "bob"), 0);

    state.connectIfNeeded();
    QVERIFY(server.waitForLinks(1) && server.waitForFrames(0, 1));
    // The server's snapshot: one more message since, and the mark it knew.
    const std::string snapshot = kFriends
        + R"(,"dmRooms":{"bob_me":[)"
          R"({"id":"d1","from":"bob","to":"me","content":"1","time":1},)"
          R"({"id":"d2","from":"me","to":"bob","content":"2","time":2},)"
          R"({"id":"d3","from":"bob","to":"me","content":"3","time":3},)"
          R"({"id":"d4","from":"bob","to":"me","content":"4","time":4},)"
          R"({"id":"d5","from":"bob","to":"me","content":"5","time":5}]},)"
          R"("readMarks":{"dm:bob":"d1"})";
    server.push(0, QString::fromStdString(hello("me", withMarks(snapshot))));
    const auto frames = [&server] {
        QStringList out;
        for (const QString& f : server.texts(0).mid(1))
            if (f != QLatin1String("ping"))
                out << QString::fromStdString(boost::json::serialize(boost::json::parse(f.toStdString())));
        return out;
    };
    QTRY_COMPARE(frames(), (QStringList{readFrame("dm", "bob", "d4")}));
    QCOMPARE(state.unreadCount("dm", "bob"), 1);
}

HALCYRA_TEST_GUILESS_MAIN(TestStateUnread)
#include "tst_state_unread.moc"
