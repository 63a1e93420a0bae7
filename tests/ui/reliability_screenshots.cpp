// The whole app against the companion server, for a person to look at what the reliability
// work changed: colour emoji beside Chinese text, the announcement tooltip shown by hovering
// after clicks, messages typed while the link is down marked waiting ("等待发送"), the same
// messages delivered once it is back, a stranger's direct message in the session list, and a
// message the server refused (red mark, its reason under it) beside one on its way (clock), then
// sent once asked. Run by scripts/screenshots-reliability.sh under Xvfb; not a test.
//
//   reliability_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "server_process.h"
#include "tcp_proxy.h"
#include "theme.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <functional>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

using namespace std::chrono_literals;

namespace {

WindowWalk* g_walk = nullptr;

QPoint centreOf(QQuickItem* it)
{
    return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
}

// Types a text into the chat pane and presses the send button, as a user does.
bool type(const QString& text)
{
    QQuickItem* input = g_walk->item(QStringLiteral("messageInput"));
    QQuickItem* send = g_walk->item(QStringLiteral("sendButton"));
    if (!input || !send)
        return false;
    input->setProperty("text", text);
    g_walk->click(send);
    QTest::qWait(700);  // each on the wire before the next is typed, as a person types
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv, QStringLiteral("docs/screens"));
    ServerProcess server;
    if (!startCompanion(server))
        return 1;
    TcpProxy relay(server.port());  // carol's link runs through it, so it can be cut
    WsTiming quick;
    quick.reconnectStep = 500ms;
    quick.reconnectMin = 500ms;
    quick.reconnectMax = 1000ms;
    AppState carol(std::make_shared<ServerConfig>(relay.baseUrl()), quick);
    AppWindow appWindow(carol, app.out());
    QQuickWindow* window = appWindow.window();
    if (!window)
        return 1;
    window->resize(1100, 720);
    WindowWalk& walk = appWindow.walk();
    g_walk = &walk;
    const auto waitFor
        = [](const std::function<bool()>& done, int ms = 15000) { return WindowWalk::waitFor(done, ms); };

    // dave is an administrator (made with the server's own tool) and talks without a window.
    if (server.admin({"create-user", "dave", "admin"}, "secret-pw-1\n") != 0)
        return 1;
    // dave's clock runs a second ahead at every reading, so his sends never meet the throttle.
    auto ahead = std::make_shared<qint64>(0);
    AppState dave(std::make_shared<ServerConfig>(server.baseUrl()), quick,
                  [ahead] { return QDateTime::currentMSecsSinceEpoch() * 1000 + (*ahead += 1'000'000); });
    if (QCoro::waitFor(carol.registerUser("carol", "secret-pw-1", "secret-pw-1"))
        || QCoro::waitFor(dave.login("dave", "secret-pw-1")))
        return 1;
    dave.connectIfNeeded();  // carol's home screen connects her link itself
    if (!waitFor([&] { return carol.helloReceived() && dave.helloReceived(); }))
        return 1;
    dave.announce(QStringLiteral("今晚 22:00 服务器维护，请提前保存 🛠️"));
    dave.openRoom("global", "", dave.hallName());
    const QStringList said{
        QStringLiteral("☀️ 今天天气不错，下午去爬山 ⛰️"),
        QStringLiteral("带上这些：1️⃣ 水 2️⃣ 伞 3️⃣ 零食 ⚠️ 别迟到"),
        QStringLiteral(
            "❤️‍🔥 🏳️‍🌈 👨‍👩‍👧 ✌️ ☺️ 中文和 emoji 各用各的字体")};
    for (const QString& text : said)
        dave.sendMessage(text);
    carol.openRoom("global", "", carol.hallName());
    if (!waitFor([&] { return carol.globalMessages().size() == said.size() && !carol.toastVisible(); }))
        return 1;
    walk.save(QStringLiteral("emoji-colour.png"), WindowWalk::Pointer::Stays);

