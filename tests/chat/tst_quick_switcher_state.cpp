// QuickSwitcherState: which rooms the quick switcher lists for what is typed, the chosen one, and
// which room Alt+Up / Alt+Down / Alt+Shift+Down open, over a real store and its session list.

#include "app_models.h"
#include "app_state.h"
#include "keyed_rows_model.h"
#include "quick_switcher_state.h"
#include "state_support.h"
#include "test_main.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace statetest;

namespace {

// Friends alice, bob, Bobby, Al; groups 周末爬山, Ball 群; messages put them in the order below.
const std::string kWorld = R"("friends":[{"id":"f1","username":"alice"},{"id":"f2","username":"bob"},
        {"id":"f3","username":"Bobby"},{"id":"f4","username":"Al"}],
    "groups":[{"id":"g1","name":"周末爬山","owner":"me","members":["me"]},
        {"id":"g2","name":"Ball 群","owner":"me","members":["me"]}],
    "dmRooms":{"f1_me":[{"id":"a","from":"f1","to":"me","content":"1","time":600}],
               "f2_me":[{"id":"b","from":"f2","to":"me","content":"1","time":500}],
               "f3_me":[{"id":"c","from":"f3","to":"me","content":"1","time":400}],
               "f4_me":[{"id":"d","from":"f4","to":"me","content":"1","time":300}]},
    "groupMsgs":{"g1":[{"id":"e","from":"me","gid":"g1","content":"1","time":200}],
                 "g2":[{"id":"f","from":"me","gid":"g2","content":"1","time":100}]})";
// The session list: 公共大厅, alice, bob, Bobby, Al, 周末爬山, Ball 群.

QStringList titles(const KeyedRowsModel& rows)
{
    QStringList out;
    for (const QVariantMap& r : rows.rows())
        out << r.value(QStringLiteral("title")).toString();
    return out;
}

struct World {
    AppState state;
    AppModels models{state};
    QuickSwitcherState switcher;
    World()
    {
        feed(state, hello("me", kWorld));
        switcher.setStore(&state);
        switcher.setSessions(models.sessions());
    }
    QString open() const { return state.currentRoomType() + QLatin1Char(':') + state.currentRoomId(); }
};

}  // namespace

class TestQuickSwitcherState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_settings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    }
    void filtering_data();
    void filtering();
    void choosingAndOpening();
    void followsTheListWhileShown();
    void adjacentRooms_data();
    void adjacentRooms();
    void nextUnread();

private:
    QTemporaryDir m_settings;
};

void TestQuickSwitcherState::filtering_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nothing typed: every room, in the list's order")
        << "" << QStringList{"公共大厅", "alice", "bob", "Bobby", "Al", "周末爬山", "Ball 群"};
    QTest::newRow("names that start with it first, any case") << "b" << QStringList{"bob", "Bobby", "Ball 群"};
    QTest::newRow("then names that hold it") << "al" << QStringList{"alice", "Al", "Ball 群"};
    QTest::newRow("spaces around and case do not count") << "  AL " << QStringList{"alice", "Al", "Ball 群"};
    QTest::newRow("Chinese") << "爬山" << QStringList{"周末爬山"};
    QTest::newRow("the hall by its name") << "大厅" << QStringList{"公共大厅"};
    QTest::newRow("nothing matches") << "zz" << QStringList{};
}

void TestQuickSwitcherState::filtering()
{
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    World w;
    w.switcher.setActive(true);
    w.switcher.start();
    w.switcher.setQuery(query);
    QCOMPARE(titles(*w.switcher.resultRows()), expected);
    QCOMPARE(w.switcher.resultCount(), expected.size());
    // The best match is chosen; none when nothing matches.
    QCOMPARE(w.switcher.currentIndex(), expected.isEmpty() ? -1 : 0);
    QCOMPARE(w.switcher.openCurrent(), !expected.isEmpty());
}

void TestQuickSwitcherState::choosingAndOpening()
{
    World w;
    w.switcher.setActive(true);
    w.switcher.start();
    w.switcher.setQuery(QStringLiteral("b"));
    // Up/Down stop at the ends.
    w.switcher.move(-1);
    QCOMPARE(w.switcher.currentIndex(), 0);
    w.switcher.move(1);
    w.switcher.move(1);
    w.switcher.move(1);
    QCOMPARE(w.switcher.currentIndex(), 2);
    QVERIFY(w.switcher.openCurrent());
    QCOMPARE(w.open(), QStringLiteral("group:g2"));
    QCOMPARE(w.state.currentRoomTitle(), QStringLiteral("Ball 群"));
    QCOMPARE(w.state.tabIndex(), 0);
    QVERIFY(w.switcher.openResult(1));
    QCOMPARE(w.open(), QStringLiteral("dm:f3"));
    QCOMPARE(w.state.currentRoomTitle(), QStringLiteral("Bobby"));
    QVERIFY(!w.switcher.openResult(3));

    // Opening again starts afresh: nothing typed, the first room chosen.
    w.switcher.start();
    QCOMPARE(w.switcher.query(), QString());
    QCOMPARE(w.switcher.resultCount(), 7);
    QCOMPARE(w.switcher.currentIndex(), 0);
}

