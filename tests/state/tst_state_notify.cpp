// Which area signals an operation or an event fires: each area only when one of its fields
// changed, and still exactly the `changed()` notifications the store always sent (one per
// operation or event, one more inside every toast). Events go through WsService's real
// dispatcher; the REST operations run against a real local HTTPS server.

#include "app_state_test_access.h"
#include "https_fixture.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"

#include <QSignalSpy>
#include <QTest>
#include <cstring>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

// Records, in order, every area signal and every `changed()`.
class Recorder : public QObject {
public:
    // Connections are made here, so what the state fired earlier goes unseen: build the recorder
    // after the setup and just before the action. It has no Q_OBJECT because it only receives,
    // through lambdas, and declares no signals or slots of its own.
    explicit Recorder(AppState& s)
    {
        // The pointer `name` is captured as it is, not the text behind it. That holds because each
        // caller passes a string literal, which lives as long as the program.
        const auto on = [&](auto signal, const char* name) {
            connect(&s, signal, this, [this, name] { areas << QString::fromLatin1(name); });
        };
        on(&AppState::accountChanged, "account");
        on(&AppState::linkChanged, "link");
        on(&AppState::toastChanged, "toast");
        on(&AppState::navigationChanged, "navigation");
        on(&AppState::socialChanged, "social");
        on(&AppState::hallChanged, "hall");
        on(&AppState::momentsChanged, "moments");
        // Counted apart from the areas, so a row checks how many `changed()` came but not where
        // they fell between the area signals.
        connect(&s, &AppState::changed, this, [this] { ++changed; });
    }
    // Repeats are kept: an area that fires twice appears twice, as the "search" row expects with
    // "social", "social".
    QStringList areas;
    int changed = 0;
};

// Only id and username are filled in; the other fields keep the defaults of User. The "profile
// replaces the user" row passes a second object with the same id and still expects the account
// area.
UserPtr user(const QString& id)
{
    auto u = std::make_shared<User>();
    u->id = id;
    u->username = QStringLiteral("name-") + id;
    return u;
}

// One row's surroundings. `server` is declared before `state` because the state's configuration is
// built from its base URL, and so the state is also destroyed first. The toast lasts only 50 ms,
// which keeps the wait in areaSignals() short.
struct World {
    HttpsFixture server;
    AppState state;
    World() : state(std::make_shared<ServerConfig>(server.baseUrl())) { state.setToastDuration(50ms); }
};

using Step = std::function<void(World&)>;

