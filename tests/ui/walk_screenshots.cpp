// Walks the app as people would: three real windows (alice, bob, and alice again on a second
// device) against the companion server, driven by taps and typing, saving what each window shows:
// the login screen with its server address dialog, the hall between two windows, unread counts
// and the mute menu, a group found and applied to, one applicant accepted and one refused, sent
// messages and their delivery marks, and older messages read by scrolling up a long group chat.
// Each at the window's smallest size too. Run by scripts/screenshots-walk.sh under Xvfb; not a test.
//
//   walk_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "server_process.h"
#include "theme.h"
#include "window_walk.h"

#include <QCoroTask>
#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <functional>
#include <memory>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

using namespace std::chrono_literals;

namespace {

const QString kPassword = QStringLiteral("secret-pw-1");

bool waitFor(const std::function<bool()>& done, int ms = 15000)
{
    return WindowWalk::waitFor(done, ms);
}

// One app window with its own store, as one running app.
struct AppWindow {
    // The store's clock runs a second ahead at every send, so a quick series meets no throttle.
    std::shared_ptr<qint64> aheadUs = std::make_shared<qint64>(0);
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
    std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    QQuickWindow* window = nullptr;
    std::unique_ptr<WindowWalk> walk;
    QString prefix;

    AppWindow(const QString& baseUrl, const QString& out, QString name, QPoint at) : prefix(std::move(name))
    {
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), WsTiming{}, [ahead = aheadUs] {
            return QDateTime::currentMSecsSinceEpoch() * 1000 + *ahead;
        });
        models = std::make_unique<AppModels>(*state);
        window = openAppWindow(*engine, *state, *models);
        if (!window)
            return;
        window->setPosition(at);
        walk = std::make_unique<WindowWalk>(window, out);
    }
    bool ok() const { return walk && walk->ok(); }
    QQuickItem* item(const QString& name) const { return walk->item(name); }

    void activate() const
    {
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window, 2000))
            std::printf("%s: the window did not become active\n", qPrintable(prefix));
    }
    // Saves the window as walk-<prefix>-<what>.png, and once more at its smallest size.
    void save(const QString& what, WindowWalk::Pointer pointer = WindowWalk::Pointer::ToCorner)
    {
        walk->save(QStringLiteral("walk-%1-%2.png").arg(prefix, what), pointer);
    }
    void saveBothSizes(const QString& what)
    {
        save(what);
        const QSize normal = window->size();
        window->resize(window->minimumSize());
        save(what + QStringLiteral("-min"));
        window->resize(normal);
        QTest::qWait(200);
    }
    // Types into the chat pane and presses the send button, as a user does.
    bool say(const QString& text)
    {
        QQuickItem* input = item(QStringLiteral("messageInput"));
        QQuickItem* send = item(QStringLiteral("sendButton"));
        if (!input || !send)
            return false;
        *aheadUs += 1'000'000;
        walk->type(input, text);
        walk->click(send);
        return true;
    }
    // The row of a room in the session list, once the list shows it.
    QQuickItem* row(const QString& kind, const QString& id) const
    {
        const QString name = QStringLiteral("session_%1_%2").arg(kind, id);
        waitFor([&] { return walk->has(name); }, 5000);
        return item(name);
    }
    void tab(int index) { walk->click(QStringLiteral("navItem%1").arg(index)); }
    void report(const char* what) const
    {
        std::printf("%s: %s | title \"%s\" | total unread %d\n", qPrintable(prefix), what, qPrintable(window->title()),
                    state->totalUnread());
    }
};

int failed(const char* what)
{
    std::printf("FAILED %s\n", what);
    return 1;
}

// Signs up through the login screen: 注册, name, password twice, submit.
bool signUpByHand(AppWindow& w, const QString& name)
{
    WindowWalk& walk = *w.walk;
    walk.click(QStringLiteral("toggleLink"));
    if (!waitFor([&] { return walk.item(QStringLiteral("confirmField")); }, 3000))
        return false;
    walk.type(walk.item(QStringLiteral("userField")), name);
    walk.type(walk.item(QStringLiteral("passwordField")), kPassword);
    walk.type(walk.item(QStringLiteral("confirmField")), kPassword);
    walk.click(QStringLiteral("submitButton"));
    return waitFor([&] { return w.state->loggedIn() && w.state->helloReceived(); });
}

}  // namespace

