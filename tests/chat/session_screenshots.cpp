// Renders the session list at the smallest window (800x600) to PNG files, for a person to look at:
// the rooms by their newest message with its time ("14:05", "昨天", "12/03"), a pinned room first,
// a group's preview naming its sender and unread counts; a row's menu; the quick switcher (Ctrl+K)
// filtering by name. Run by scripts/screenshots-sessions.sh under Xvfb; not a test.
//
//   session_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "ws_service_test_access.h"

#include <QDateTime>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <boost/json.hpp>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace json = boost::json;

namespace {

// Minutes before now, in ms since the epoch.
qint64 ago(qint64 minutes)
{
    return QDateTime::currentMSecsSinceEpoch() - minutes * 60 * 1000;
}

json::object message(const char* id, const char* from, const char* name, const char* content, qint64 time)
{
    return json::object{{"id", id}, {"from", from}, {"fromName", name}, {"content", content}, {"time", time}};
}

json::array dmRoom(std::initializer_list<json::object> messages, const char* peer)
{
    json::array out;
    for (json::object m : messages) {
        m["to"] = std::string(m.at("from").as_string()) == "me" ? peer : "me";
        out.push_back(std::move(m));
    }
    return out;
}

json::array groupRoom(std::initializer_list<json::object> messages, const char* gid)
{
    json::array out;
    for (json::object m : messages) {
        m["gid"] = gid;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv, QStringLiteral("docs/screens"));
    // Pins are kept per account: into a settings folder of this run, not the user's.
    const QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    AppState state;
    AppModels models(state);
    auto me = std::make_shared<User>();
    me->id = QStringLiteral("me");
    me->username = QStringLiteral("张三");
    state.setUser(me);
    const qint64 day = 24 * 60;
    json::object dms;
    dms[AppState::dmRoomKey("me", "u1").toStdString()]
        = dmRoom({message("d1", "u1", "李四", "晚上一起吃饭？", ago(45)),
                  message("d2", "me", "张三", "好啊，七点老地方", ago(40))},
                 "u1");
    dms[AppState::dmRoomKey("me", "u2").toStdString()]
        = dmRoom({message("d3", "u2", "Wang Wu", "资料我明天发你", ago(day + 30))}, "u2");
    dms[AppState::dmRoomKey("me", "u4").toStdString()]
        = dmRoom({message("d4", "u4", "小红", "生日快乐！🎂", ago(5 * day))}, "u4");
    json::object groupMsgs;
    groupMsgs["grp1"] = groupRoom({message("g1", "u2", "Wang Wu", "周六早上八点，地铁站 B 口集合", ago(90))}, "grp1");
    groupMsgs["grp2"] = groupRoom({message("g2", "me", "张三", "下次读《三体》", ago(12 * day))}, "grp2");
    json::object hello{
        {"type", "hello"},
        {"self", json::object{{"id", "me"}, {"username", "张三"}}},
        {"features", json::array{"read-marks"}},
        {"hallName", "公共大厅"},
        {"globalMsgs", json::array{message("h1", "u1", "李四", "今天有人去图书馆吗？", ago(2))}},
        {"friends",
         json::array{json::object{{"id", "u1"}, {"username", "李四"}},
                     json::object{{"id", "u2"}, {"username", "Wang Wu"}},
                     json::object{{"id", "u3"}, {"username", "一个名字特别特别特别长的好友"}},
                     json::object{{"id", "u4"}, {"username", "小红"}}}},
        {"groups",
         json::array{
             json::object{{"id", "grp1"},
                          {"name", "周末爬山小分队"},
                          {"owner", "u2"},
                          {"members", json::array{"u2", "me", "u1"}}},
             json::object{{"id", "grp2"}, {"name", "读书会"}, {"owner", "me"}, {"members", json::array{"me"}}}}},
        {"dmRooms", std::move(dms)},
        {"groupMsgs", std::move(groupMsgs)},
    };
    WsServiceTestAccess::handle(state.ws(), hello);
    WsServiceTestAccess::handle(state.ws(), json::object{{"type", "presence"}, {"online", json::array{"me", "u1"}}});
    // 读书会 is pinned: it leads, though its last message is the oldest.
    state.setPinned(QStringLiteral("group"), QStringLiteral("grp2"), true);
    state.openRoom(QStringLiteral("dm"), QStringLiteral("u1"), QStringLiteral("李四"));
    // Arriving while 李四 is open: the group moves up with two unread.
    json::object g3 = message("g3", "u2", "Wang Wu", "天气预报说周六有雨", ago(3));
    g3["type"] = "group";
    g3["gid"] = "grp1";
    WsServiceTestAccess::handle(state.ws(), g3);
    json::object g4 = message("g4", "u1", "李四", "那改周日？", ago(1));
    g4["type"] = "group";
    g4["gid"] = "grp1";
    WsServiceTestAccess::handle(state.ws(), g4);

    QQmlEngine engine;
    HalcyraApp::prepareEngine(engine, &state, &models);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        import Halcyra
        ApplicationWindow {
            width: 800; height: 600; visible: true; color: Theme.page
            Material.theme: Material.Dark
            Material.accent: Theme.accent
            Material.background: Theme.page
            Material.foreground: Theme.text
            HomeView { anchors.fill: parent }
        })",
                      QUrl(QStringLiteral("qrc:/session_screenshots/Window.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    if (!QTest::qWaitForWindowExposed(window))
        return 1;
    WindowWalk walk(window, app.out());
    walk.save(QStringLiteral("session-list-sorted.png"));

    // A row's menu, from a right click on the group.
    QQuickItem* group = walk.item(QStringLiteral("session_group_grp1"));
    if (group) {
        const QPointF at = group->mapToScene(QPointF(group->width() / 2, group->height() / 2));
        QTest::mouseClick(window, Qt::RightButton, {}, at.toPoint());
    }
    QObject* menu = walk.popup(QStringLiteral("sessionMenu"));
    if (walk.waitOpened(menu)) {
        walk.save(QStringLiteral("session-row-menu.png"), WindowWalk::Pointer::Stays);
        QMetaObject::invokeMethod(menu, "close");
        walk.waitClosed(menu);
    }

    // The quick switcher, "小" typed: names that start with it first.
    window->requestActivate();
    QTest::keyClick(window, Qt::Key_K, Qt::ControlModifier);
    QObject* switcher = walk.popup(QStringLiteral("quickSwitcher"));
    if (walk.waitOpened(switcher)) {
        walk.keys(QStringLiteral("小"));
        walk.save(QStringLiteral("quick-switcher.png"));
    }
    const bool ok = walk.ok();
    delete window;
    return ok ? 0 : 1;
}
