// Renders the contacts, discover and moments pages to PNG files, for a person to look at: the app's
// window for one user against the companion server, with two more users (and the administrator
// command line) making the world around her. Input goes through the window as clicks and typing.
// Run by scripts/screenshots-social.sh under Xvfb; not a test.
//
//   social_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "list_models.h"
#include "screenshot_walk.h"
#include "server_process.h"
#include "theme.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <functional>
#include <memory>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

using namespace std::chrono_literals;

namespace {

WindowWalk* g_walk = nullptr;

bool waitFor(const std::function<bool()>& done, int ms = 8000)
{
    return WindowWalk::waitFor(done, ms);
}

bool save(const QString& name)
{
    g_walk->save(name, WindowWalk::Pointer::Stays);
    return g_walk->ok();
}

QQuickItem* item(const QString& name, QQuickItem* under = nullptr)
{
    return g_walk->item(name, under);
}

// Waits for a shown item of that name and clicks its middle, as a user would.
bool click(const QString& name, QQuickItem* under = nullptr)
{
    QQuickItem* it = nullptr;
    if (!waitFor([&] { return (it = item(name, under)) && it->isVisible() && it->width() > 0; })) {
        std::printf("no item %s to click\n", qPrintable(name));
        return false;
    }
    g_walk->click(it);
    return true;
}

// Waits until the window's page stack has finished moving a page in or out.
bool settled()
{
    QObject* stack = g_walk->window()->property("stack").value<QObject*>();
    return waitFor([stack] { return stack && !stack->property("busy").toBool(); }) && (QTest::qWait(100), true);
}

// Reports a step that did not come about; the run goes on, so every picture is still made.
bool need(bool done, const char* what)
{
    if (!done)
        std::printf("NOT DONE: %s\n", what);
    return done;
}

bool typeInto(const QString& name, const QString& text)
{
    if (!click(name))
        return false;
    g_walk->keys(text);
    QTest::qWait(30);
    return true;
}

QByteArray picture(int seed)
{
    QImage img(480, 360, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 480, 360);
    g.setColorAt(0, QColor::fromHsv((seed * 67) % 360, 150, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 67 + 120) % 360, 200, 110));
    p.fillRect(img.rect(), g);
    p.setBrush(QColor(255, 255, 255, 110));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(330, 120), 70, 70);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawPolygon(QPolygon({QPoint(0, 360), QPoint(170, 170), QPoint(320, 360)}));
    p.end();
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return png;
}

// Another user, without a window.
struct Peer {
    std::unique_ptr<AppState> state;
    explicit Peer(const QString& baseUrl)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
    }
    bool join(const QString& name)
    {
        const auto failure
            = QCoro::waitFor(state->registerUser(name, QStringLiteral("secret-pw-1"), QStringLiteral("secret-pw-1")));
        if (failure) {
            std::printf("register %s: %s\n", qPrintable(name), qPrintable(*failure));
            return false;
        }
        state->connectIfNeeded();
        return waitFor([this] { return state->helloReceived(); });
    }
    void post(const QString& text, QList<QByteArray> images = {})
    {
        QCoro::waitFor(state->api().postMoment(*state->token(), text, std::move(images)));
    }
};

