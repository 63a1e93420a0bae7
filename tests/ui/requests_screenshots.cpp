// Renders, at the window's smallest size, what asks for the user's attention and the small ways
// to people: the rail's counts of friend requests and join applications, the requests sent and
// waiting (待验证), the group row's applications, a direct conversation's presence, the card a
// name opens, the password typed twice, the announcement editor, and the login form after a login
// that ended elsewhere. Run by scripts/screenshots-requests.sh under Xvfb; not a test. Server events
// go through the store's real link to a local wss server.
//
//   requests_screenshots <output dir>

#include "app_models.h"
#include "app_state_test_access.h"
#include "halcyra_app.h"
#include "https_fixture.h"
#include "screenshot_walk.h"
#include "test_ca.h"
#include "theme.h"
#include "wss_fixture.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

QString message(const QString& id, const QString& from, const QString& name, const QString& content, qint64 time)
{
    return QStringLiteral(R"({"id":"%1","from":"%2","fromName":"%3","content":"%4","time":%5})")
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
    state.setToastDuration(std::chrono::milliseconds(300));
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

    const qint64 t0 = 1765850400000;
    const QStringList hall{
        message(QStringLiteral("h1"), QStringLiteral("u7"), QStringLiteral("小七"),
                QStringLiteral("有人周末去爬山吗？"), t0),
        message(QStringLiteral("h2"), QStringLiteral("f1"), QStringLiteral("阿华"), QStringLiteral("我去！走东线"),
                t0 + 60000),
        message(QStringLiteral("h3"), QStringLiteral("me"), QStringLiteral("小明"),
                QStringLiteral("算我一个 🏔️"), t0 + 120000),
    };
    const QString hello = QStringLiteral(R"({"type":"hello","features":["apply-respond","auth-close-4401"],
        "self":{"id":"me","username":"小明","role":"admin"},"isAdmin":true,
        "friends":[{"id":"f1","username":"阿华"},{"id":"f2","username":"莉莉"}],
        "groups":[{"id":"g1","name":"周末爬山","owner":"me","members":["me","f1","u7"],"memberNames":["小明","阿华","小七"]}],
        "pendingRequests":[{"id":"r1","fromName":"老王"},{"id":"r2","fromName":"Kitty"}],
        "groupApplyRequests":[{"id":"a1","gid":"g1","groupName":"周末爬山","from":"u8","fromName":"阿八","time":%2,"status":"pending"},
                              {"id":"a2","gid":"g1","groupName":"周末爬山","from":"u9","fromName":"阿九","time":%2,"status":"pending"}],
        "globalMsgs":[%1]})")
                              .arg(hall.join(QLatin1Char(',')))
                              .arg(t0);
    if (!link.waitForLinks(1, 20000)) {
        walk.fail("no link");
        return 1;
    }
    link.push(0, hello);
    link.push(0, QStringLiteral(R"({"type":"presence","online":["me","f1"]})"));
    walk.waitFor([&state] { return state.helloReceived() && state.onlineCount() == 2; });

    // Two requests sent from the contacts page: one taken (待验证), the field empty again.
    state.setTabIndex(1);
    walk.type(walk.item(QStringLiteral("friendNameField")), QStringLiteral("小七"));
    QTest::keyClick(window, Qt::Key_Return);
    walk.waitFor([&link] { return link.texts(0).join(QString()).contains(QStringLiteral("friend-request")); });
    link.push(0, QStringLiteral(R"({"type":"request-sent","ok":true})"));
    walk.waitFor([&state] { return state.sentRequests().size() == 1; });
    walk.save(QStringLiteral("requests-contacts-sent-and-badges.png"));

    // The messages page: the group row counts its applications, the rail adds them to the unread.
    state.openRoom(QStringLiteral("dm"), QStringLiteral("f1"), QStringLiteral("阿华"));
    walk.save(QStringLiteral("requests-group-row-and-dm-online.png"));

    // The hall: a name opens the card.
    state.openRoom(QStringLiteral("global"), QString(), QStringLiteral("公共大厅"));
    QTest::qWait(300);
    if (QQuickItem* bubble = walk.item(QStringLiteral("bubble_h2")))
        walk.click(bubble->findChild<QQuickItem*>(QStringLiteral("senderName")));
    walk.waitOpened(walk.popup(QStringLiteral("userCard")));
    walk.save(QStringLiteral("user-card-friend.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    walk.waitClosed(walk.popup(QStringLiteral("userCard")));
    if (QQuickItem* bubble = walk.item(QStringLiteral("bubble_h1")))
        walk.click(bubble->findChild<QQuickItem*>(QStringLiteral("bubbleAvatar")));
    walk.waitOpened(walk.popup(QStringLiteral("userCard")));
    walk.save(QStringLiteral("user-card-request-waiting.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    walk.waitClosed(walk.popup(QStringLiteral("userCard")));

    // The profile's dialogs: the password typed twice, the announcement on several lines.
    state.setTabIndex(3);
    walk.click(QStringLiteral("changePasswordItem"));
    walk.waitOpened(walk.popup(QStringLiteral("passwordDialog")));
    for (const char* typed : {"old-password", "new-password", "new-pasword"}) {
        walk.keys(QString::fromLatin1(typed));
        QTest::keyClick(window, Qt::Key_Return);
    }
    walk.save(QStringLiteral("profile-password-mismatch.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    walk.waitClosed(walk.popup(QStringLiteral("passwordDialog")));
    walk.click(QStringLiteral("announceItem"));
    walk.waitOpened(walk.popup(QStringLiteral("announceDialog")));
    const QStringList lines{QStringLiteral("今晚 22:00 服务器维护"), QStringLiteral("届时将暂停服务约半小时"),
                            QStringLiteral("请提前保存正在编辑的内容")};
    for (const QString& line : lines) {
        if (line != lines.first())
            QTest::keyClick(window, Qt::Key_Return);
        walk.keys(line);
    }
    walk.save(QStringLiteral("profile-announcement-editor.png"));
    QTest::keyClick(window, Qt::Key_Escape);
    walk.waitClosed(walk.popup(QStringLiteral("announceDialog")));

    // The login ends elsewhere: the login form says so, with the name filled in.
    link.closeLink(0, 4401);
    walk.waitFor([&state] { return !state.loggedIn(); });
    walk.waitFor([&walk] { return walk.has(QStringLiteral("authView")); });
    QTest::qWait(400);
    walk.save(QStringLiteral("login-ended-elsewhere.png"));
    return walk.ok() ? 0 : 1;
}
