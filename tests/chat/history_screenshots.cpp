// Renders older messages coming into a group conversation (the spinner at the top while the page
// is on its way, then the rows above) and an owner's join applications on the group settings page,
// to PNG files for a person to look at. The store runs on a real link to a local wss server that
// plays the companion server. Run by scripts/screenshots-history.sh under Xvfb; not a test.
//
//   history_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "app_state_test_access.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "test_ca.h"
#include "theme.h"
#include "wss_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <boost/json.hpp>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// kNames and kIds are parallel: messages() reads both with the same index. The last entry is the
// signed-in user, so every third message is the user's own.
const char* const kNames[] = {"李四", "Wang Wu", "张三"};
const char* const kIds[] = {"u1", "u2", "me"};
// messages() cycles through these with i % 7, so that divisor must change with the number of
// lines.
const char* const kLines[] = {"周六早上八点，地铁站 B 口集合",
                              "收到",
                              "我带水和干粮",
                              "天气预报说是晴天 ☀️",
                              "要不要带登山杖？",
                              "山顶风大，记得带外套",
                              "上次那条路线挺好走的，就是下山有一段比较陡，大家注意安全"};

// Fixed dates keep the message times the same from run to run. The hour and minute are read in the
// local time zone.
qint64 at(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

// Both ends are included, so messages(40, 59, 12) gives twenty messages. The hour is 9 + i / 6,
// which stays valid only up to i = 89 (hour 23).
json::array messages(int from, int to, int day)
{
    json::array out;
    for (int i = from; i <= to; ++i) {
        const int who = i % 3;
        out.push_back(json::object{{"id", "m" + std::to_string(1000 + i)},
                                   {"from", kIds[who]},
                                   {"fromName", kNames[who]},
                                   {"content", kLines[i % 7]},
                                   {"time", at(day, 9 + i / 6, (i * 7) % 60)},
                                   {"gid", "grp1"}});
    }
    return out;
}

bool save(QQuickWindow* window, const QString& path)
{
    QTest::qWait(700);  // layouts and the place kept settle
    const bool ok = window->grabWindow().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Wraps the body in a dark application window and creates it at once. The name only goes into the
// URL that QML errors are reported under. Returns null, with the errors printed, when the QML does
// not load; otherwise the caller owns the window and deletes it.
QQuickWindow* makeWindow(QQmlEngine& engine, const QByteArray& body, const char* name)
{
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        import Halcyra
        ApplicationWindow {
            width: 900; height: 640; visible: true; color: Theme.page
            Material.theme: Material.Dark
            Material.accent: Theme.accent
            Material.background: Theme.page
            Material.foreground: Theme.text
            )" + body + "\n}",
                      QUrl(QStringLiteral("qrc:/history_screenshots/%1.qml").arg(QLatin1String(name))));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window)
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return window;
}

}  // namespace