// Leaves the state as constructed: signed out, with no hello received and tab 0, which is why the
// "same tab" row sets tab 0 and expects no navigation signal.
const Step none = [](World&) {};
// Signed in, the first hello received: friends, a group, a join application, a moment.
const Step online = [](World& w) {
    // Signing in comes before the hello, so the hello is handled for a user who is already logged
    // in.
    AppStateTestAccess::signIn(w.state, QStringLiteral("tok"), user(QStringLiteral("me")));
    // Rows depend on these values. The stored request "r1" makes the same request arriving again
    // expect no signal at all, and the hall name "Hall" makes a rename to "Hall" expect no hall
    // signal. Changing one here changes what those rows test.
    feed(w.state, hello("me", R"("friends":[{"id":"f1","username":"F1"}],
        "groups":[{"id":"g1","name":"G1","owner":"me","members":["me"]}],
        "pendingRequests":[{"id":"r1","from":"f2","fromName":"F2"}],
        "moments":[{"id":"m1","author":"f1","text":"hi","time":1}],
        "announcement":"notice","hallName":"Hall")"));
};
// With a room open, ending the session also has a room to leave, so the "ban" and "logout" rows
// expect the navigation area too. The "open the open room" row repeats these same arguments and
// expects no area.
const Step onlineInRoom = [](World& w) {
    online(w);
    w.state.openRoom(QStringLiteral("global"), QString(), QStringLiteral("Hall"));
};
// The JSON is captured by value: the step is kept in the static table and runs long after the
// argument is gone.
Step event(std::string json)
{
    return [json](World& w) { feed(w.state, json); };
}
// Joins two steps on the same World, so a setup can be built from smaller ones. Both are copied
// into the result. For example, "same presence again" goes online, takes one presence event in the
// setup, and then records only the second, identical one.
Step then(Step a, Step b)
{
    return [a, b](World& w) {
        a(w);
        b(w);
    };
}

// A row of the table, filled by position, so the order of the members is the order of the values
// in cases(). Only what `action` fires is compared; `setup` runs unrecorded.
struct Case {
    // Also the row's name in the test output, and areaSignals() compares it with "toast expires",
    // so renaming that row means changing the comparison too.
    const char* name;
    Step setup;
    Step action;
    QStringList areas;  // in the order they fire
    int changed;
};

// Shared by areaSignals_data() and areaSignals(), which refer to a row by its index.
const QList<Case>& cases()
{
    // Being local to the function, the table is built on the first call, after the namespace-scope
    // steps it copies (`none`, `online`, `onlineInRoom`) have been initialised.
    static const QList<Case> table = {
        // Conversations: no property area at all.
        {"hall message", online, event(R"({"type":"global","id":"x1","from":"f1","content":"hi","time":5})"), {}, 1},
        {"own hall message",
         onlineInRoom,
         event(R"({"type":"global","id":"x1","from":"me","content":"hi","time":5})"),
         {},
         1},
        {"direct message",
         online,
         event(R"({"type":"dm","id":"x1","from":"f1","to":"me","content":"hi","time":5})"),
         {},
         1},
        {"group message",
         online,
         event(R"({"type":"group","id":"x1","from":"f1","gid":"g1","content":"hi","time":5})"),
         {},
         1},
        {"recall", online, event(R"({"type":"recalled","room":"global","id":"x1"})"), {}, 1},
        {"hall cleared", online, event(R"({"type":"hall-cleared"})"), {}, 1},
        {"max online", online, event(R"({"type":"max-online","maxOnline":7})"), {}, 1},
        {"send", onlineInRoom, [](World& w) { QVERIFY(w.state.sendMessage(QStringLiteral("hi"))); }, {}, 1},

        // Social.
        {"presence", online, event(R"({"type":"presence","online":["f1","me"]})"), {"social"}, 1},
        {"same presence again",
         then(online, event(R"({"type":"presence","online":["f1"]})")),
         event(R"({"type":"presence","online":["f1"]})"),
         {},
         1},
        {"friend update",
         online,
         event(R"({"type":"friend-update","friends":[{"id":"f3","username":"F3"}]})"),
         {"social"},
         1},
        {"friend request",
         online,
         event(R"({"type":"friend-request","request":{"id":"r2","from":"f4"}})"),
         {"social"},
         1},
        {"friend request already stored",
         online,
         event(R"({"type":"friend-request","request":{"id":"r1","from":"f2"}})"),
         {},
         0},
        // No ready link here: the answer waits, the user is told.
        {"answer a friend request",
         online,
         [](World& w) { QVERIFY(!w.state.respondRequest(QStringLiteral("r1"), QStringLiteral("accept"))); },
         {"toast"},
         1},
        {"friend request answered",
         online,
         event(R"({"type":"request-respond","ok":true,"action":"accept","fromName":"F2"})"),
         {"toast", "social"},
         1},
        {"group renamed",
         online,
         event(R"({"type":"group-renamed","gid":"g1","group":{"id":"g1","name":"New"}})"),
         {"social"},
         1},
        {"unknown group renamed",
         online,
         event(R"({"type":"group-renamed","gid":"zz","group":{"id":"zz","name":"New"}})"),
         {},
         0},
        {"group avatar",
         online,
         event(R"({"type":"group-avatar-updated","gid":"g1","avatar":"/g.png"})"),
         {"social"},
         1},
        {"group created",
         online,
         event(R"({"type":"group-created","group":{"id":"g2","name":"G2","owner":"me","members":["me"]}})"),
         {"toast", "social"},
         2},
        {"group removed",
         online,
         event(R"({"type":"group-removed","gid":"g1","error":"gone"})"),
         {"toast", "social"},
         1},
        {"join application",
         online,
         event(R"({"type":"group-apply-request","apply":{"id":"a1","gid":"g1","from":"f1"}})"),
         {"toast", "social"},
         2},
        {"application accepted without group",
         online,
         event(R"({"type":"group-apply-accepted","gid":"g9"})"),
         {"toast"},
         2},
        // The group now shows as applied to.
        {"application sent", online, event(R"({"type":"group-apply-sent","gid":"g9"})"), {"toast", "social"}, 1},

        // Moments, hall.
        {"moments", online, event(R"({"type":"moments","moments":[]})"), {"moments"}, 1},
        {"hall renamed", online, event(R"({"type":"hall-renamed","hallName":"Lobby"})"), {"hall"}, 1},
        {"hall renamed to its name", online, event(R"({"type":"hall-renamed","hallName":"Hall"})"), {}, 1},
        {"announcement", online, event(R"({"type":"announcement-update","announcement":"new"})"), {"hall"}, 1},
        {"empty announcement", online, event(R"({"type":"announcement-update","announcement":""})"), {}, 1},

        // Toast.
        {"toast", none, [](World& w) { w.state.showToast(QStringLiteral("hey")); }, {"toast"}, 1},
        {"toast expires",
         [](World& w) { w.state.showToast(QStringLiteral("hey")); },
         [](World& w) { QTRY_VERIFY(!w.state.toastVisible()); },
         {"toast"},
         1},
        {"error event", none, event(R"({"type":"error","error":"bad"})"), {"toast"}, 1},
        {"system event", none, event(R"({"type":"system","content":"note"})"), {"toast"}, 1},

        // Navigation.
        {"open a room",
         online,
         [](World& w) { w.state.openRoom(QStringLiteral("dm"), "f1", "F1"); },
         {"navigation"},
         1},
        {"open the open room",
         onlineInRoom,
         [](World& w) { w.state.openRoom(QStringLiteral("global"), QString(), QStringLiteral("Hall")); },
         {},
         1},
        {"tab", none, [](World& w) { w.state.setTabIndex(2); }, {"navigation"}, 1},
        {"same tab", none, [](World& w) { w.state.setTabIndex(0); }, {}, 1},

        // Session, link, account.
        {"first hello", none, event(hello("me")), {"account", "link"}, 1},
        {"hello while up", online, event(hello("me")), {"social", "moments"}, 1},
        {"hello after a drop",
         then(online, [](World& w) { AppStateTestAccess::setLinkUp(w.state, false); }),
         event(hello("me", R"("hallName":"Hall")")),
         {"toast", "link", "social", "moments"},
         2},
        {"link lost logged out",
         then(none, event(hello("me"))),
         [](World& w) { w.state.ws().onDisconnected(); },
         {"link"},
         1},
        {"link lost logged in", online, [](World& w) { w.state.ws().onDisconnected(); }, {"link", "toast"}, 2},
        {"ban",
         onlineInRoom,
         event(R"({"type":"banned","error":"no"})"),
         {"toast", "account", "link", "navigation", "social", "moments"},
         2},
        {"logout",
         onlineInRoom,
         [](World& w) { QVERIFY(runTask(w.state.logout()).finished); },
         {"account", "link", "navigation", "social", "moments"},
         1},
        {"profile replaces the user",
         online,
         [](World& w) { w.state.setUser(user(QStringLiteral("me"))); },
         {"account"},
         1},
        {"login",
         none,
         [](World& w) {
             // The reply is set before the task starts, so it is in place when the request reaches
             // the server. runTask() reports whether the task finished, and the comparison in
             // areaSignals() relies on that.
             w.server.setReply(200, R"({"token":"t","user":{"id":"me","username":"Me","role":"admin"}})");
             QVERIFY(runTask(w.state.login("Me", "pw")).finished);
         },
         {"account"},
         1},
        {"two-step confirmed",
         online,
         [](World& w) {
             w.server.setReply(200, "{}");
             QVERIFY(runTask(w.state.confirm2FA("123456")).finished);
         },
         {"account"},
         1},
        {"search",
         online,
         [](World& w) {
             // One found group is enough to change the search result. The row with the empty
             // keyword sets no reply and expects no area signal.
             w.server.setReply(200, R"({"groups":[{"id":"g7","name":"G7"}]})");
             QVERIFY(runTask(w.state.searchGroups("G")).finished);
         },
         {"social", "social"},
         2},
        {"search with the empty keyword",
         online,
         [](World& w) { QVERIFY(runTask(w.state.searchGroups("")).finished); },
         {},
         1},
    };
    return table;
}

}  // namespace

