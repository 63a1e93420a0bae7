// The list models over the store, each watched by QAbstractItemModelTester: new messages, recalls,
// the hall limit and local copies arrive as exact inserts and removals; previews, presence and
// selection as dataChanged of the rows concerned; lists the server sends whole (friends, groups,
// search results, moments) as the differences only, by id; a reset only for a conversation's
// snapshot.

#include "app_models.h"
#include "https_fixture.h"
#include "list_models.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace statetest;
using namespace std::chrono_literals;

namespace {

// Counts what a model reported.
struct ModelLog {
    explicit ModelLog(QAbstractItemModel* m) :
        inserted(m, &QAbstractItemModel::rowsInserted),
        removed(m, &QAbstractItemModel::rowsAboutToBeRemoved),
        moved(m, &QAbstractItemModel::rowsMoved),
        reset(m, &QAbstractItemModel::modelReset),
        dataChanged(m, &QAbstractItemModel::dataChanged)
    { }
    void clear()
    {
        inserted.clear();
        removed.clear();
        moved.clear();
        reset.clear();
        dataChanged.clear();
    }
    // Rows named by dataChanged, in the order reported.
    QList<int> changedRows() const
    {
        QList<int> rows;
        for (const auto& args : dataChanged)
            for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row(); ++r)
                rows << r;
        return rows;
    }
    // first/last row of the i-th signal of a spy
    static std::pair<int, int> rows(const QSignalSpy& spy, int i)
    {
        return {spy.at(i).at(1).toInt(), spy.at(i).at(2).toInt()};
    }
    QSignalSpy inserted, removed, moved, reset, dataChanged;
};

QVariant role(const QAbstractItemModel& m, int row, const char* name)
{
    const auto names = m.roleNames();
    const int r = names.key(name, -1);
    return r < 0 ? QVariant() : m.data(m.index(row, 0), r);
}

// A list of "key=value" texts with a model over it: the smallest client of the keyed replacement.
class TextListModel : public NotifiedListModel {
public:
    explicit TextListModel(ObservableList<QString>& list) : m_list(list) { follow(list.notifier()); }
    int count() const override { return m_list.size(); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        return role == Qt::DisplayRole && index.isValid() ? QVariant(m_list.at(index.row())) : QVariant();
    }

private:
    ObservableList<QString>& m_list;
};

QString keyOf(const QString& s)
{
    return s.section(QLatin1Char('='), 0, 0);
}

void replaceTexts(ObservableList<QString>& list, const QStringList& next)
{
    list.replaceKeyed(next, &keyOf, [](const QString& a, const QString& b) { return a == b; });
}

// The titles of a model's rows, in order.
QStringList titles(const QAbstractItemModel& m)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << role(m, r, "title").toString();
    return out;
}

// The titles of the rows whose `name` role is true.
QStringList titlesWhere(const QAbstractItemModel& m, const char* name)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        if (role(m, r, name).toBool())
            out << role(m, r, "title").toString();
    return out;
}

class ClockedStore : public AppState {
public:
    qint64 nowUs = 1'700'000'000'000'000;
    ClockedStore() : AppState(nullptr, {}, [this] { return nowUs; }) { }
};

}  // namespace

class TestListModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Pinned rooms are kept per account in the settings: a folder of this run.
        QVERIFY(m_settings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    }
    void init() { QSettings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra")).clear(); }

    void conversationModelRoles();
    void conversationModelMarksUnsent();
    void conversationModelFollowsHall();
    void conversationModelFollowsRoomLists();
    void conversationModelRunsFollowNeighbours();
    void sessionListEntries();
    void sessionListUpdatesInPlace();
    void sessionListFollowsActivity();
    void sessionListPins();
    void sessionTimeLabel_data();
    void sessionTimeLabel();
    void socialModels();
    void keyedReplacement_data();
    void keyedReplacement();
    void keyedReplacementRandom();
    void friendsFollowUpdatesAndPresence();
    void searchResultsByKey();
    void momentsFeed();

private:
    QTemporaryDir m_settings;
};

void TestListModels::conversationModelRoles()
{
    ClockedStore state;
    feed(state, hello("me", R"("globalMsgs":[
        {"id":"a","from":"p","fromName":"Pat","fromAvatar":"/p.png","content":"hi","time":5,"images":["/i.png"]},
        {"id":"b","from":"bot1","fromRole":"bot","content":"","time":6},
        {"id":"c","from":"me","fromBot":true,"content":"x","time":7}])"));
    ConversationModel model(&state, "global", "");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(role(model, 0, "messageId").toString(), QStringLiteral("a"));
    QCOMPARE(role(model, 0, "from").toString(), QStringLiteral("p"));
    QCOMPARE(role(model, 0, "displayName").toString(), QStringLiteral("Pat"));
    QCOMPARE(role(model, 1, "displayName").toString(), QStringLiteral("bot1"));  // fromName missing: the id
    QCOMPARE(role(model, 0, "fromAvatar").toString(), QStringLiteral("/p.png"));
    QCOMPARE(role(model, 0, "content").toString(), QStringLiteral("hi"));
    QCOMPARE(role(model, 0, "images").toStringList(), QStringList({"/i.png"}));
    QCOMPARE(role(model, 1, "images").toStringList(), QStringList());
    QCOMPARE(role(model, 0, "time").toLongLong(), 5);
    QCOMPARE(role(model, 0, "isMine").toBool(), false);
    QCOMPARE(role(model, 2, "isMine").toBool(), true);
    QCOMPARE(role(model, 0, "isBot").toBool(), false);
    QCOMPARE(role(model, 1, "isBot").toBool(), true);  // by role
    QCOMPARE(role(model, 2, "isBot").toBool(), true);  // by flag
    QCOMPARE(role(model, 0, "isLocal").toBool(), false);
    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("local"));
    QCOMPARE(role(model, 3, "isLocal").toBool(), true);
    QCOMPARE(role(model, 3, "unsent").toBool(), true);  // no link: it waits for one
    QCOMPARE(role(model, 0, "unsent").toBool(), false);
    QCOMPARE(model.count(), 4);
}