void TestQuickSwitcherState::followsTheListWhileShown()
{
    World w;
    w.switcher.setActive(true);
    w.switcher.start();
    w.switcher.setQuery(QStringLiteral("b"));
    w.switcher.move(1);  // Bobby
    // A message moves Ball 群 up: the results follow, and Bobby stays chosen.
    feed(w.state, message("group", "n1", "f1", "x", {{"gid", "g2"}}));
    QCOMPARE(titles(*w.switcher.resultRows()), (QStringList{"Ball 群", "bob", "Bobby"}));
    QCOMPARE(w.switcher.currentIndex(), 2);
    // A friend renamed away from the query leaves the results.
    feed(w.state, R"({"type":"friend-update","friends":[{"id":"f1","username":"alice"},{"id":"f2","username":"Ron"},
        {"id":"f3","username":"Bobby"},{"id":"f4","username":"Al"}]})");
    QCOMPARE(titles(*w.switcher.resultRows()), (QStringList{"Ball 群", "Bobby"}));
    QCOMPARE(w.switcher.currentIndex(), 1);
}

void TestQuickSwitcherState::adjacentRooms_data()
{
    QTest::addColumn<QString>("open");  // "type:id", "" for none
    QTest::addColumn<int>("delta");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QString>("expected");
    QTest::newRow("down from the hall") << "global:" << 1 << true << "dm:f1";
    QTest::newRow("up to the hall") << "dm:f1" << -1 << true << "global:";
    QTest::newRow("down past a friend to a group") << "dm:f4" << 1 << true << "group:g1";
    QTest::newRow("up from the hall: nothing above") << "global:" << -1 << false << "global:";
    QTest::newRow("down from the last: nothing below") << "group:g2" << 1 << false << "group:g2";
    QTest::newRow("none open: the first") << "" << 1 << true << "global:";
    QTest::newRow("a room not listed counts as none") << "dm:nobody" << 1 << true << "global:";
}

void TestQuickSwitcherState::adjacentRooms()
{
    QFETCH(QString, open);
    QFETCH(int, delta);
    QFETCH(bool, moved);
    QFETCH(QString, expected);
    World w;
    if (!open.isEmpty())
        w.state.openRoom(open.section(QLatin1Char(':'), 0, 0), open.section(QLatin1Char(':'), 1), QStringLiteral("t"));
    QCOMPARE(w.switcher.openAdjacent(delta), moved);
    QCOMPARE(w.open(), expected);
}

void TestQuickSwitcherState::nextUnread()
{
    World w;
    w.state.setWindowActive(true);
    w.state.openRoom("dm", "f2", "bob");
    // Unread in Al and 周末爬山 (after bob), alice (before it), and the muted Bobby.
    w.state.setMuted("dm", "f3", true);
    feed(w.state, message("dm", "u1", "f3", "x", {{"to", "me"}, {"time", 50}}));
    feed(w.state, message("dm", "u2", "f4", "x", {{"to", "me"}, {"time", 50}}));
    feed(w.state, message("group", "u3", "f1", "x", {{"gid", "g1"}, {"time", 50}}));
    feed(w.state, message("dm", "u4", "f1", "x", {{"to", "me"}, {"time", 50}}));
    // The list is unchanged by these older messages: 公共大厅, alice, bob, Bobby, Al, 周末爬山, Ball 群.
    QVERIFY(w.switcher.openNextUnread());
    QCOMPARE(w.open(), QStringLiteral("dm:f4"));  // past the muted Bobby
    QVERIFY(w.switcher.openNextUnread());
    QCOMPARE(w.open(), QStringLiteral("group:g1"));
    QVERIFY(w.switcher.openNextUnread());
    QCOMPARE(w.open(), QStringLiteral("dm:f1"));  // round past the end
    // Each was read as it opened: only the muted one is left, which is not asked for.
    QVERIFY(!w.switcher.openNextUnread());
    QCOMPARE(w.open(), QStringLiteral("dm:f1"));
    QCOMPARE(w.state.unreadCount("dm", "f3"), 1);
}

HALCYRA_TEST_MAIN(TestQuickSwitcherState)
#include "tst_quick_switcher_state.moc"