// A role of the feed model's row, or nothing while the row is not there.
QVariant feedRole(const AppModels& models, int row, int role)
{
    const MomentsModel* m = models.moments();
    return row < m->rowCount() ? m->data(m->index(row), role) : QVariant();
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    ServerProcess server;
    if (!startCompanion(server))
        return 1;

    // Alice, in the app's own window.
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    AppWindow appWindow(state, app.out());
    if (!appWindow.window())
        return 1;
    appWindow.window()->resize(1200, 760);
    const AppModels& models = appWindow.models();
    WindowWalk& walk = appWindow.walk();
    g_walk = &walk;
    const auto reg = QCoro::waitFor(
        state.registerUser(QStringLiteral("alice"), QStringLiteral("secret-pw-1"), QStringLiteral("secret-pw-1")));
    if (reg || !waitFor([&] { return state.helloReceived(); }))
        return 1;

    bool ok = true;
    // Empty pages, as a new user sees them.
    ok &= click(QStringLiteral("navItem1"));
    ok &= save(QStringLiteral("contacts-empty.png"));
    ok &= click(QStringLiteral("navItem2"));
    ok &= save(QStringLiteral("discover-empty.png"));
    ok &= click(QStringLiteral("enterMoments")) && settled();
    ok &= save(QStringLiteral("moments-empty.png"));
    ok &= click(QStringLiteral("backButton")) && settled();

    // The world around her: three more users who ask to be her friends, groups, moments.
    Peer bob(server.baseUrl()), carol(server.baseUrl()), dave(server.baseUrl());
    ok &= bob.join(QStringLiteral("bob")) && carol.join(QStringLiteral("carol")) && dave.join(QStringLiteral("dave"));
    bob.state->sendFriendRequest(QStringLiteral("alice"));
    carol.state->sendFriendRequest(QStringLiteral("alice"));
    dave.state->sendFriendRequest(QStringLiteral("alice"));
    ok &= need(waitFor([&] { return state.friendRequests().size() == 3; }), "three friend requests");
    ok &= click(QStringLiteral("navItem1"));
    const auto requestOf = [&](const QString& name) {
        for (const auto& r : state.friendRequests())
            if (r->fromName == name)
                return r->id;
        return QString();
    };
    ok &= click(QStringLiteral("acceptButton"), item(QStringLiteral("request_") + requestOf(QStringLiteral("bob"))));
    ok &= click(QStringLiteral("acceptButton"), item(QStringLiteral("request_") + requestOf(QStringLiteral("carol"))));
    ok &= need(waitFor([&] { return state.friends().size() == 2; }), "two friends");
    carol.state->ws().disconnect();  // carol goes offline
    ok &= need(waitFor([&] { return state.onlineCount() == 3; }), "carol offline");
    ok &= typeInto(QStringLiteral("friendNameField"), QStringLiteral("erin"));
    ok &= save(QStringLiteral("contacts-filled.png"));

    QByteArray made;
    server.admin({"create-group", "周末爬山", "alice", "bob", "carol"}, {}, &made);
    server.admin({"create-group", "读书会", "bob", "carol", "dave"}, {}, &made);
    server.admin({"create-group", "爬山装备交流", "dave", "bob"}, {}, &made);
    ok &= need(waitFor([&] { return state.groups().size() == 1; }), "one group");
    ok &= click(QStringLiteral("navItem2"));
    ok &= typeInto(QStringLiteral("searchField"), QStringLiteral("爬山"));
    ok &= need(waitFor([&] { return !state.searching() && state.searchResults().size() == 2; }), "two results");
    ok &= save(QStringLiteral("discover-filled.png"));

    // Moments: pictures from bob, text from dave, one from alice through the composer.
    bob.post(QStringLiteral("周六的山顶，云海比想象中还要好看 ⛰️"),
             {picture(1), picture(2), picture(3)});
    QTest::qWait(1100);
    dave.post(QStringLiteral("新买的登山杖到了，下周谁一起去试试？"));
    QTest::qWait(1100);
    ok &= click(QStringLiteral("enterMoments")) && settled();
    ok &= typeInto(QStringLiteral("composer"), QStringLiteral("第一次用朋友圈，大家好 👋"));
    ok &= click(QStringLiteral("postButton"));
    ok &= need(waitFor([&] { return models.moments()->rowCount() == 3; }), "alice's post in the feed");
    const QString own = feedRole(models, 0, MomentsModel::MomentIdRole).toString();
    bob.state->momentLike(own);
    bob.state->momentComment(own, QStringLiteral("欢迎欢迎！"));
    dave.state->momentComment(own, QStringLiteral("<b>不是粗体</b> & 也不是链接"));
    ok &= waitFor([&] { return feedRole(models, 0, MomentsModel::CommentCountRole).toInt() == 2; });
    const QString bobs = feedRole(models, 2, MomentsModel::MomentIdRole).toString();
    state.momentLike(bobs);
    ok &= waitFor([&] { return feedRole(models, 2, MomentsModel::LikedByMeRole).toBool(); });
    ok &= save(QStringLiteral("moments.png"));
    QMetaObject::invokeMethod(item(QStringLiteral("momentFeed")), "positionViewAtIndex", Q_ARG(int, 2),
                              Q_ARG(int, 2 /* End */));
    ok &= click(QStringLiteral("commentControl"), item(QStringLiteral("moment_") + bobs));
    ok &= need(waitFor([] {
                   QQuickItem* page = item(QStringLiteral("momentsView"));
                   QObject* dialog = page ? page->property("commentDialog").value<QObject*>() : nullptr;
                   return dialog && dialog->property("opened").toBool();
               }),
               "comment dialog open");
    g_walk->keys(QStringLiteral("好美"));
    ok &= save(QStringLiteral("moments-comment.png"));
    ok &= click(QStringLiteral("commentCancel"));

    // The reader's place: half way down a longer feed, another user's like moves nothing.
    for (int i = 0; i < 12; ++i)
        dave.post(QStringLiteral("第 %1 条：路上随手拍").arg(i + 1));
    ok &= waitFor([&] { return models.moments()->rowCount() == 15; });
    auto* feed = item(QStringLiteral("momentFeed"));
    if (!feed)
        return 1;
    QMetaObject::invokeMethod(feed, "positionViewAtIndex", Q_ARG(int, 8), Q_ARG(int, 1 /* Beginning */));
    QTest::qWait(300);
    const qreal before = feed->property("contentY").toReal();
    const QString target = feedRole(models, 9, MomentsModel::MomentIdRole).toString();
    bob.state->momentLike(target);
    ok &= waitFor([&] { return feedRole(models, 9, MomentsModel::LikeCountRole).toInt() == 1; });
    QTest::qWait(300);
    const qreal after = feed->property("contentY").toReal();
    std::printf("feed scrolled to %.0f; after another user's like: %.0f (%s)\n", before, after,
                qFuzzyCompare(before + 1, after + 1) ? "the view did not move" : "THE VIEW MOVED");
    ok &= qFuzzyCompare(before + 1, after + 1);
    ok &= save(QStringLiteral("moments-scrolled.png"));

    bob.state->ws().disconnect();
    dave.state->ws().disconnect();
    state.ws().disconnect();
    return ok ? 0 : 1;
}