// An unsent local copy that a hello leaves in place (no direct conversations in the snapshot) is
// handed to the link then: its row reports the change, nothing is removed or reset.
void TestListModels::conversationModelMarksUnsent()
{
    WsTiming timing;
    timing.authDelay = 10ms;
    WssFixture server;
    AppState state(server.config(), timing, [] { return qint64(1'700'000'000'000'000); });
    feed(state, hello("me"));  // an earlier link's snapshot; no link now
    state.openRoom("dm", "p", "P");
    QVERIFY(state.sendMessage("离线时写的"));
    ConversationModel model(&state, "dm", "p");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.count(), 1);
    QCOMPARE(role(model, 0, "unsent").toBool(), true);
    ModelLog log(&model);

    feed(state, R"({"type":"friend-update","friends":[]})");  // unrelated events change nothing
    QCOMPARE(log.dataChanged.size(), 0);
    // Signed in, connected, answered: the copy is sent and no longer marked.
    state.ws().connect(QStringLiteral("tok"));
    QVERIFY(server.waitForLinks(1));
    QVERIFY(server.waitForFrames(0, 1));
    server.push(0, QString::fromStdString(hello("me")));
    QVERIFY(server.waitForFrames(0, 2));
    QTRY_COMPARE(role(model, 0, "unsent").toBool(), false);
    QCOMPARE(log.dataChanged.size(), 1);
    QCOMPARE(log.dataChanged.at(0).at(0).value<QModelIndex>().row(), 0);
    QCOMPARE(log.dataChanged.at(0).at(1).value<QModelIndex>().row(), 0);
    QCOMPARE(log.removed.size() + log.reset.size() + log.inserted.size(), 0);
}

void TestListModels::conversationModelFollowsHall()
{
    ClockedStore state;
    feed(state, hello("me"));
    ConversationModel model(&state, "global", "");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelLog log(&model);
    QSignalSpy count(&model, &ConversationModel::countChanged);

    for (int i = 0; i < 500; ++i)
        feed(state, message("global", QStringLiteral("h%1").arg(i), "p", "x"));
    QCOMPARE(log.inserted.size(), 500);
    QCOMPARE(ModelLog::rows(log.inserted, 499), std::make_pair(499, 499));
    QVERIFY(count.size() >= 500);

    // The 501st: the oldest row goes, the new one comes at the end; never a reset.
    log.clear();
    feed(state, message("global", "h500", "p", "x"));
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(0, 0));
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(model.rowCount(), 500);
    QCOMPARE(role(model, 0, "messageId").toString(), QStringLiteral("h1"));

    // A recall changes exactly its row in place: it stays as the recall's notice.
    log.clear();
    feed(state, R"({"type":"recalled","room":"global","id":"h250"})");
    QVERIFY(log.removed.isEmpty());
    QVERIFY(log.changedRows().contains(249));
    QCOMPARE(role(model, 249, "messageId").toString(), QStringLiteral("h250"));
    QVERIFY(role(model, 249, "recalled").toBool());
    QCOMPARE(role(model, 249, "content").toString(), QString());
    QVERIFY(!role(model, 250, "recalled").toBool());

    // Own local copies and the echo of the first (naming it): the copy goes, the echo comes
    // above the other copy (taken out and put back below it), and the oldest rows make room.
    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("a"));
    const QString first = state.outbox().at(0)->id;
    state.nowUs += 600'000;
    QVERIFY(state.sendMessage("b"));
    QCOMPARE(model.rowCount(), 502);
    log.clear();
    feed(state, message("global", "e1", "me", "a", {{"clientId", first.toStdString()}}));
    QCOMPARE(log.removed.size(), 3);
    QCOMPARE(model.rowCount(), 500);
    QCOMPARE(role(model, 0, "messageId").toString(), QStringLiteral("h3"));
    QCOMPARE(role(model, 498, "messageId").toString(), QStringLiteral("e1"));
    QCOMPARE(role(model, 499, "content").toString(), QStringLiteral("b"));
    QVERIFY(role(model, 499, "isLocal").toBool());
    QCOMPARE(log.reset.size(), 0);

    // Replaced whole by a hello: one reset; the copy still waiting comes back below it.
    log.clear();
    feed(state, hello("me", R"("globalMsgs":[{"id":"n","from":"p","content":"c","time":1}])"));
    QCOMPARE(log.reset.size(), 1);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(role(model, 1, "content").toString(), QStringLiteral("b"));

    // Hall cleared and logout: rows removed.
    feed(state, R"({"type":"hall-cleared"})");
    QCOMPARE(model.rowCount(), 0);
    feed(state, message("global", "z", "p", "x"));
    runTask(state.logout());
    QCOMPARE(model.rowCount(), 0);
}

// A bubble that continues its sender's run hides the avatar and the name; when the row above it
// is recalled (its notice ends the run), the row itself is unchanged but whether it continues a
// run is not, so the view must hear it.
void TestListModels::conversationModelRunsFollowNeighbours()
{
    ClockedStore state;
    feed(state, hello("me"));
    ConversationModel model(&state, "global", "");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int i = 0; i < 3; ++i)
        feed(state, message("global", QStringLiteral("x%1").arg(i), "p", "x", {{"time", 1700000000000 + i * 1000}}));
    const auto runs = [&] {
        QList<bool> out;
        for (int r = 0; r < model.rowCount(); ++r)
            out << role(model, r, "continued").toBool();
        return out;
    };
    QCOMPARE(runs(), (QList<bool>{false, true, true}));

    ModelLog log(&model);
    feed(state, R"({"type":"recalled","room":"global","id":"x0"})");
    QCOMPARE(runs(), (QList<bool>{false, false, true}));
    QVERIFY(log.changedRows().contains(1));
    const int continuedRole = model.roleNames().key("continued");
    bool told = false;
    for (const auto& args : log.dataChanged)
        told = told || args.at(2).value<QList<int>>().contains(continuedRole);
    QVERIFY(told);
}