// Q_OBJECT in a .cpp file is why the generated .moc file is included at the very end, after this
// class.
class TestStateNotify : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the other tests, so the test CA is trusted before a row
    // makes its first HTTPS request.
    void initTestCase() { TestCa::instance().trustInQt(); }
    void areaSignals_data();
    void areaSignals();
    void propertiesNotifyThroughTheirArea();
};

// Qt Test finds the data for areaSignals() by the `_data` suffix and runs it once per row added
// here.
void TestStateNotify::areaSignals_data()
{
    // The column carries an index and not the Case itself, so Case needs no registration as a
    // metatype.
    QTest::addColumn<int>("row");
    for (int i = 0; i < cases().size(); ++i)
        QTest::newRow(cases().at(i).name) << i;
}

// Runs one row: the setup, a wait for any leftover toast, then the action under a fresh Recorder.
// The "toast expires" row skips the wait, because the expiry is its action: the toast goes up in
// the setup and its end gives one "toast" and one `changed()`.
void TestStateNotify::areaSignals()
{
    QFETCH(int, row);
    const Case& c = cases().at(row);
    // A new World for each row, so no row depends on what an earlier one left behind.
    World w;
    c.setup(w);
    // A failed QVERIFY inside a step returns from that step's lambda only, so the failure has to
    // be looked for here before going on.
    if (QTest::currentTestFailed())
        return;
    // A toast raised by the setup expires first, so its timer does not fire inside the action.
    if (std::strcmp(c.name, "toast expires") != 0 && w.state.toastVisible())
        QTRY_VERIFY(!w.state.toastVisible());
    // Attached after the setup and the wait, so their signals do not count towards the row.
    Recorder seen(w.state);
    c.action(w);
    // The same check for the action: without it a failed step would also be compared and add a
    // second, misleading failure.
    if (QTest::currentTestFailed())
        return;
    // An exact comparison: a missing, extra, repeated or reordered area fails the row.
    QCOMPARE(seen.areas, c.areas);
    QCOMPARE(seen.changed, c.changed);
}