    // The megaphone: two clicks (pin, unpin), away, then hovering shows the announcement again.
    QQuickItem* megaphone = walk.item(QStringLiteral("announcementIcon"));
    if (!megaphone)
        return 1;
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(megaphone));
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(megaphone));
    QTest::mouseMove(window, QPoint(400, 400));
    QTest::qWait(400);
    QTest::mouseMove(window, centreOf(megaphone));
    QObject* tip = megaphone->findChild<QObject*>(QStringLiteral("announcementTip"));
    if (!tip || !waitFor([&] { return tip->property("visible").toBool(); }, 3000))
        return 1;
    walk.save(QStringLiteral("announcement-tooltip.png"), WindowWalk::Pointer::Stays);
    QTest::mouseMove(window, QPoint(400, 400));

    // The link drops: what carol types now stays, marked, with the reconnecting notice.
    relay.setRefusing(true);
    relay.dropAll();
    if (!waitFor([&] { return !carol.helloReceived(); }))
        return 1;
    if (!type(QStringLiteral("我这边断网了，这两句先写着")) || !type(QStringLiteral("连上以后应该会自动发出去 📶")))
        return 1;
    QQuickItem* mark = walk.item(QStringLiteral("unsentMark"));
    if (!mark || !mark->isVisible())
        return 1;
    QTest::mouseMove(window, centreOf(mark));
    QTest::qWait(800);
    walk.save(QStringLiteral("unsent-marked.png"), WindowWalk::Pointer::Stays);
    QTest::mouseMove(window, QPoint(400, 400));

    // Back: both arrive at dave exactly once, in order, and carol's copies are the server's.
    relay.setRefusing(false);
    if (!waitFor([&] { return carol.helloReceived() && dave.globalMessages().size() == said.size() + 2; }))
        return 1;
    if (!waitFor([&] { return carol.outbox().isEmpty() && !carol.toastVisible(); }))
        return 1;
    walk.save(QStringLiteral("unsent-delivered.png"), WindowWalk::Pointer::Stays);

    // dave is no friend of carol's: his direct message lists him, marked 陌生人.
    dave.openRoom("dm", carol.myId(), QStringLiteral("carol"));
    dave.sendMessage(QStringLiteral("你好，我在大厅看到你的消息 👋"));
    if (!waitFor([&] { return carol.isStranger(dave.myId()) && !carol.toastVisible(); }))
        return 1;
    walk.save(QStringLiteral("stranger-row.png"), WindowWalk::Pointer::Stays);

    // A group carol has just been removed from, its pane still open (the race the server settles):
    // what she types is refused and marked; the next is on its way while the relay holds it.
    if (server.admin({"create-group", "周末徒步", "dave", "carol"}) != 0)
        return 1;
    if (!waitFor([&] { return carol.groups().size() == 1 && dave.groups().size() == 1; }))
        return 1;
    const QString gid = carol.groups().at(0)->id;
    carol.openRoom("group", gid, QStringLiteral("周末徒步"));
    dave.groupRemoveMember(gid, carol.myId());
    if (!waitFor([&] { return carol.groups().isEmpty() && !carol.hasCurrentRoom(); }))
        return 1;
    carol.openRoom("group", gid, QStringLiteral("周末徒步"));
    if (!type(QStringLiteral("周六几点集合？")))
        return 1;
    QQuickItem* failed = nullptr;
    if (!waitFor([&] { return (failed = walk.item(QStringLiteral("failedMark"))) && failed->isVisible(); }))
        return 1;
    const QString failedId = carol.outbox().value(0) ? carol.outbox().at(0)->id : QString();
    relay.holdToServer(true);
    if (!type(QStringLiteral("我先把路线发你们")))
        return 1;
    QTest::mouseMove(window, centreOf(failed));
    QTest::qWait(800);
    walk.save(QStringLiteral("delivery-failed-and-sending.png"), WindowWalk::Pointer::Stays);
    QTest::mouseMove(window, QPoint(400, 400));

    // A member again: the held text arrives now, and 重新发送 sends the refused one once.
    dave.groupAddMembers(gid, {carol.myId()});
    if (!waitFor([&] { return carol.groups().size() == 1; }))
        return 1;
    relay.holdToServer(false);
    if (!waitFor([&] { return carol.outbox().size() == 1; }))
        return 1;
    carol.retryMessage(failedId);
    if (!waitFor([&] { return carol.outbox().isEmpty() && !carol.toastVisible(); }))
        return 1;
    walk.save(QStringLiteral("delivery-sent.png"), WindowWalk::Pointer::Stays);

    dave.ws().disconnect();
    carol.ws().disconnect();
    return walk.ok() ? 0 : 1;
}