void TestListModels::conversationModelFollowsRoomLists()
{
    ClockedStore state;
    feed(state, hello("me", R"("groupMsgs":{"G1":[{"id":"g","from":"p","gid":"G1","content":"c","time":1}]})"));
    ConversationModel dm(&state, "dm", "p");
    ConversationModel grp(&state, "group", "G1");
    QAbstractItemModelTester t1(&dm, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t2(&grp, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelLog dmLog(&dm);
    QCOMPARE(dm.rowCount(), 0);
    QCOMPARE(grp.rowCount(), 1);

    // The first message creates the list: the model picks it up with an insert, not a reset.
    feed(state, message("dm", "d1", "p", "hi", {{"to", "me"}}));
    QCOMPARE(dm.rowCount(), 1);
    QCOMPARE(dmLog.inserted.size(), 1);
    QCOMPARE(dmLog.reset.size(), 0);

    // A hello that replaces the maps: the models follow the new lists.
    dmLog.clear();
    feed(
        state,
        hello(
            "me",
            R"("dmRooms":{"me_p":[{"id":"x1","from":"p","content":"1","time":1},{"id":"x2","from":"me","content":"2","time":2}]},"groupMsgs":{})"));
    QCOMPARE(dm.rowCount(), 2);
    QCOMPARE(role(dm, 1, "isMine").toBool(), true);
    QCOMPARE(dmLog.reset.size(), 1);
    QCOMPARE(grp.rowCount(), 0);

    // The room can be changed from QML.
    grp.setRoomId("G2");
    feed(state, message("group", "g2", "p", "c", {{"gid", "G2"}}));
    QCOMPARE(grp.rowCount(), 1);
    // The group goes away with its messages.
    feed(state, R"({"type":"group-removed","gid":"G2","error":"解散"})");
    QCOMPARE(grp.rowCount(), 0);
    QVERIFY(!grp.conversation());
}

void TestListModels::sessionListEntries()
{
    ClockedStore state;
    AppModels models(state);
    auto* model = models.sessions();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model->rowCount(), 1);  // the hall alone: the screen shows "暂无会话" below it
    QCOMPARE(role(*model, 0, "kind").toString(), QStringLiteral("global"));
    QCOMPARE(role(*model, 0, "title").toString(), QStringLiteral("公共大厅"));
    QCOMPARE(role(*model, 0, "preview").toString(), QString());

    feed(state,
         hello("me",
               R"("friends":[{"id":"p","username":"Pat","avatar":"/p.png"},{"id":"q","username":"Quinn","avatar":""}],
        "groups":[{"id":"G1","name":"组","owner":"me","members":["me"]}],
        "globalMsgs":[{"id":"a","from":"me","content":"","time":1}],
        "dmRooms":{"me_p":[{"id":"d","from":"p","content":"你好","time":1}]})"));
    QCOMPARE(model->rowCount(), 4);
    const QStringList kinds = {"global", "dm", "dm", "group"};
    const QStringList titles = {"公共大厅", "Pat", "Quinn", "组"};
    const QStringList roomIds = {"", "p", "q", "G1"};
    const QStringList previews = {"我: [图片]", "你好", "", ""};
    const QStringList avatars = {"", "/p.png", "", ""};
    for (int r = 0; r < 4; ++r) {
        QCOMPARE(role(*model, r, "kind").toString(), kinds.at(r));
        QCOMPARE(role(*model, r, "title").toString(), titles.at(r));
        QCOMPARE(role(*model, r, "roomId").toString(), roomIds.at(r));
        QCOMPARE(role(*model, r, "preview").toString(), previews.at(r));
        QCOMPARE(role(*model, r, "avatar").toString(), avatars.at(r));
        QCOMPARE(role(*model, r, "selected").toBool(), false);
        QCOMPARE(role(*model, r, "online").toBool(), false);
    }
}

void TestListModels::sessionListUpdatesInPlace()
{
    ClockedStore state;
    AppModels models(state);
    feed(state, hello("me", R"("friends":[{"id":"p","username":"Pat"},{"id":"q","username":"Quinn"}],
        "groups":[{"id":"G1","name":"组","owner":"me","members":["me"]}])"));
    auto* model = models.sessions();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelLog log(model);
    auto changedRows = [&](int roleId) {
        QList<int> rows;
        for (const auto& args : std::as_const(log.dataChanged)) {
            const auto roles = args.at(2).value<QList<int>>();
            if (roles.isEmpty() || roles.contains(roleId))
                for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row(); ++r)
                    rows << r;
        }
        return rows;
    };

    // A new message changes that entry's preview and moves it up to the top of the rooms (past
    // the hall); the others keep their order. Messages of the same time: the later one leads.
    feed(state, message("dm", "m1", "q", "在吗", {{"to", "me"}}));
    QCOMPARE(log.moved.size(), 1);
    QCOMPARE(changedRows(SessionListModel::PreviewRole), QList<int>({1}));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("在吗"));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Quinn", "Pat", "组"}));
    feed(state, message("group", "m2", "me", "好", {{"gid", "G1"}}));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("我: 好"));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "组", "Quinn", "Pat"}));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);

    // Presence: the online flag of the friend rows.
    log.clear();
    feed(state, R"({"type":"presence","online":["q"]})");
    QCOMPARE(changedRows(SessionListModel::OnlineRole), QList<int>({2}));
    QCOMPARE(role(*model, 2, "online").toBool(), true);
    QCOMPARE(role(*model, 3, "online").toBool(), false);
    log.clear();
    feed(state, R"({"type":"presence","online":["p","q","stranger"]})");
    QCOMPARE(changedRows(SessionListModel::OnlineRole), QList<int>({3}));

    // Selection moves between exactly the two rows concerned.
    log.clear();
    state.openRoom("dm", "q", "Quinn");
    QCOMPARE(changedRows(SessionListModel::SelectedRole), QList<int>({2}));
    log.clear();
    state.openRoom("group", "G1", "组");
    QCOMPARE(changedRows(SessionListModel::SelectedRole), QList<int>({2, 1}));
    QCOMPARE(role(*model, 1, "selected").toBool(), true);
    QCOMPARE(role(*model, 2, "selected").toBool(), false);
    state.openRoom("dm", "stranger", "S");  // not a friend: nothing highlighted
    for (int r = 0; r < model->rowCount(); ++r)
        QCOMPARE(role(*model, r, "selected").toBool(), false);

    // The hall's title follows the hall name.
    log.clear();
    feed(state, R"({"type":"hall-renamed","hallName":"新大厅"})");
    QCOMPARE(changedRows(SessionListModel::TitleRole), QList<int>({0}));
    QCOMPARE(role(*model, 0, "title").toString(), QStringLiteral("新大厅"));

    // Groups arriving and leaving are inserts and removals at their rows.
    log.clear();
    feed(state, R"({"type":"group-created","group":{"id":"G2","name":"二","owner":"me","members":["me"]}})");
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(ModelLog::rows(log.inserted, 0), std::make_pair(4, 4));
    feed(state, R"({"type":"group-renamed","gid":"G2","group":{"id":"G2","name":"贰","owner":"me","members":["me"]}})");
    QCOMPARE(role(*model, 4, "title").toString(), QStringLiteral("贰"));
    feed(state, R"({"type":"group-removed","gid":"G1","error":"x"})");
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(1, 1));
    QCOMPARE(log.reset.size(), 0);

    // A new friend list: the friends that went are removed, the new one inserted; never a reset.
    log.clear();
    feed(state, R"({"type":"friend-update","friends":[{"id":"q","username":"Quinn"},{"id":"r","username":"R"}]})");
    QCOMPARE(log.reset.size(), 0);
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(2, 2));
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(ModelLog::rows(log.inserted, 0), std::make_pair(2, 2));
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(role(*model, 1, "title").toString(), QStringLiteral("Quinn"));
    QCOMPARE(role(*model, 2, "title").toString(), QStringLiteral("R"));
    QCOMPARE(role(*model, 3, "title").toString(), QStringLiteral("贰"));
    // Rooms with messages go by their messages, not by the server's order of friends; rooms
    // without any keep that order: here nothing moves.
    log.clear();
    feed(state, R"({"type":"friend-update","friends":[{"id":"r","username":"R"},{"id":"q","username":"Quinn"}]})");
    QCOMPARE(log.moved.size() + log.inserted.size() + log.removed.size() + log.reset.size(), 0);
    QCOMPARE(titles(*model), QStringList({"新大厅", "Quinn", "R", "贰"}));
    QCOMPARE(role(*model, 1, "online").toBool(), true);
    feed(state,
         R"({"type":"friend-update","friends":[{"id":"r","username":"R"},{"id":"s","username":"S"},)"
         R"({"id":"q","username":"Quinn"}]})");
    QCOMPARE(titles(*model), QStringList({"新大厅", "Quinn", "R", "S", "贰"}));
    QCOMPARE(log.reset.size(), 0);
}

