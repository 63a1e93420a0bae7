// Renders the messages page (hall, a direct conversation, a group) to PNG files, for a person
// to look at. Run by scripts/screenshots-chat.sh under Xvfb; not a test.
//
//   chat_screenshots <output dir>
//
// Pictures (avatars, message images) come from a tiny local HTTP server that draws them.

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "theme.h"
#include "ws_service_test_access.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <boost/json.hpp>
#include <cstdio>

// Builds the application state without a real chat server, shows the real page in a window and
// saves a picture after each change of room. The messages are made as JSON objects and handed to
// the state's WebSocket service as if they had arrived from the network, so they take the normal
// path into the models and the page. Images are the exception and are fetched over HTTP from a
// small server in the same process. Everything runs on one thread, so loading and drawing proceed
// only while the event loop turns, chiefly during the wait before each picture.
Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace json = boost::json;

namespace {

// Answers every GET with a PNG drawn from the path: a gradient with a circle.
class PictureServer : public QTcpServer {
public:
    PictureServer()
    {
        // Port 0 lets the system choose a free port, so runs side by side do not clash. The chosen
        // one is read back with serverPort for the state's configuration.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so all of them are taken at
            // once.
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    const QByteArray req = s->readAll();
                    // The second word of the request line: "GET /uploads/sky.png HTTP/1.1" gives
                    // "/uploads/sky.png".
                    const QByteArray path = req.split(' ').value(1);
                    // The same path always gives the same colours, so an avatar looks alike
                    // wherever it appears. A hash of 1000 gives the hues 1000 % 360 = 280 and 1000
                    // / 7 = 142.
                    const uint h = qHash(path);
                    QImage img(320, 320, QImage::Format_ARGB32);
                    QPainter p(&img);
                    QLinearGradient g(0, 0, 320, 320);
                    g.setColorAt(0, QColor::fromHsv(int(h % 360), 140, 230));
                    g.setColorAt(1, QColor::fromHsv(int((h / 7) % 360), 200, 120));
                    p.fillRect(img.rect(), g);
                    p.setBrush(QColor(255, 255, 255, 90));
                    p.setPen(Qt::NoPen);
                    p.drawEllipse(QPoint(200, 120), 60, 60);
                    // Ends the painting before the image is encoded below.
                    p.end();
                    QByteArray png;
                    QBuffer buf(&png);
                    buf.open(QIODevice::WriteOnly);
                    img.save(&buf, "PNG");
                    // The picture is encoded into memory first because its length has to be known
                    // before the header goes out.
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
                             + QByteArray::number(png.size()) + "\r\nConnection: close\r\n\r\n" + png);
                    // Closes only after the pending bytes have been written, so the answer is not
                    // cut off.
                    s->disconnectFromHost();
                });
            }
        });
    }
};

// Today at the given local time, so the clock times in the pictures are the same whenever and in
// whichever time zone the program runs.
qint64 at(int hour, int minute)
{
    return QDateTime(QDate::currentDate(), QTime(hour, minute)).toMSecsSinceEpoch();
}

// Holds just the fields shared by every kind of message. Callers add the others, such as images, a
// role or the receiver, to the returned object.
json::object message(const char* id, const char* from, const char* name, const std::string& content, qint64 time)
{
    return json::object{{"id", id}, {"from", from}, {"fromName", name}, {"content", content}, {"time", time}};
}

