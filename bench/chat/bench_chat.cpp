// The real chat pane (ChatView with its bubbles) in an offscreen window, fed by a real store:
// how long opening a room takes, and how long one arriving message takes to reach the screen,
// for a room of 10 messages and one of 10 000, in the same run. Each measurement ends with a
// rendered frame. Prints medians and the large/small ratios against the goals.

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "theme.h"
#include "verdict.h"
#include "ws_service_test_access.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

// Drives the chat pane from a synthetic hello and measures it for two room sizes. A Bench feeds
// the hello through the socket service's handler into AppState, then creates a ChatView whose room
// properties are bound to that store, so a call to openRoom is enough to switch the pane. The
// measurements share one store, engine and window, so each has to put the state back: timeOpen
// starts from an empty room, timeAppend recalls what it added. main discards warm-up runs, samples
// opens alternately and appends room by room, then reports the ratios.
Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace json = boost::json;

namespace {

constexpr int kSmall = 10;
constexpr int kLarge = 10000;
// Odd, so the median is a real sample: index 25 / 2 = 12, with twelve values on either side.
constexpr int kRuns = 25;

json::object message(const char* gid, int i, const char* from)
{
    json::object m;
    m["id"] = "m-" + std::string(gid) + "-" + std::to_string(i);
    m["from"] = from;
    m["fromName"] = std::string(from) == "me" ? "Me" : "用户" + std::string(from);
    m["content"] = "第 " + std::to_string(i) + " 条消息：周末一起去爬山吧，天气预报说是晴天。";
    // The long long factor matters: an appended message has i from 1 000 000 up, and 1 000 000 *
    // 60 000 does not fit in 32 bits. It also dates such a message after the newest seeded one (i
    // = 9 999).
    m["time"] = 1765800000000LL + i * 60000LL;
    m["gid"] = gid;
    return m;
}

// Every fourth message is the user's own: i = 0, 4 and 8 in the small room, 2 500 of the 10 000 in
// the large one, so the mix stays roughly the same.
json::array room(const char* gid, int n)
{
    json::array a;
    a.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        a.push_back(message(gid, i, i % 4 == 0 ? "me" : "u1"));
    return a;
}

// Sorts its own copy; v must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Member order matters: models is built on state, and destruction runs backwards, so the window
// and the engine go before the store and models the engine was given.
struct Bench {
    AppState state{std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1"))};
    AppModels models{state};
    QQmlEngine engine;
    QQuickWindow window;
    QQuickItem* pane = nullptr;
    QQuickItem* list = nullptr;
    // Shared by both rooms and never reset, so an append never reuses the id of a message recalled
    // earlier.
    int nextId = 0;

    // Fills the store before any QML exists, so the pane starts on complete data. Returns false if
    // the QML does not load or the pane has no item named messageList.
    bool setUp()
    {
        json::object hello;
        hello["type"] = "hello";
        hello["self"] = json::object{{"id", "me"}, {"username", "Me"}};
        json::array groups;
        // g-empty gets no messages below; it is the neutral room that timeOpen starts from.
        for (const char* g : {"g-small", "g-large", "g-empty"})
            groups.push_back(
                json::object{{"id", g}, {"name", g}, {"owner", "me"}, {"members", json::array{"me", "u1"}}});
        hello["groups"] = std::move(groups);
        json::object msgs;
        msgs["g-small"] = room("g-small", kSmall);
        msgs["g-large"] = room("g-large", kLarge);
        hello["groupMsgs"] = std::move(msgs);
        WsServiceTestAccess::handle(state.ws(), hello);

        HalcyraApp::prepareEngine(engine, &state, &models);
        state.openRoom(QStringLiteral("group"), QStringLiteral("g-empty"), QStringLiteral("g-empty"));
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Halcyra
            ChatView {
                roomType: AppState.currentRoomType
                roomId: AppState.currentRoomId
                roomTitle: AppState.currentRoomTitle
            })",
                          QUrl(QStringLiteral("qrc:/bench_chat/Pane.qml")));
        pane = qobject_cast<QQuickItem*>(component.create());
        if (!pane) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return false;
        }
        window.resize(900, 640);
        // Without a visual parent the pane is not in the window's scene and the grab would not
        // draw it. Nothing anchors it either, so its size is set by hand.
        pane->setParentItem(window.contentItem());
        pane->setSize(QSizeF(900, 640));
        window.show();
        list = pane->findChild<QQuickItem*>(QStringLiteral("messageList"));
        frame();
        settle(300);
        return list != nullptr;
    }

    // Lays out and renders one frame, as the screen would show it.
    void frame()
    {
        // Queued events go first so their effects are in the scene; grabWindow then renders and
        // reads back before returning, which puts the rendering inside the caller's timing.
        QCoreApplication::processEvents();
        window.grabWindow();
    }

    // Spins the event loop for ms milliseconds instead of sleeping, so timers and animations run
    // on. The closing frame renders what they left, so that it is not charged to the next
    // measurement.
    void settle(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        frame();
    }

    void open(const char* gid)
    {
        state.openRoom(QStringLiteral("group"), QString::fromLatin1(gid), QString::fromLatin1(gid));
    }

    double timeOpen(const char* gid)
    {
        // Leaving for the empty room first makes each open a real switch, even when the same room
        // was the last one measured.
        open("g-empty");
        settle(30);
        QElapsedTimer t;
        t.start();
        open(gid);
        frame();
        return double(t.nsecsElapsed()) / 1e6;
    }

    // gid must be the room on show, or the frame would not contain the new message; main opens it
    // beforehand.
    double timeAppend(const char* gid)
    {
        json::object m = message(gid, 1'000'000 + nextId++, "u1");
        m["type"] = "group";
        QElapsedTimer t;
        t.start();
        WsServiceTestAccess::handle(state.ws(), m);
        frame();
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // Back to the same size, and let the follow-the-end scroll finish, untimed.
        json::object recalled{{"type", "recalled"}, {"room", "group"}, {"id", m["id"]}, {"gid", gid}};
        // Without the recall, 26 appends would take the small room from 10 messages to 36, and
        // later samples would time another size.
        WsServiceTestAccess::handle(state.ws(), recalled);
        settle(230);
        return ms;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // The platform is chosen when QGuiApplication is constructed, so this has to come first. A
    // value set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    buildTheme(app);
    Bench b;
    if (!b.setUp())
        return 1;

    // Warm-up: the first open builds the delegate types and caches glyphs.
    b.timeOpen("g-small");
    b.timeOpen("g-large");

    std::vector<double> openSmall, openLarge, appendSmall, appendLarge;
    for (int i = 0; i < kRuns; ++i) {
        // Small and large alternate, so a slow spell on the machine touches both series.
        openSmall.push_back(b.timeOpen("g-small"));
        openLarge.push_back(b.timeOpen("g-large"));
    }
    b.open("g-small");
    b.settle(300);
    // The first append after switching rooms is thrown away as warm-up.
    b.timeAppend("g-small");
    for (int i = 0; i < kRuns; ++i)
        appendSmall.push_back(b.timeAppend("g-small"));
    b.open("g-large");
    b.settle(300);
    b.timeAppend("g-large");
    for (int i = 0; i < kRuns; ++i)
        appendLarge.push_back(b.timeAppend("g-large"));

    const double os = median(openSmall), ol = median(openLarge);
    const double as = median(appendSmall), al = median(appendLarge);
    std::printf("chat pane, offscreen, median of %d runs, each ending with a rendered frame\n", kRuns);
    std::printf("  open room, %5d messages:   %8.3f ms\n", kSmall, os);
    std::printf("  open room, %5d messages:   %8.3f ms\n", kLarge, ol);
    std::printf("  append one, %5d messages:  %8.3f ms\n", kSmall, as);
    std::printf("  append one, %5d messages:  %8.3f ms\n", kLarge, al);
    // Large over small: 2 ms and 5 ms, for instance, would give 2.50, within the open goal.
    const double openRatio = ol / os, appendRatio = al / as;
    std::printf("  ratio open   %d/%d: %.2f (goal <= 3.0) %s\n", kLarge, kSmall, openRatio,
                openRatio <= 3.0 ? "ok" : "OVER GOAL");
    std::printf("  ratio append %d/%d: %.2f (goal <= 1.5) %s\n", kLarge, kSmall, appendRatio,
                appendRatio <= 1.5 ? "ok" : "OVER GOAL");
    const std::string openWhat
        = "chat pane, open a room of " + std::to_string(kLarge) + " / " + std::to_string(kSmall) + " messages (median)";
    const std::string appendWhat = "chat pane, append one to a room of " + std::to_string(kLarge) + " / "
        + std::to_string(kSmall) + " messages (median)";
    bench::verdict("bench_chat", openWhat.c_str(), openRatio, "<=", 3.0);
    bench::verdict("bench_chat", appendWhat.c_str(), appendRatio, "<=", 1.5);
    // The exit code tells only whether the pane could be set up; a missed goal shows in the
    // verdict lines.
    return 0;
}