void TestListModels::sessionListFollowsActivity()
{
    ClockedStore state;
    AppModels models(state);
    auto* model = models.sessions();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    feed(state, hello("me", R"("friends":[{"id":"p","username":"Pat"},{"id":"q","username":"Quinn"},
            {"id":"r","username":"Rue"}],
        "groups":[{"id":"G1","name":"组","owner":"me","members":["me","p"]}],
        "globalMsgs":[{"id":"h1","from":"p","fromName":"Pat","content":"大家好","time":50}],
        "dmRooms":{"me_q":[{"id":"d1","from":"q","to":"me","content":"早","time":100}],
                   "me_r":[{"id":"d2","from":"r","to":"me","content":"午","time":300}]},
        "groupMsgs":{"G1":[{"id":"g1","from":"p","gid":"G1","content":"晚","time":200}]})"));
    // The hall first, then the newest conversation first; rooms without messages last, in the
    // store's order.
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Rue", "组", "Quinn", "Pat"}));
    QCOMPARE(role(*model, 1, "time").toLongLong(), 300);
    QCOMPARE(role(*model, 4, "time").toLongLong(), 0);
    QCOMPARE(role(*model, 4, "timeText").toString(), QString());
    QVERIFY(!role(*model, 1, "timeText").toString().isEmpty());
    // Where several write, the preview says who (the sender's name, else the friend's).
    QCOMPARE(role(*model, 0, "preview").toString(), QStringLiteral("Pat: 大家好"));
    QCOMPARE(role(*model, 2, "preview").toString(), QStringLiteral("Pat: 晚"));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("午"));

    state.openRoom("dm", "q", "Quinn");
    ModelLog log(model);
    // A message moves its row up with one move: no reset, no removal and insert; the open room
    // moves with it and stays the one selected.
    feed(state, message("dm", "m1", "q", "新消息", {{"to", "me"}}));
    QCOMPARE(log.moved.size(), 1);
    QCOMPARE(log.moved.at(0).at(1).toInt(), 3);  // from row 3
    QCOMPARE(log.moved.at(0).at(4).toInt(), 1);  // to before row 1
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Quinn", "Rue", "组", "Pat"}));
    QCOMPARE(titlesWhere(*model, "selected"), QStringList({"Quinn"}));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("新消息"));
    QCOMPARE(role(*model, 1, "time").toLongLong(), 1'700'000'000'000);

    // Another room passing it moves only that room; the open one is pushed down, still selected.
    log.clear();
    feed(state, message("group", "m2", "r", "出发", {{"gid", "G1"}, {"fromName", "Rue"}, {"time", 1'700'000'000'500}}));
    QCOMPARE(log.moved.size(), 1);
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);
    QCOMPARE(titles(*model), QStringList({"公共大厅", "组", "Quinn", "Rue", "Pat"}));
    QCOMPARE(titlesWhere(*model, "selected"), QStringList({"Quinn"}));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("Rue: 出发"));

    // A message stamped before the room's newest (a clock behind) does not move it down.
    log.clear();
    feed(state, message("dm", "m4", "r", "迟到", {{"to", "me"}, {"time", 1}}));
    QCOMPARE(log.moved.size(), 0);
    QCOMPARE(role(*model, 3, "time").toLongLong(), 300);

    // The hall's messages never move it. A sender without a name in the message: the friend's.
    log.clear();
    feed(state, message("global", "m3", "q", "大厅", {{"time", 1'700'000'009'000}}));
    QCOMPARE(log.moved.size(), 0);
    QCOMPARE(role(*model, 0, "preview").toString(), QStringLiteral("Quinn: 大厅"));

    // A local copy counts: what the user sends moves the room before the server echoes it.
    log.clear();
    state.nowUs += 10'000'000;
    state.openRoom("dm", "p", "Pat");
    QVERIFY(state.sendMessage("你好"));
    QCOMPARE(log.moved.size(), 1);
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Pat", "组", "Quinn", "Rue"}));
    QCOMPARE(role(*model, 1, "preview").toString(), QStringLiteral("我: 你好"));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);
}