int main(int argc, char* argv[])
{
    // Settings (the chosen server, muted rooms) go to a scratch place, not the person's own.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QGuiApplication app(argc, argv);
    buildTheme(app);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screens");
    QDir().mkpath(out);

    // The server binary as `make run` starts it, with its defaults, on a free port and a scratch
    // data directory.
    ServerProcess server;
    if (!server.available() || !server.start() || !server.trustInQt()) {
        std::printf("the companion server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }

    // ---- the login screen and its server address dialog ----
    AppWindow alice(server.baseUrl(), out, QStringLiteral("alice"), QPoint(0, 0));
    if (!alice.walk)
        return failed("alice's window");
    alice.activate();
    alice.walk->save(QStringLiteral("login.png"));
    alice.saveBothSizes(QStringLiteral("login"));
    alice.walk->click(QStringLiteral("serverLink"));
    QObject* dialog = alice.walk->popup(QStringLiteral("serverDialog"));
    if (!alice.walk->waitOpened(dialog))
        return failed("the server dialog");
    alice.save(QStringLiteral("server-dialog"));
    alice.walk->click(QStringLiteral("serverTestButton"));
    QObject* check = dialog->property("server").value<QObject*>();
    if (!check || !waitFor([&] { return !check->property("testing").toBool(); }))
        return failed("the connection test");
    std::printf("server test: passed %d, \"%s\"\n", check->property("testPassed").toBool(),
                qPrintable(check->property("testResult").toString()));
    alice.saveBothSizes(QStringLiteral("server-test"));
    // A port nothing listens on: the test must say so.
    QQuickItem* field = alice.item(QStringLiteral("serverAddressField"));
    field->setProperty("text", QStringLiteral("https://127.0.0.1:1"));
    alice.walk->click(QStringLiteral("serverTestButton"));
    if (!waitFor([&] { return !check->property("testing").toBool(); }))
        return failed("the failing connection test");
    alice.save(QStringLiteral("server-test-unreachable"));
    field->setProperty("text", server.baseUrl());
    alice.walk->click(
        alice.walk->popup(QStringLiteral("serverDialog"))->findChild<QQuickItem*>(QStringLiteral("confirmButton")));
    alice.walk->waitClosed(dialog);

    // ---- two people in the hall ----
    if (!signUpByHand(alice, QStringLiteral("alice")))
        return failed("alice's sign-up");
    AppWindow bob(server.baseUrl(), out, QStringLiteral("bob"), QPoint(60, 40));
    if (!bob.walk)
        return failed("bob's window");
    bob.activate();
    if (!signUpByHand(bob, QStringLiteral("bob")))
        return failed("bob's sign-up");
    const QString aliceId = alice.state->myId(), bobId = bob.state->myId();

    alice.activate();
    alice.walk->click(alice.row(QStringLiteral("global"), QString()));
    alice.say(QStringLiteral("大家好，我是 alice 👋"));
    bob.activate();
    bob.walk->click(bob.row(QStringLiteral("global"), QString()));
    if (!waitFor([&] { return bob.state->globalMessages().size() == 1; }))
        return failed("the hall message");
    bob.say(QStringLiteral("你好 alice，欢迎！"));
    if (!waitFor([&] { return alice.state->globalMessages().size() == 2 && bob.state->outbox().isEmpty(); }))
        return failed("the hall reply");
    alice.report("hall");
    bob.report("hall");
    alice.saveBothSizes(QStringLiteral("hall"));
    bob.saveBothSizes(QStringLiteral("hall"));

    // ---- friends, then a direct conversation bob is not reading ----
    alice.state->sendFriendRequest(QStringLiteral("bob"));
    if (!waitFor([&] { return !bob.state->friendRequests().isEmpty(); }))
        return failed("the friend request");
    bob.state->respondRequest(bob.state->friendRequests().at(0)->id, QStringLiteral("accept"));
    if (!waitFor([&] { return alice.state->friends().size() == 1 && bob.state->friends().size() == 1; }))
        return failed("the friendship");
    alice.activate();
    alice.walk->click(alice.row(QStringLiteral("dm"), bobId));
    for (const QString& text : {QStringLiteral("bob，周六有空吗？"), QStringLiteral("想约你去爬山 ⛰️"),
                                QStringLiteral("早上八点出发")})
        alice.say(text);
    if (!waitFor([&] { return bob.state->unreadCount(QStringLiteral("dm"), aliceId) == 3; }))
        return failed("bob's unread count");
    alice.report("dm sent");
    bob.report("dm unread");
    alice.saveBothSizes(QStringLiteral("dm-sent"));
    bob.saveBothSizes(QStringLiteral("unread"));

    // bob mutes the conversation from its row's menu.
    bob.activate();
    QQuickItem* dmRow = bob.row(QStringLiteral("dm"), aliceId);
    if (!dmRow)
        return failed("bob's row of alice");
    // The menu opens where the pointer is, so the pointer goes there as a hand would move it.
    const QPoint onRow = dmRow->mapToScene(QPointF(dmRow->width() / 2, dmRow->height() / 2)).toPoint();
    QCursor::setPos(bob.window->mapToGlobal(onRow));
    QTest::mouseMove(bob.window, onRow);
    QTest::mouseClick(bob.window, Qt::RightButton, {}, onRow);
    if (!bob.walk->waitOpened(bob.walk->popup(QStringLiteral("sessionMenu"))))
        return failed("the mute menu");
    bob.save(QStringLiteral("mute-menu"), WindowWalk::Pointer::Stays);
    bob.walk->click(QStringLiteral("muteItem"));
    if (!waitFor([&] { return bob.state->isMuted(QStringLiteral("dm"), aliceId); }))
        return failed("muting");
    bob.report("muted");
    bob.saveBothSizes(QStringLiteral("muted"));
    alice.activate();
    alice.say(QStringLiteral("收到请回复"));
    if (!waitFor([&] { return bob.state->unreadCount(QStringLiteral("dm"), aliceId) == 4; }))
        return failed("bob's count while muted");
    bob.report("muted, one more");
    bob.save(QStringLiteral("muted-one-more"));
    // Read: bob opens it.
    bob.activate();
    bob.walk->click(bob.row(QStringLiteral("dm"), aliceId));
    if (!waitFor([&] { return bob.state->unreadCount(QStringLiteral("dm"), aliceId) == 0; }))
        return failed("reading clears the count");
    bob.report("read");
    bob.save(QStringLiteral("dm-read"));

    // ---- a group: alice owns it (the server's tool makes it), bob finds it and applies ----
    if (server.admin({"create-group", "周末徒步", "alice"}) != 0)
        return failed("create-group");
    if (!waitFor([&] { return alice.state->groups().size() == 1; }))
        return failed("alice's group");
    const QString gid = alice.state->groups().at(0)->id;
    if (server.admin({"set-join-policy", gid, "approve"}) != 0)
        return failed("set-join-policy");
    bob.activate();
    bob.tab(2);
    bob.walk->type(bob.item(QStringLiteral("searchField")), QStringLiteral("徒步"));
    if (!waitFor([&] { return !bob.state->searching() && bob.state->searchResults().size() == 1; }))
        return failed("the group search");
    bob.saveBothSizes(QStringLiteral("group-search"));
    bob.walk->click(QStringLiteral("applyButton"));
    // carol, without a window, applies too.
    AppState carol(std::make_shared<ServerConfig>(server.baseUrl()));
    if (QCoro::waitFor(carol.registerUser(QStringLiteral("carol"), kPassword, kPassword)))
        return failed("carol's sign-up");
    carol.connectIfNeeded();
    if (!waitFor([&] { return carol.helloReceived(); }) || !carol.applyToGroup(gid))
        return failed("carol's application");
    alice.activate();
    alice.walk->click(alice.row(QStringLiteral("group"), gid));
    if (!waitFor([&] { return alice.state->applicationCount(gid) == 2; }))
        return failed("the applications reaching alice");
    bob.report("applied");
    bob.saveBothSizes(QStringLiteral("group-applied"));
    alice.saveBothSizes(QStringLiteral("group-application-badge"));
    alice.walk->click(QStringLiteral("groupSettingsButton"));
    if (!waitFor([&] { return alice.walk->has(QStringLiteral("groupSettingsView")); }))
        return failed("group settings");
    alice.saveBothSizes(QStringLiteral("group-applications"));
    // The owner answers on each row: bob in, carol not.
    const auto answer = [&](const QString& applicant, const QString& button) {
        for (const GroupRequestPtr& r : alice.state->groupApplications(gid))
            if (r->from == applicant)
                alice.walk->click(alice.walk->item(button, alice.item(QStringLiteral("application_") + r->id)));
    };
    answer(bobId, QStringLiteral("acceptButton"));
    if (!waitFor([&] { return bob.state->groups().size() == 1 && alice.state->applicationCount(gid) == 1; }))
        return failed("accepting");
    alice.saveBothSizes(QStringLiteral("group-accepted"));
    answer(carol.myId(), QStringLiteral("rejectButton"));
    if (!waitFor([&] { return alice.state->applicationCount(gid) == 0; }))
        return failed("rejecting");
    alice.saveBothSizes(QStringLiteral("group-rejected"));
    std::printf("carol: groups %d after the refusal\n", int(carol.groups().size()));
    bob.saveBothSizes(QStringLiteral("group-joined"));
    alice.walk->click(QStringLiteral("backButton"));
    QTest::qWait(400);

    // ---- delivery marks: sent, then typed while the server is away, then delivered ----
    bob.activate();
    bob.tab(0);
    bob.walk->click(bob.row(QStringLiteral("group"), gid));
    bob.say(QStringLiteral("谢谢通过！我带了地图 🗺️"));
    if (!waitFor([&] { return bob.state->outbox().isEmpty(); }))
        return failed("bob's group message");
    bob.save(QStringLiteral("delivery-sent"));
    const quint16 port = server.port();
    server.stop();
    if (!waitFor([&] { return !bob.state->helloReceived(); }))
        return failed("the link going down");
    bob.say(QStringLiteral("服务器好像断了，这句先留着"));
    bob.report("server away");
    bob.saveBothSizes(QStringLiteral("delivery-unsent"));
    if (!server.start(port))
        return failed("the server's restart");
    if (!waitFor([&] { return bob.state->helloReceived() && bob.state->outbox().isEmpty(); }, 30000))
        return failed("delivery after the restart");
    if (!waitFor([&] { return alice.state->helloReceived(); }, 30000))
        return failed("alice's reconnect");
    bob.save(QStringLiteral("delivery-delivered"));

    // ---- a long group chat, read on a second device by scrolling up ----
    // More than a hello carries (200 a room), so the top of the list asks for the page before.
    const int total = 230;
    for (int i = 1; i <= total; ++i) {
        *bob.aheadUs += 1'000'000;
        bob.state->sendMessage(QStringLiteral("第 %1 条：路线第 %2 段").arg(i).arg((i + 9) / 10));
        QTest::qWait(230);  // within the server's budget of commands per user
    }
    if (!waitFor([&] { return bob.state->outbox().isEmpty(); }, 60000))
        return failed("the long chat");
    alice.report("long chat");
    AppWindow laptop(server.baseUrl(), out, QStringLiteral("alice2"), QPoint(120, 80));
    if (!laptop.walk)
        return failed("the second device's window");
    laptop.activate();
    laptop.walk->type(laptop.item(QStringLiteral("userField")), QStringLiteral("alice"));
    laptop.walk->type(laptop.item(QStringLiteral("passwordField")), kPassword);
    laptop.walk->click(QStringLiteral("submitButton"));
    if (!waitFor([&] { return laptop.state->loggedIn() && laptop.state->helloReceived(); }))
        return failed("the second device's login");
    laptop.report("logged in");
    laptop.save(QStringLiteral("home"));
    laptop.walk->click(laptop.row(QStringLiteral("group"), gid));
    QTest::qWait(600);
    const int before = int(laptop.state->messagesFor(Room{QStringLiteral("group"), gid, {}}).size());
    QQuickItem* list = laptop.item(QStringLiteral("messageList"));
    if (!list)
        return failed("the message list");
    // Scrolls up as a wheel does, a notch at a time, until `done`.
    QElapsedTimer wheelClock;
    wheelClock.start();
    const QPoint centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2)).toPoint();
    const auto scrollUpUntil = [&](const std::function<bool()>& done) {
        for (int notch = 0; notch < 400; ++notch) {
            if (done())
                return true;
            QWheelEvent wheel(centre, laptop.window->mapToGlobal(centre), QPoint(), QPoint(0, 360), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            wheel.setTimestamp(ulong(wheelClock.elapsed()) + 1);  // the list measures the speed by it
            QGuiApplication::sendEvent(laptop.window, &wheel);
            QTest::qWait(30);
        }
        return done();
    };
    const auto shown = [&] { return int(laptop.state->messagesFor(Room{QStringLiteral("group"), gid, {}}).size()); };
    if (!scrollUpUntil([&] { return laptop.state->loadingOlder(QStringLiteral("group"), gid) || shown() > before; }))
        return failed("scrolling up did not ask for older messages");
    if (!waitFor([&] { return !laptop.state->loadingOlder(QStringLiteral("group"), gid); }))
        return failed("the older page");
    std::printf("alice2: %d messages shown before, %d after; older left %d\n", before, shown(),
                laptop.state->hasOlder(QStringLiteral("group"), gid));
    laptop.saveBothSizes(QStringLiteral("history-loaded"));
    // On to the very first message of the group.
    scrollUpUntil([&] { return list->property("contentY").toReal() <= list->property("originY").toReal() + 1; });
    QTest::qWait(800);  // the flick settles
    laptop.saveBothSizes(QStringLiteral("history-start"));
    std::printf("alice2: group unread %d on this device, %d on the first\n",
                laptop.state->unreadCount(QStringLiteral("group"), gid),
                alice.state->unreadCount(QStringLiteral("group"), gid));

    alice.state->ws().disconnect();
    bob.state->ws().disconnect();
    laptop.state->ws().disconnect();
    carol.ws().disconnect();
    const bool ok = alice.ok() && bob.ok() && laptop.ok();
    std::printf("%s\n", ok ? "walk done" : "walk had failures");
    return ok ? 0 : 1;
}