// Every property QML reads notifies through its area's signal, never through `changed` alone.
void TestStateNotify::propertiesNotifyThroughTheirArea()
{
    // Properties not named in this map still have to pass the general checks in the loop; the map
    // adds which area each of these belongs to.
    const QHash<QString, QString> expected = {
        {"loggedIn", "accountChanged"},
        {"userId", "accountChanged"},
        {"userName", "accountChanged"},
        {"userAvatar", "accountChanged"},
        {"userRole", "accountChanged"},
        {"totpEnabled", "accountChanged"},
        {"isAdmin", "accountChanged"},
        {"myId", "accountChanged"},
        {"myName", "accountChanged"},
        {"wsConnected", "linkChanged"},
        {"everConnected", "linkChanged"},
        {"toast", "toastChanged"},
        {"toastVisible", "toastChanged"},
        {"tabIndex", "navigationChanged"},
        {"hasCurrentRoom", "navigationChanged"},
        {"currentRoomType", "navigationChanged"},
        {"currentRoomId", "navigationChanged"},
        {"currentRoomTitle", "navigationChanged"},
        {"onlineCount", "socialChanged"},
        {"searching", "socialChanged"},
        {"hallName", "hallChanged"},
        {"announcement", "hallChanged"},
    };
    const QMetaObject& mo = AppState::staticMetaObject;
    // Starting at propertyOffset() leaves out inherited properties, such as QObject's objectName.
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
        const QMetaProperty p = mo.property(i);
        // A constant property cannot change, so it needs no notify signal.
        if (p.isConstant())
            continue;
        // Checked before the signal's name is read below, since without a notify signal there is
        // no valid method to name. The property's name is the failure message, as the loop gives
        // no other hint of which one failed.
        QVERIFY2(p.hasNotifySignal(), p.name());
        const QString notify = QString::fromLatin1(p.notifySignal().name());
        QVERIFY2(notify != QLatin1String("changed"), p.name());
        if (expected.contains(QString::fromLatin1(p.name())))
            QCOMPARE(notify, expected.value(QString::fromLatin1(p.name())));
    }
}

HALCYRA_TEST_GUILESS_MAIN(TestStateNotify)
#include "tst_state_notify.moc"