void TestListModels::sessionListPins()
{
    ClockedStore state;
    AppModels models(state);
    auto* model = models.sessions();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const std::string snapshot = R"("friends":[{"id":"p","username":"Pat"},{"id":"q","username":"Quinn"}],
        "groups":[{"id":"G1","name":"组","owner":"me","members":["me","p"]}],
        "dmRooms":{"me_q":[{"id":"d1","from":"q","to":"me","content":"早","time":100}]},
        "groupMsgs":{"G1":[{"id":"g1","from":"p","gid":"G1","content":"晚","time":200}]})";
    feed(state, hello("me", snapshot));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "组", "Quinn", "Pat"}));

    // Pinned rooms lead, after the hall, newest first among them; a pin is one move.
    ModelLog log(model);
    state.setPinned("dm", "p", true);
    state.setPinned("dm", "q", true);
    QCOMPARE(log.moved.size(), 2);
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Quinn", "Pat", "组"}));
    QCOMPARE(titlesWhere(*model, "pinned"), QStringList({"Quinn", "Pat"}));
    // A newer message elsewhere stays below the pinned rooms; one in a pinned room leads them.
    feed(state, message("group", "m1", "p", "新", {{"gid", "G1"}}));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Quinn", "Pat", "组"}));
    feed(state, message("dm", "m2", "p", "新", {{"to", "me"}}));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Pat", "Quinn", "组"}));
    // The hall is never pinned: it leads anyway.
    state.setPinned("global", "", true);
    QVERIFY(!state.isPinned("global", ""));
    state.setPinned("dm", "q", false);
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Pat", "组", "Quinn"}));
    QCOMPARE(log.reset.size(), 0);

    // Pins are the account's: they come back with its next session, not with another account's.
    feed(state, R"({"type":"kicked"})");
    QCOMPARE(titlesWhere(*model, "pinned"), QStringList());
    feed(state, hello("you", snapshot));
    QCOMPARE(titlesWhere(*model, "pinned"), QStringList());
    feed(state, R"({"type":"kicked"})");
    feed(state, hello("me", snapshot));
    QCOMPARE(titlesWhere(*model, "pinned"), QStringList({"Pat"}));
    QCOMPARE(titles(*model), QStringList({"公共大厅", "Pat", "组", "Quinn"}));
}

void TestListModels::sessionTimeLabel_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("expected");
    const QDate today(2024, 3, 12);
    const QDateTime now(today, QTime(14, 30));
    QTest::newRow("today") << QDateTime(today, QTime(14, 5)) << now << "14:05";
    QTest::newRow("today's first minute") << QDateTime(today, QTime(0, 0)) << now << "00:00";
    QTest::newRow("later today (a clock ahead)") << QDateTime(today, QTime(23, 59)) << now << "23:59";
    QTest::newRow("yesterday's last minute") << QDateTime(today.addDays(-1), QTime(23, 59)) << now << "昨天";
    QTest::newRow("yesterday's first minute") << QDateTime(today.addDays(-1), QTime(0, 0)) << now << "昨天";
    QTest::newRow("two days ago") << QDateTime(today.addDays(-2), QTime(23, 59)) << now << "03/10";
    QTest::newRow("last year") << QDateTime(QDate(2023, 12, 3), QTime(9, 0)) << now << "12/03";
    QTest::newRow("tomorrow (a clock ahead)") << QDateTime(today.addDays(1), QTime(0, 1)) << now << "03/13";
    QTest::newRow("yesterday across a year's end")
        << QDateTime(QDate(2023, 12, 31), QTime(22, 0)) << QDateTime(QDate(2024, 1, 1), QTime(8, 0)) << "昨天";
    QTest::newRow("no time") << QDateTime() << now << "";
}

void TestListModels::sessionTimeLabel()
{
    QFETCH(QDateTime, when);
    QFETCH(QDateTime, now);
    QFETCH(QString, expected);
    QCOMPARE(SessionListModel::timeLabel(when, now), expected);
}

