// The list models over the store, each watched by QAbstractItemModelTester: new messages, recalls,
// the hall limit and local copies arrive as exact inserts and removals; previews, presence and
// selection as dataChanged of the rows concerned; a reset only where the store replaced a list.

#include "app_models.h"
#include "https_fixture.h"
#include "list_models.h"
#include "state_support.h"
#include "wss_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace statetest;
using namespace std::chrono_literals;

namespace {

// Counts what a model reported.
struct ModelLog {
    explicit ModelLog(QAbstractItemModel* m) :
        inserted(m, &QAbstractItemModel::rowsInserted),
        removed(m, &QAbstractItemModel::rowsAboutToBeRemoved),
        reset(m, &QAbstractItemModel::modelReset),
        dataChanged(m, &QAbstractItemModel::dataChanged)
    { }
    void clear()
    {
        inserted.clear();
        removed.clear();
        reset.clear();
        dataChanged.clear();
    }
    // first/last row of the i-th signal of a spy
    static std::pair<int, int> rows(const QSignalSpy& spy, int i)
    {
        return {spy.at(i).at(1).toInt(), spy.at(i).at(2).toInt()};
    }
    QSignalSpy inserted, removed, reset, dataChanged;
};

QVariant role(const QAbstractItemModel& m, int row, const char* name)
{
    const auto names = m.roleNames();
    const int r = names.key(name, -1);
    return r < 0 ? QVariant() : m.data(m.index(row, 0), r);
}

class Store : public AppState {
public:
    qint64 nowUs = 1'700'000'000'000'000;
    Store() : AppState(nullptr, {}, [this] { return nowUs; }) { }
};

}  // namespace

class TestListModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void conversationModelRoles();
    void conversationModelMarksUnsent();
    void conversationModelFollowsHall();
    void conversationModelFollowsRoomLists();
    void sessionListEntries();
    void sessionListUpdatesInPlace();
    void socialModels();
};

void TestListModels::conversationModelRoles()
{
    Store state;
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
    Store state;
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

    // A recall removes exactly its row.
    log.clear();
    feed(state, R"({"type":"recalled","room":"global","id":"h250"})");
    QCOMPARE(log.removed.size(), 1);
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(249, 249));
    QCOMPARE(role(model, 249, "messageId").toString(), QStringLiteral("h251"));

    // Own local copies and their echo.
    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("a"));
    state.nowUs += 600'000;
    QVERIFY(state.sendMessage("b"));
    QCOMPARE(model.rowCount(), 501);
    log.clear();
    feed(state, message("global", "e1", "me", "a"));
    QCOMPARE(log.removed.size(), 2);
    QCOMPARE(model.rowCount(), 500);
    QCOMPARE(role(model, 499, "messageId").toString(), QStringLiteral("e1"));
    QCOMPARE(log.reset.size(), 0);

    // Replaced whole by a hello: one reset.
    log.clear();
    feed(state, hello("me", R"("globalMsgs":[{"id":"n","from":"p","content":"c","time":1}])"));
    QCOMPARE(log.reset.size(), 1);
    QCOMPARE(model.rowCount(), 1);

    // Hall cleared and logout: rows removed.
    feed(state, R"({"type":"hall-cleared"})");
    QCOMPARE(model.rowCount(), 0);
    feed(state, message("global", "z", "p", "x"));
    runTask(state.logout());
    QCOMPARE(model.rowCount(), 0);
}

void TestListModels::conversationModelFollowsRoomLists()
{
    Store state;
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
    Store state;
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
    Store state;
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

    // A new message changes only that entry's preview; entries keep their places.
    feed(state, message("dm", "m1", "q", "在吗", {{"to", "me"}}));
    QCOMPARE(changedRows(SessionListModel::PreviewRole), QList<int>({2}));
    QCOMPARE(role(*model, 2, "preview").toString(), QStringLiteral("在吗"));
    feed(state, message("group", "m2", "me", "好", {{"gid", "G1"}}));
    QCOMPARE(role(*model, 3, "preview").toString(), QStringLiteral("我: 好"));
    QCOMPARE(log.inserted.size() + log.removed.size() + log.reset.size(), 0);

    // Presence: the online flag of the friend rows.
    log.clear();
    feed(state, R"({"type":"presence","online":["q"]})");
    QCOMPARE(changedRows(SessionListModel::OnlineRole), QList<int>({1, 2}));
    QCOMPARE(role(*model, 2, "online").toBool(), true);
    QCOMPARE(role(*model, 1, "online").toBool(), false);

    // Selection moves between exactly the two rows concerned.
    log.clear();
    state.openRoom("dm", "q", "Quinn");
    QCOMPARE(changedRows(SessionListModel::SelectedRole), QList<int>({2}));
    log.clear();
    state.openRoom("group", "G1", "组");
    QCOMPARE(changedRows(SessionListModel::SelectedRole), QList<int>({2, 3}));
    QCOMPARE(role(*model, 3, "selected").toBool(), true);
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
    QCOMPARE(ModelLog::rows(log.removed, 0), std::make_pair(3, 3));
    QCOMPARE(log.reset.size(), 0);

    // The friend list replaced whole: one reset.
    feed(state, R"({"type":"friend-update","friends":[{"id":"r","username":"R"}]})");
    QCOMPARE(log.reset.size(), 1);
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(role(*model, 2, "title").toString(), QStringLiteral("贰"));
}

void TestListModels::socialModels()
{
    Store state;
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
    state.respondRequest("r1", "reject");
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
    QCOMPARE(momentLog.reset.size(), 1);
    QCOMPARE(moments->rowCount(), 0);
}

QTEST_GUILESS_MAIN(TestListModels)
#include "tst_list_models.moc"
