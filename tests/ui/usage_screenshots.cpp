// Renders the screens as a person uses them, at the window's smallest size, to PNG files: the
// chat following new messages, the new-messages pill, the announcement bar, the reconnecting
// strip, the toast over a pushed page, the confirmations, the group search, and every page.
// Run by scripts/screenshots-usage.sh under Xvfb; not a test. Server events go through the
// store's real link to a local wss server; the group search is answered by a local HTTPS server.
//
//   usage_screenshots <output dir>

#include "app_models.h"
#include "app_state_test_access.h"
#include "halcyra_app.h"
#include "https_fixture.h"
#include "screenshot_walk.h"
#include "test_ca.h"
#include "theme.h"
#include "wss_fixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

QString message(const QString& id, const QString& from, const QString& name, const QString& content, qint64 time)
{
    return QStringLiteral(R"({"type":"global","id":"%1","from":"%2","fromName":"%3","content":"%4","time":%5})")
        .arg(id, from, name, content)
        .arg(time);
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    const QString& out = app.out();
    TestCa::instance().trustInQt();

    HttpsFixture rest;
    WssFixture link;
    AppState state(std::make_shared<ServerConfig>(rest.baseUrl()));
    AppStateTestAccess::useServers(state, rest.baseUrl(), link.baseUrl());
    state.setToastDuration(std::chrono::seconds(4));
    AppWindow appWindow(state, out);
    QQuickWindow* window = appWindow.window();
    if (!window)
        return 1;
    window->resize(window->minimumSize());
    WindowWalk& walk = appWindow.walk();

    auto user = std::make_shared<User>();
    user->id = QStringLiteral("me");
    user->username = QStringLiteral("小明");
    AppStateTestAccess::signIn(state, QStringLiteral("test-token"), user, true, true);

    const qint64 t0 = 1765850400000;  // a morning, local time varies
    QStringList hall;
    const QStringList lines = {QStringLiteral("大家早上好 ☀️"),
                               QStringLiteral("今天爬山的路线定了吗？"),
                               QStringLiteral("定了，走东线 🏔️"),
                               QStringLiteral("好的，八点山脚集合"),
                               QStringLiteral("我带水和干粮 🍙"),
                               QStringLiteral("天气预报说下午有雨，记得带伞")};
    const QStringList who = {QStringLiteral("f1"), QStringLiteral("f1"), QStringLiteral("f2"),
                             QStringLiteral("f2"), QStringLiteral("me"), QStringLiteral("f1")};
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < lines.size(); ++i) {
            const QString& from = who[i];
            const QString name = from == QLatin1String("me") ? QStringLiteral("小明")
                : from == QLatin1String("f1")                ? QStringLiteral("阿华")
                                                             : QStringLiteral("莉莉");
            hall << message(QStringLiteral("m%1_%2").arg(round).arg(i), from, name, lines[i],
                            t0 + round * 3600000 + i * 40000);
        }
    const QString hello
        = QStringLiteral(R"({"type":"hello","self":{"id":"me","username":"小明","role":"admin"},"isAdmin":true,
        "announcement":"今晚 22:00 服务器维护，届时将暂停服务约半小时，请提前保存正在编辑的内容，给大家带来不便敬请谅解",
        "friends":[{"id":"f1","username":"阿华"},{"id":"f2","username":"莉莉"}],
        "groups":[{"id":"g1","name":"周末爬山","owner":"me","members":["me","f1","f2"],"memberNames":["小明","阿华","莉莉"]}],
        "globalMsgs":[%1],
        "moments":[{"id":"mo1","author":"me","authorName":"小明","text":"周末的山顶 🏔️","time":%2},
                   {"id":"mo2","author":"f1","authorName":"阿华","text":"新买的登山鞋","time":%3}]})")
              .arg(hall.join(QLatin1Char(',')))
              .arg(t0)
              .arg(t0 - 3600000);
    // The home screen connects after its first frame; the server answers with the snapshot.
    int current = 0;
    const auto feed = [&link, &current](const QString& json) { link.push(current, json); };
    const auto linkUp = [&](int index) {
        if (!link.waitForLinks(index + 1, 20000))
            return walk.fail("no link");
        current = index;
        feed(hello);
        feed(QStringLiteral(R"({"type":"presence","online":["me","f1"]})"));
        walk.waitFor([&state] { return state.helloReceived() && state.onlineCount() == 2; });
    };
    linkUp(0);
    state.openRoom(QStringLiteral("global"), QString(), QStringLiteral("公共大厅"));
    walk.save(QStringLiteral("usage-chat-min-size.png"));

    // Scrolled up, three messages arrive: the place stays and the pill counts them.
    if (QQuickItem* list = walk.item(QStringLiteral("messageList"))) {
        list->setProperty("contentY", list->property("contentY").toReal() - 420);
        QTest::qWait(200);
    }
    for (int i = 0; i < 3; ++i)
        feed(message(QStringLiteral("n%1").arg(i), QStringLiteral("f2"), QStringLiteral("莉莉"),
                     QStringLiteral("新消息 %1").arg(i + 1), t0 + 5 * 3600000 + i * 1000));
    walk.save(QStringLiteral("usage-chat-new-messages-pill.png"));
    walk.click(QStringLiteral("unseenPill"));
    walk.click(QStringLiteral("announcementBarArea"));
    walk.save(QStringLiteral("usage-chat-followed-announcement-open.png"));
    walk.click(QStringLiteral("announcementBarArea"));

    // The link drops: one toast, the strip above the page, friends grey.
    link.closeLink(0);
    walk.waitFor([&state] { return !state.helloReceived(); });
    walk.save(QStringLiteral("usage-reconnecting.png"));
    state.setTabIndex(1);
    walk.save(QStringLiteral("usage-reconnecting-contacts.png"));
    linkUp(1);
    walk.save(QStringLiteral("usage-reconnected-contacts.png"));

    // The group search: a joined group says so; a search that finds nothing says so.
    state.setTabIndex(2);
    rest.setReply(200, R"({"groups":[{"id":"g1","name":"周末爬山","ownerName":"小明","memberCount":2},
        {"id":"g9","name":"爬山装备交流","ownerName":"阿华","memberCount":14}]})");
    walk.type(walk.item(QStringLiteral("searchField")), QStringLiteral("爬山"));
    walk.waitFor([&state] { return !state.searching() && state.searchResults().size() == 2; });
    walk.save(QStringLiteral("usage-discover-joined.png"));
    rest.setReply(200, R"({"groups":[]})");
    walk.keys(QStringLiteral("鞋"));
    walk.waitFor([&state] { return !state.searching() && state.searchResults().size() == 0; });
    walk.save(QStringLiteral("usage-discover-no-results.png"));

    // The moments page pushed over the home screen; the toast shows above it.
    walk.click(QStringLiteral("enterMoments"));
    walk.waitFor([&walk] { return walk.has(QStringLiteral("momentsView")); });
    state.showToast(QStringLiteral("发布成功"));
    walk.save(QStringLiteral("usage-toast-over-moments.png"));
    walk.click(QStringLiteral("deleteMoment"));
    walk.waitOpened(walk.popup(QStringLiteral("deleteMomentDialog")));
    walk.save(QStringLiteral("usage-delete-moment-confirm.png"));
    walk.click(
        walk.popup(QStringLiteral("deleteMomentDialog"))->findChild<QQuickItem*>(QStringLiteral("cancelButton")));
    walk.waitClosed(walk.popup(QStringLiteral("deleteMomentDialog")));
    walk.click(QStringLiteral("commentControl"));
    walk.waitOpened(walk.popup(QStringLiteral("commentDialog")));
    walk.save(QStringLiteral("usage-comment-dialog.png"));
    walk.click(walk.popup(QStringLiteral("commentDialog"))->findChild<QQuickItem*>(QStringLiteral("commentCancel")));
    walk.waitClosed(walk.popup(QStringLiteral("commentDialog")));
    walk.click(QStringLiteral("backButton"));
    QTest::qWait(400);

    // The profile: the administrator's tools, the clearing asked first.
    state.setTabIndex(3);
    walk.save(QStringLiteral("usage-profile-min-size.png"));
    walk.click(QStringLiteral("clearHallItem"));
    walk.waitOpened(walk.popup(QStringLiteral("clearHallDialog")));
    walk.save(QStringLiteral("usage-clear-hall-confirm.png"));
    walk.click(walk.popup(QStringLiteral("clearHallDialog"))->findChild<QQuickItem*>(QStringLiteral("confirmButton")));
    walk.waitClosed(walk.popup(QStringLiteral("clearHallDialog")));
    feed(QStringLiteral(R"({"type":"hall-cleared"})"));
    walk.save(QStringLiteral("usage-hall-cleared-toast.png"));

    walk.click(QStringLiteral("twoFAItem"));
    walk.waitFor([&walk] { return walk.has(QStringLiteral("twoFAView")); });
    walk.save(QStringLiteral("usage-two-step-min-size.png"));
    walk.click(QStringLiteral("backButton"));
    QTest::qWait(400);

    // The group settings page, from the group's chat.
    state.setTabIndex(0);
    state.openRoom(QStringLiteral("group"), QStringLiteral("g1"), QStringLiteral("周末爬山"));
    walk.click(QStringLiteral("groupSettingsButton"));
    walk.waitFor([&walk] { return walk.has(QStringLiteral("groupSettingsView")); });
    walk.save(QStringLiteral("usage-group-settings-min-size.png"));
    return walk.ok() ? 0 : 1;
}