// Each step waits for the state the next one relies on, and a wait that times out ends the run
// with 1. A picture that cannot be saved only clears ok, so the later ones are still taken.
int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    const QString& out = app.out();
    // Comes before the store opens its link, because the TLS handshake checks the certificate
    // against what is trusted at that moment.
    TestCa::instance().trustInQt();

    WssFixture link;
    WsTiming timing;
    timing.authDelay = 10ms;
    AppState state(link.config(), timing);
    AppModels models(state);
    auto me = std::make_shared<User>();
    me->id = QStringLiteral("me");
    me->username = QStringLiteral("张三");
    AppStateTestAccess::signIn(state, QStringLiteral("tok"), me);
    state.connectIfNeeded();
    // The hello below goes out on link 0, so that link must be up and its first frame received
    // before anything is pushed.
    if (!link.waitForLinks(1) || !link.waitForFrames(0, 1))
        return 1;
    // Only messages 40 to 59 are given, which leaves older ones to ask for. The signed-in user
    // owns grp1 and both applications are pending, as the settings pictures need.
    json::object hello{
        {"type", "hello"},
        {"self", json::object{{"id", "me"}, {"username", "张三"}}},
        {"features", json::array{"client-ids", "history", "apply-respond"}},
        {"friends",
         json::array{json::object{{"id", "u1"}, {"username", "李四"}},
                     json::object{{"id", "u2"}, {"username", "Wang Wu"}}}},
        {"groups",
         json::array{json::object{{"id", "grp1"},
                                  {"name", "周末爬山小分队"},
                                  {"owner", "me"},
                                  {"members", json::array{"me", "u1", "u2"}},
                                  {"memberNames", json::array{"张三", "李四", "Wang Wu"}}}}},
        {"groupMsgs", json::object{{"grp1", messages(40, 59, 12)}}},
        {"groupApplyRequests",
         json::array{json::object{{"id", "a1"},
                                  {"gid", "grp1"},
                                  {"groupName", "周末爬山小分队"},
                                  {"from", "u7"},
                                  {"fromName", "赵六"},
                                  {"time", at(11, 21, 4)},
                                  {"status", "pending"}},
                     json::object{{"id", "a2"},
                                  {"gid", "grp1"},
                                  {"groupName", "周末爬山小分队"},
                                  {"from", "u8"},
                                  {"fromName", "Lin"},
                                  {"time", at(12, 8, 30)},
                                  {"status", "pending"}}}},
    };
    link.push(0, QString::fromStdString(json::serialize(hello)));
    // The group and its messages come from the hello, so the room is opened only after the store
    // has taken it in.
    if (!QTest::qWaitFor([&] { return state.helloReceived(); }, 5000))
        return 1;

    // Declared after the store and models, so it is destroyed before them and no QML object
    // outlives what it is bound to.
    QQmlEngine engine;
    HalcyraApp::prepareEngine(engine, &state, &models);
    // Set before the window is made: ChatView takes its room type, id and title from the store's
    // current room.
    state.openRoom(QStringLiteral("group"), QStringLiteral("grp1"), QStringLiteral("周末爬山小分队"));
    QQuickWindow* window = makeWindow(engine,
                                      "ChatView { anchors.fill: parent; roomType: AppState.currentRoomType;"
                                      " roomId: AppState.currentRoomId; roomTitle: AppState.currentRoomTitle }",
                                      "Chat");
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 1;
    QTest::qWait(700);
    auto* list = window->findChild<QQuickItem*>(QStringLiteral("messageList"));
    if (!list)
        return 1;
    // Up to the top: the page before is asked for, and the spinner shows until it comes.
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    // A ListView's content need not start at 0; originY is where its first row really begins, so
    // this puts the view exactly at the top.
    list->setProperty("contentY", list->property("originY"));
    // The local server sends only what is pushed here, so once the request is under way it stays
    // unanswered, and the spinner visible, while the picture is taken.
    if (!QTest::qWaitFor([&] { return state.loadingOlder(QStringLiteral("group"), QStringLiteral("grp1")); }, 3000))
        return 1;
    bool ok = save(window, out + QStringLiteral("/history-loading.png"));
    // Continues the hello without gap or overlap: its oldest message was m1040, named in "before",
    // and this page ends at m1039, dated a day earlier. "more" says that still older messages
    // exist.
    json::object page{{"type", "history"},
                      {"room", json::object{{"type", "group"}, {"id", "grp1"}}},
                      {"before", "m1040"},
                      {"messages", messages(0, 39, 11)},
                      {"more", true}};
    link.push(0, QString::fromStdString(json::serialize(page)));
    // The wait inside save() also gives the pushed page time to arrive and be laid out. Using &=
    // rather than && takes the picture even after an earlier failure.
    ok &= save(window, out + QStringLiteral("/history-loaded.png"));
    delete window;

    window = makeWindow(engine, "GroupSettingsView { anchors.fill: parent; group: AppState.groupInfo(\"grp1\") }",
                        "Settings");
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 1;
    ok &= save(window, out + QStringLiteral("/group-applications.png"));
    // One answered: under way until the server confirms.
    state.respondGroupApply(QStringLiteral("a2"), QStringLiteral("accept"));
    // Refuses the acceptance just sent instead of confirming it. The frame carries only the error
    // text, with no application id.
    link.push(0, QStringLiteral(R"({"type":"error","error":"群成员已满"})"));
    ok &= save(window, out + QStringLiteral("/group-applications-refused.png"));
    delete window;
    return ok ? 0 : 1;
}