// Waits first, with the event loop running, so that the last change has been drawn. A failed save
// is printed and returned but does not stop the pictures that follow.
bool save(QQuickWindow* window, const QString& path)
{
    QTest::qWait(700);  // pictures, the first-frame scroll and layouts settle
    const bool ok = window->grabWindow().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    const QString& out = app.out();
    // Muting a room is saved per account: into a settings folder of this run, not the user's.
    const QTemporaryDir settings;
    // Has to come before the state is created, because the path applies only to settings objects
    // made after the call.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

    PictureServer pictures;
    // The server above must already be listening here, since its port becomes part of the base
    // address under which the relative image paths are looked up.
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("http://127.0.0.1:%1").arg(pictures.serverPort())));
    AppModels models(state);
    auto me = std::make_shared<User>();
    // The messages below use the same id as their sender, which is what makes them this user's
    // own.
    me->id = QStringLiteral("me");
    me->username = QStringLiteral("张三");
    state.setUser(me);

    json::array hall;
    hall.push_back(message("h1", "u1", "李四", "早上好！今天有人去图书馆吗？", at(8, 5)));
    hall.push_back(message("h2", "me", "张三", "我下午去，三楼靠窗的位置还空着吗", at(8, 7)));
    json::object bot
        = message("h3", "bot", "天气助手", "今日晴，最高 21°C，适合户外活动 ☀️", at(8, 30));
    bot["fromRole"] = "bot";
    hall.push_back(bot);
    // Markup in the text must appear literally in the picture, tags included.
    hall.push_back(message("h4", "u2", "Wang Wu", "<b>不是粗体</b> — plain text only", at(9, 12)));
    // A message with pictures and no text, to show how the bubble looks without a text line.
    json::object pic = message("h5", "u1", "李四", "", at(9, 40));
    pic["images"] = json::array{"/uploads/sky.png", "/uploads/lake.png"};
    pic["fromAvatar"] = "/avatars/lisi.png";
    hall.push_back(pic);
    hall.push_back(message("h6", "me", "张三",
                           "好漂亮！这是在哪里拍的？周末我们也去吧，顺便带上相机和三脚架，拍一组日落延时。",
                           at(9, 42)));

    json::object dms;
    json::array dm;
    dm.push_back(json::object{{"id", "d1"},
                              {"from", "u1"},
                              {"fromName", "李四"},
                              {"fromAvatar", "/avatars/lisi.png"},
                              {"content", "晚上一起吃饭？"},
                              {"time", at(17, 30)},
                              {"to", "me"}});
    dm.push_back(json::object{{"id", "d2"},
                              {"from", "me"},
                              {"fromName", "张三"},
                              {"content", "好啊，七点老地方 👍"},
                              {"time", at(17, 32)},
                              {"to", "u1"}});
    // The key comes from the same function the state uses, so the conversation is filed where
    // openRoom will look for it.
    dms[AppState::dmRoomKey("me", "u1").toStdString()] = std::move(dm);

    json::object groupMsgs;
    json::array gm;
    gm.push_back(json::object{{"id", "g1m1"},
                              {"from", "u2"},
                              {"fromName", "Wang Wu"},
                              {"content", "周六早上八点，地铁站 B 口集合"},
                              {"time", at(20, 1)},
                              {"gid", "grp1"}});
    gm.push_back(json::object{{"id", "g1m2"},
                              {"from", "me"},
                              {"fromName", "张三"},
                              {"content", "收到"},
                              {"time", at(20, 3)},
                              {"gid", "grp1"}});
    json::object gpic{{"id", "g1m3"},        {"from", "u1"},
                      {"fromName", "李四"},  {"fromAvatar", "/avatars/lisi.png"},
                      {"content", "路线图"}, {"images", json::array{"/uploads/route.png"}},
                      {"time", at(20, 10)},  {"gid", "grp1"}};
    gm.push_back(gpic);
    groupMsgs["grp1"] = std::move(gm);

    // The first message of a session, which fills the hall, friends, groups and histories in one
    // go. It also carries cases that strain the layout, such as a very long friend name and a
    // group with no messages.
    json::object hello{
        {"type", "hello"},
        {"self", json::object{{"id", "me"}, {"username", "张三"}}},
        {"hallName", "公共大厅"},
        {"announcement", "本周六晚 22:00 服务器维护，约 30 分钟"},
        {"globalMsgs", std::move(hall)},
        {"friends",
         json::array{json::object{{"id", "u1"}, {"username", "李四"}, {"avatar", "/avatars/lisi.png"}},
                     json::object{{"id", "u2"}, {"username", "Wang Wu"}},
                     json::object{{"id", "u3"}, {"username", "一个名字特别特别特别长的好友"}}}},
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
    // Sent after the friends are known. One of them, u3, is left out, so the list shows someone
    // who is not online too.
    WsServiceTestAccess::handle(state.ws(),
                                json::object{{"type", "presence"}, {"online", json::array{"me", "u1", "u2"}}});

    // Declared after the state and the models, so it is destroyed before the objects its QML uses.
    QQmlEngine engine;
    // Must happen before any QML is loaded, as the page below expects the state and the models to
    // be in place.
    HalcyraApp::prepareEngine(engine, &state, &models);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        import Halcyra
        ApplicationWindow {
            width: 1100; height: 720; visible: true; color: Theme.page
            Material.theme: Material.Dark
            Material.accent: Theme.accent
            Material.background: Theme.page
            Material.foreground: Theme.text
            HomeView { anchors.fill: parent }
        })",
                      QUrl(QStringLiteral("qrc:/chat_screenshots/Window.qml")));
    // The result is null when the QML has an error, and the message printed then comes from the
    // component. The window belongs to this function and is deleted at the end.
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    // A window that is not yet on screen has nothing to grab, so no picture is tried without this.
    if (!QTest::qWaitForWindowExposed(window))
        return 1;

    // Taken before any room is open, to show the page's starting view. From here on the results
    // are combined, so one failure is remembered while the rest are still made.
    bool ok = save(window, out + QStringLiteral("/chat-none.png"));
    state.openRoom(QStringLiteral("global"), QString(), state.hallName());
    ok &= save(window, out + QStringLiteral("/chat-hall.png"));
    state.openRoom(QStringLiteral("dm"), QStringLiteral("u1"), QStringLiteral("李四"));
    ok &= save(window, out + QStringLiteral("/chat-dm.png"));
    state.openRoom(QStringLiteral("group"), QStringLiteral("grp1"), QStringLiteral("周末爬山小分队"));
    ok &= save(window, out + QStringLiteral("/chat-group.png"));
    // An empty group, with text typed and waiting.
    state.openRoom(QStringLiteral("group"), QStringLiteral("grp2"), QStringLiteral("读书会"));
    // Found by its object name in the QML. If there is no such item the step is skipped, and the
    // picture comes out without the typed text.
    if (auto* input = window->findChild<QQuickItem*>(QStringLiteral("messageInput")))
        input->setProperty("text", QStringLiteral("下次读《三体》？"));
    ok &= save(window, out + QStringLiteral("/chat-group-empty.png"));

    // Unread counts: direct and group messages arrive while another room is open; the group is muted.
    if (auto* input = window->findChild<QQuickItem*>(QStringLiteral("messageInput")))
        input->setProperty("text", QString());
    // Muted before the messages arrive, so that the picture shows how a muted room counts them.
    state.setMuted(QStringLiteral("group"), QStringLiteral("grp1"), true);
    // The last two arguments name the field that decides the room: "to" with the user's id for a
    // direct message, "gid" with the group's id for a group.
    const auto arrive = [&state](const char* type, const char* id, const char* from, const char* name, const char* text,
                                 const char* key, const char* value) {
        json::object m = message(id, from, name, text, at(21, 0));
        m["type"] = type;
        m[key] = value;
        WsServiceTestAccess::handle(state.ws(), m);
    };
    // The open room is still the empty group, so none of these is seen on arrival. That leaves
    // three unread from u2, one from u1 and two in the muted group.
    arrive("dm", "u2d1", "u2", "Wang Wu", "明天的资料发你了", "to", "me");
    arrive("dm", "u2d2", "u2", "Wang Wu", "记得看第三章", "to", "me");
    arrive("dm", "u2d3", "u2", "Wang Wu", "有问题随时问我", "to", "me");
    arrive("dm", "u1d3", "u1", "李四", "到了吗？", "to", "me");
    arrive("group", "g1m4", "u2", "Wang Wu", "天气预报说周六有雨", "gid", "grp1");
    arrive("group", "g1m5", "u1", "李四", "那改周日？", "gid", "grp1");
    ok &= save(window, out + QStringLiteral("/unread-badges.png"));
    // Deleted by hand before the engine goes out of scope, since the items inside depend on it.
    delete window;
    // Zero only when all six pictures were written, so the calling script can tell when one is
    // missing.
    return ok ? 0 : 1;
}