void TestListModels::socialModels()
{
    ClockedStore state;
    AppModels models(state);
    feed(state, hello("me", R"("friends":[{"id":"p","username":"Pat","role":"bot"}],
        "moments":[{"id":"m","author":"me","text":"t","time":9,"likes":["me","p"],"comments":[{"authorName":"Pat","text":"赞"}]}])"));
    QAbstractItemModelTester t1(models.friends(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t2(models.friendRequests(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t3(models.groups(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t4(models.searchResults(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t5(models.moments(), QAbstractItemModelTester::FailureReportingMode::QtTest);

    auto* friends = models.friends();
    QCOMPARE(role(*friends, 0, "username").toString(), QStringLiteral("Pat"));
    QCOMPARE(role(*friends, 0, "isBot").toBool(), true);
    ModelLog friendLog(friends);
    feed(state, R"({"type":"presence","online":["p"]})");
    QCOMPARE(friendLog.dataChanged.size(), 1);
    QCOMPARE(role(*friends, 0, "online").toBool(), true);

    auto* requests = models.friendRequests();
    ModelLog requestLog(requests);
    feed(state, R"({"type":"friend-request","request":{"id":"r1","fromName":"A"}})");
    feed(state, R"({"type":"friend-request","request":{"id":"r2","fromName":"B"}})");
    QCOMPARE(requestLog.inserted.size(), 2);
    feed(state, R"({"type":"request-respond","ok":true,"action":"reject","fromName":"A"})");
    QCOMPARE(requestLog.removed.size(), 1);
    QCOMPARE(ModelLog::rows(requestLog.removed, 0), std::make_pair(0, 0));
    QCOMPARE(role(*requests, 0, "fromName").toString(), QStringLiteral("B"));

    auto* groups = models.groups();
    feed(
        state,
        R"({"type":"group-apply-accepted","gid":"G","group":{"id":"G","name":"g","owner":"me","members":["me","p"],"memberNames":["我","Pat"]}})");
    QCOMPARE(groups->rowCount(), 1);
    QCOMPARE(role(*groups, 0, "memberCount").toInt(), 2);
    QCOMPARE(role(*groups, 0, "isOwner").toBool(), true);
    QCOMPARE(role(*groups, 0, "memberNames").toStringList(), QStringList({"我", "Pat"}));
    ModelLog groupLog(groups);
    feed(state, R"({"type":"group-avatar-updated","gid":"G","avatar":"/g.png"})");
    QCOMPARE(groupLog.dataChanged.size(), 1);
    QCOMPARE(role(*groups, 0, "avatar").toString(), QStringLiteral("/g.png"));

    auto* moments = models.moments();
    QCOMPARE(role(*moments, 0, "likeCount").toInt(), 2);
    QCOMPARE(role(*moments, 0, "likedByMe").toBool(), true);
    QCOMPARE(role(*moments, 0, "isMine").toBool(), true);
    QCOMPARE(role(*moments, 0, "authorName").toString(), QStringLiteral("me"));
    const QVariantList comments = role(*moments, 0, "comments").toList();
    QCOMPARE(comments.size(), 1);
    QCOMPARE(comments.at(0).toMap().value("text").toString(), QStringLiteral("赞"));
    ModelLog momentLog(moments);
    feed(state, R"({"type":"moments","moments":[]})");
    QCOMPARE(momentLog.reset.size(), 0);
    QCOMPARE(momentLog.removed.size(), 1);
    QCOMPARE(moments->rowCount(), 0);
}

void TestListModels::keyedReplacement_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("inserts");
    QTest::addColumn<int>("removes");
    QTest::addColumn<int>("moves");
    QTest::addColumn<QList<int>>("changed");  // rows, after the replacement

    const QStringList abc = {"a=1", "b=1", "c=1"};
    QTest::newRow("same") << abc << abc << 0 << 0 << 0 << QList<int>();
    QTest::newRow("one value") << abc << QStringList{"a=1", "b=2", "c=1"} << 0 << 0 << 0 << QList<int>{1};
    QTest::newRow("append") << abc << QStringList{"a=1", "b=1", "c=1", "d=1"} << 1 << 0 << 0 << QList<int>();
    QTest::newRow("prepend two") << abc << QStringList{"x=1", "y=1", "a=1", "b=1", "c=1"} << 1 << 0 << 0
                                 << QList<int>();
    QTest::newRow("remove middle") << abc << QStringList{"a=1", "c=1"} << 0 << 1 << 0 << QList<int>();
    QTest::newRow("remove all") << abc << QStringList() << 0 << 1 << 0 << QList<int>();
    QTest::newRow("from empty") << QStringList() << abc << 1 << 0 << 0 << QList<int>();
    QTest::newRow("first to end") << abc << QStringList{"b=1", "c=1", "a=1"} << 0 << 0 << 1 << QList<int>();
    QTest::newRow("last to front") << abc << QStringList{"c=1", "a=1", "b=1"} << 0 << 0 << 1 << QList<int>();
    QTest::newRow("swap ends, change one") << abc << QStringList{"c=1", "b=9", "a=1"} << 0 << 0 << 2 << QList<int>{1};
    QTest::newRow("all at once") << QStringList{"a=1", "b=1", "c=1", "d=1"} << QStringList{"e=1", "d=2", "a=1", "f=1"}
                                 << 2 << 1 << 1 << QList<int>{1};
    // Repeated keys pair up in order.
    QTest::newRow("repeated key") << QStringList{"g=1", "g=2"} << QStringList{"g=1", "h=1", "g=3"} << 1 << 0 << 0
                                  << QList<int>{2};
}

void TestListModels::keyedReplacement()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    ObservableList<QString> list;
    replaceTexts(list, before);
    TextListModel model(list);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Rows that stay keep their identity across the steps (a view keeps their delegates).
    QList<QPersistentModelIndex> kept;
    for (int r = 0; r < model.rowCount(); ++r)
        kept << QPersistentModelIndex(model.index(r));
    ModelLog log(&model);

    replaceTexts(list, after);
    QCOMPARE(list.items(), after);
    QCOMPARE(log.reset.size(), 0);
    QTEST(int(log.inserted.size()), "inserts");
    QTEST(int(log.removed.size()), "removes");
    QTEST(int(log.moved.size()), "moves");
    QTEST(log.changedRows(), "changed");
    const auto keyCount = [](const QStringList& l, const QString& key) {
        return std::count_if(l.begin(), l.end(), [&](const QString& s) { return keyOf(s) == key; });
    };
    for (int i = 0; i < before.size(); ++i) {
        const QString key = keyOf(before.at(i));
        if (keyCount(after, key) == 0)
            QVERIFY(!kept.at(i).isValid());
        else if (keyCount(before, key) == 1)
            QCOMPARE(keyOf(kept.at(i).data().toString()), key);
    }
}

void TestListModels::keyedReplacementRandom()
{
    // Any old list to any new list, keys repeating: the steps always end in the new list, the
    // model tester agrees with every step, and rows in order never move.
    QRandomGenerator rng(20240611);
    for (int round = 0; round < 300; ++round) {
        auto randomList = [&] {
            QStringList out;
            const int n = int(rng.bounded(12));
            for (int i = 0; i < n; ++i)
                out << QStringLiteral("%1=%2").arg(QChar('a' + int(rng.bounded(10)))).arg(rng.bounded(3));
            return out;
        };
        const QStringList before = randomList(), after = randomList();
        ObservableList<QString> list;
        replaceTexts(list, before);
        TextListModel model(list);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        ModelLog log(&model);
        replaceTexts(list, after);
        QCOMPARE(list.items(), after);
        QCOMPARE(model.rowCount(), after.size());
        QCOMPARE(log.reset.size(), 0);
        QVERIFY(log.moved.size() <= qMin(before.size(), after.size()));
    }
}

void TestListModels::friendsFollowUpdatesAndPresence()
{
    ClockedStore state;
    AppModels models(state);
    feed(state, hello("me", R"("friends":[{"id":"p","username":"Pat"},{"id":"q","username":"Quinn"}])"));
    auto* friends = models.friends();
    QAbstractItemModelTester tester(friends, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelLog log(friends);
    const QPersistentModelIndex quinn(friends->index(1));

    // A friend-update that adds one friend: one insert, nothing else.
    feed(state, R"({"type":"friend-update","friends":[{"id":"p","username":"Pat"},{"id":"r","username":"Rae"},
        {"id":"q","username":"Quinn"}]})");
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(ModelLog::rows(log.inserted, 0), std::make_pair(1, 1));
    QCOMPARE(log.removed.size() + log.moved.size() + log.reset.size() + log.dataChanged.size(), 0);
    QCOMPARE(quinn.row(), 2);
    QCOMPARE(role(*friends, 1, "username").toString(), QStringLiteral("Rae"));

    // A friend renamed: that row changes.
    log.clear();
    feed(state, R"({"type":"friend-update","friends":[{"id":"p","username":"Pat"},{"id":"r","username":"Rae"},
        {"id":"q","username":"Quinn2"}]})");
    QCOMPARE(log.changedRows(), QList<int>({2}));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.moved.size() + log.reset.size(), 0);
    QCOMPARE(role(*friends, 2, "username").toString(), QStringLiteral("Quinn2"));

    // Presence: only the rows whose state flipped change, and only their online role.
    struct Step {
        const char* online;
        QList<int> rows;
    };
    const Step steps[] = {
        {R"(["q"])", {2}}, {R"(["q","stranger"])", {}}, {R"(["p","r","q"])", {0, 1}}, {R"(["r"])", {0, 2}},
        {R"([])", {1}},
    };
    for (const Step& step : steps) {
        log.clear();
        feed(state, std::string(R"({"type":"presence","online":)") + step.online + "}");
        QCOMPARE(log.changedRows(), step.rows);
        for (const auto& args : std::as_const(log.dataChanged))
            QCOMPARE(args.at(2).value<QList<int>>(), QList<int>({FriendsModel::OnlineRole}));
        QCOMPARE(log.inserted.size() + log.removed.size() + log.moved.size() + log.reset.size(), 0);
        for (int r = 0; r < friends->rowCount(); ++r)
            QCOMPARE(role(*friends, r, "online").toBool(), state.isOnline(role(*friends, r, "userId").toString()));
    }

    // A hello that brings the same friends changes nothing.
    log.clear();
    feed(state, hello("me", R"("friends":[{"id":"p","username":"Pat"},{"id":"r","username":"Rae"},
        {"id":"q","username":"Quinn2"}])"));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.moved.size() + log.reset.size() + log.dataChanged.size(),
             0);
}

void TestListModels::searchResultsByKey()
{
    // The search goes over REST: a local server answers.
    TestCa::instance().trustInQt();
    HttpsFixture server;
    AppState remote(std::make_shared<ServerConfig>(server.baseUrl()));
    AppModels remoteModels(remote);
    auto* found = remoteModels.searchResults();
    QAbstractItemModelTester t2(found, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelLog log(found);
    server.setReply(
        200, R"({"groups":[{"id":"g1","name":"爬山","ownerName":"Pat","memberCount":5},{"id":"g2","name":"爬树"}]})");
    runTask(remote.searchGroups(QStringLiteral("爬")));
    QCOMPARE(found->rowCount(), 2);
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(role(*found, 0, "subtitle").toString(), QStringLiteral("5 人 · 群主: Pat"));
    QCOMPARE(role(*found, 1, "subtitle").toString(), QStringLiteral("0 人 · 群主: 未知"));

    // A narrower search: the row that went is removed, the one that stays is untouched.
    log.clear();
    server.setReply(200, R"({"groups":[{"id":"g1","name":"爬山","ownerName":"Pat","memberCount":5}]})");
    runTask(remote.searchGroups(QStringLiteral("爬山")));
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(1, 1));
    QCOMPARE(log.inserted.size() + log.reset.size() + log.dataChanged.size(), 0);

    // Clearing the keyword empties the list with one removal and no request.
    log.clear();
    const auto before = server.requests().size();
    runTask(remote.searchGroups(QString()));
    QCOMPARE(server.requests().size(), before);
    QCOMPARE(found->rowCount(), 0);
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(log.reset.size(), 0);
}

namespace {
std::string momentJson(const char* id, qint64 time, const char* likes = "[]", const char* extra = "")
{
    return QStringLiteral(R"({"id":"%1","author":"p","authorName":"Pat","text":"t%1","time":%2,"likes":%3%4})")
        .arg(QString::fromLatin1(id))
        .arg(time)
        .arg(QString::fromLatin1(likes), QString::fromLatin1(extra))
        .toStdString();
}

std::string momentsEvent(std::initializer_list<std::string> moments)
{
    std::string s = R"({"type":"moments","moments":[)";
    bool first = true;
    for (const auto& m : moments) {
        s += (first ? "" : ",") + m;
        first = false;
    }
    return s + "]}";
}

QStringList momentIds(const QAbstractItemModel& m)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << role(m, r, "momentId").toString();
    return out;
}
}  // namespace

void TestListModels::momentsFeed()
{
    ClockedStore state;
    AppModels models(state);
    auto* feedModel = models.moments();
    QAbstractItemModelTester tester(feedModel, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The server's order is oldest first here; the feed shows newest first, the store is untouched.
    feed(state,
         hello("me",
               "\"moments\":[" + momentJson("m1", 100) + "," + momentJson("m2", 300) + "," + momentJson("m3", 200)
                   + "]"));
    QCOMPARE(momentIds(*feedModel), QStringList({"m2", "m3", "m1"}));
    QCOMPARE(state.moments().at(0)->id, QStringLiteral("m1"));
    ModelLog log(feedModel);

    // One like more on one moment: one dataChanged for that row, nothing else.
    feed(state, momentsEvent({momentJson("m1", 100), momentJson("m2", 300), momentJson("m3", 200, R"(["me"])")}));
    QCOMPARE(log.changedRows(), QList<int>({1}));
    QCOMPARE(log.dataChanged.size(), 1);
    QCOMPARE(log.inserted.size() + log.removed.size() + log.moved.size() + log.reset.size(), 0);
    QCOMPARE(role(*feedModel, 1, "likedByMe").toBool(), true);
    QCOMPARE(role(*feedModel, 1, "likeCount").toInt(), 1);

    // A comment: the same.
    log.clear();
    feed(state,
         momentsEvent({momentJson("m1", 100, "[]", R"(,"comments":[{"text":"好"}])"), momentJson("m2", 300),
                       momentJson("m3", 200, R"(["me"])")}));
    QCOMPARE(log.changedRows(), QList<int>({2}));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.moved.size() + log.reset.size(), 0);
    QCOMPARE(role(*feedModel, 2, "commentCount").toInt(), 1);
    QCOMPARE(role(*feedModel, 2, "comments").toList().at(0).toMap().value("displayName").toString(),
             QStringLiteral("未知"));

    // A new moment (the server puts it anywhere): one insert, at the top.
    log.clear();
    feed(state,
         momentsEvent({momentJson("m1", 100, "[]", R"(,"comments":[{"text":"好"}])"), momentJson("m4", 400),
                       momentJson("m2", 300), momentJson("m3", 200, R"(["me"])")}));
    QCOMPARE(log.inserted.size(), 1);
    QCOMPARE(ModelLog::rows(log.inserted, 0), std::make_pair(0, 0));
    QCOMPARE(log.removed.size() + log.moved.size() + log.reset.size() + log.dataChanged.size(), 0);
    QCOMPARE(momentIds(*feedModel), QStringList({"m4", "m2", "m3", "m1"}));

    // A deleted one: one remove.
    log.clear();
    feed(state,
         momentsEvent({momentJson("m1", 100, "[]", R"(,"comments":[{"text":"好"}])"), momentJson("m4", 400),
                       momentJson("m3", 200, R"(["me"])")}));
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(1, 1));
    QCOMPARE(log.inserted.size() + log.moved.size() + log.reset.size() + log.dataChanged.size(), 0);
    QCOMPARE(momentIds(*feedModel), QStringList({"m4", "m3", "m1"}));

    // A moment whose time changes moves.
    log.clear();
    feed(state,
         momentsEvent({momentJson("m1", 500, "[]", R"(,"comments":[{"text":"好"}])"), momentJson("m4", 400),
                       momentJson("m3", 200, R"(["me"])")}));
    QCOMPARE(momentIds(*feedModel), QStringList({"m1", "m4", "m3"}));
    QCOMPARE(log.moved.size(), 1);
    QCOMPARE(log.changedRows(), QList<int>({0}));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);

    // Another user signs in on this store: hearts and own moments follow the new id.
    log.clear();
    feed(state,
         hello("p",
               "\"moments\":[" + momentJson("m1", 500) + "," + momentJson("m4", 400) + ","
                   + momentJson("m3", 200, R"(["p"])") + "]"));
    QCOMPARE(role(*feedModel, 2, "likedByMe").toBool(), true);
    QCOMPARE(role(*feedModel, 0, "isMine").toBool(), true);
    QCOMPARE(log.reset.size(), 0);

    // Logout empties the feed with one removal.
    log.clear();
    runTask(state.logout());
    QCOMPARE(feedModel->rowCount(), 0);
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(log.reset.size(), 0);
}

HALCYRA_TEST_GUILESS_MAIN(TestListModels)
#include "tst_list_models.moc"
