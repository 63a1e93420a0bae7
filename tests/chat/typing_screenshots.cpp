// Renders the messages page at 800x600 as a person types in it: a message of several lines, own
// messages confirmed, waiting for the link and refused (with the reason under it), recall notices,
// time labels, drafts in the session list, and the input grown to its six lines. Run by
// scripts/screenshots-typing.sh under Xvfb; not a test.
//
//   typing_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "theme.h"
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

qint64 minutesAgo(int minutes)
{
    return QDateTime::currentMSecsSinceEpoch() - qint64(minutes) * 60 * 1000;
}

json::object message(const char* id, const char* from, const char* name, const std::string& content, qint64 time)
{
    return json::object{{"type", "global"}, {"id", id},           {"from", from},
                        {"fromName", name}, {"content", content}, {"time", time}};
}

bool save(QQuickWindow* window, const QString& path)
{
    QTest::qWait(700);  // the first-frame scroll and layouts settle
    const bool ok = window->grabWindow().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv, QStringLiteral("docs/screens"));
    const QString& out = app.out();
    const QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
    AppModels models(state);
    auto me = std::make_shared<User>();
    me->id = QStringLiteral("me");
    me->username = QStringLiteral("张三");
    state.setUser(me);

    json::array hall;
    hall.push_back(
        message("h1", "u1", "李四", "今天的安排：\n1. 上午整理资料\n2. 下午去图书馆\n3. 晚上一起吃饭", minutesAgo(70)));
    hall.push_back(message("h2", "me", "张三", "收到，下午见", minutesAgo(69)));
    hall.push_back(message("h3", "u2", "Wang Wu", "发错群了", minutesAgo(68)));
    hall.push_back(message("h4", "me", "张三", "这条不要了", minutesAgo(67)));
    hall.push_back(message("h5", "u2", "Wang Wu", "图书馆三楼见", minutesAgo(40)));
    json::object hello{
        {"type", "hello"},
        {"self", json::object{{"id", "me"}, {"username", "张三"}}},
        {"features", json::array{"client-ids", "error-client-id"}},
        {"hallName", "公共大厅"},
        {"globalMsgs", std::move(hall)},
        {"friends",
         json::array{json::object{{"id", "u1"}, {"username", "李四"}},
                     json::object{{"id", "u2"}, {"username", "Wang Wu"}}}},
        {"groups",
         json::array{
             json::object{{"id", "grp1"}, {"name", "读书会"}, {"owner", "me"}, {"members", json::array{"me"}}}}},
        {"dmRooms", json::object{}},
        {"groupMsgs", json::object{}},
    };
    WsServiceTestAccess::handle(state.ws(), hello);
    WsServiceTestAccess::handle(state.ws(), json::object{{"type", "recalled"}, {"room", "global"}, {"id", "h3"}});
    WsServiceTestAccess::handle(state.ws(), json::object{{"type", "recalled"}, {"room", "global"}, {"id", "h4"}});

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
                      QUrl(QStringLiteral("qrc:/typing_screenshots/Window.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    if (!QTest::qWaitForWindowExposed(window))
        return 1;

    // The link is not up (no server here): what is typed now waits; one of them the server
    // refuses by its client id.
    state.openRoom(QStringLiteral("global"), QString(), state.hallName());
    state.sendMessage(QStringLiteral("我先把路线发你们：\n第一站 图书馆\n第二站 老地方"));
    state.sendMessage(QStringLiteral("这条被拒绝了"));
    const QString refused = state.outbox().last()->id;
    WsServiceTestAccess::handle(
        state.ws(),
        json::object{{"type", "error"}, {"error", "操作太频繁，请稍后再试"}, {"clientId", refused.toStdString()}});
    state.sendMessage(QStringLiteral("马上到"));
    // Drafts: one in 李四's room, one being typed here.
    state.setDraft(QStringLiteral("dm"), QStringLiteral("u1"), QStringLiteral("晚上七点老地方？\n别迟到"), 0);
    QQuickItem* input = window->findChild<QQuickItem*>(QStringLiteral("messageInput"));
    if (!input)
        return 1;
    input->setProperty("text", QStringLiteral("还在写的一句\n第二行"));
    input->setProperty("cursorPosition", input->property("length"));
    bool ok = save(window, out + QStringLiteral("/chat-typing-marks.png"));

    // Up at the top: the message of several lines, a confirmed one, the recall notices and the
    // time labels between them.
    QObject* list = window->findChild<QObject*>(QStringLiteral("messageList"));
    if (!list || !QMetaObject::invokeMethod(list, "positionViewAtBeginning"))
        return 1;
    ok &= save(window, out + QStringLiteral("/chat-typing-lines.png"));

    // The input at its tallest: six lines show, the rest scrolls.
    state.openRoom(QStringLiteral("group"), QStringLiteral("grp1"), QStringLiteral("读书会"));
    input->setProperty("text",
                       QStringLiteral("下次读什么？\n1.《三体》\n2.《活着》\n3.《平凡的世界》\n4.《围城》\n5.《边城》\n"
                                      "6.《红楼梦》\n7.《呐喊》"));
    input->setProperty("cursorPosition", input->property("length"));
    ok &= save(window, out + QStringLiteral("/chat-typing-six-lines.png"));
    delete window;
    return ok ? 0 : 1;
}
