// Walks through group settings as users would, in the real window against the companion server,
// and saves PNG files: the page as the owner, the add-members sheet with a friend picked, a removal
// confirmation, and the page as a member with its leave confirmation. Three more users run in the
// background as plain stores. Run by scripts/screenshots-groups.sh under Xvfb; not a test.
//
//   group_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "server_process.h"
#include "theme.h"

#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

using namespace std::chrono_literals;

namespace {

std::unique_ptr<AppState> backgroundUser(const QString& baseUrl, const QString& name)
{
    WsTiming timing;
    timing.authDelay = 20ms;
    auto state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
    if (QCoro::waitFor(state->registerUser(name, name + "-pw-1", name + "-pw-1")))
        std::printf("could not register %s\n", qPrintable(name));
    state->connectIfNeeded();
    return state;
}

// `from` asks `to` (the user of the window) for friendship and `to` accepts.
bool befriend(AppState& from, AppState& to, const QString& toName)
{
    const int before = int(to.friends().size());
    from.sendFriendRequest(toName);
    if (!WindowWalk::waitFor([&to] { return !to.friendRequests().isEmpty(); }))
        return false;
    to.respondRequest(to.friendRequests().at(0)->id, QStringLiteral("accept"));
    return WindowWalk::waitFor([&to, before] { return int(to.friends().size()) > before; });
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    ServerProcess server;
    if (!startCompanion(server))
        return 1;
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    AppWindow appWindow(state, app.out());
    if (!appWindow.window())
        return 1;
    WindowWalk& walk = appWindow.walk();
    QQuickItem* stack = walk.item(QStringLiteral("appStack"));

    // The owner in the window; three friends elsewhere.
    if (QCoro::waitFor(state.registerUser("olivia", "olivia-pw-1", "olivia-pw-1")))
        walk.fail("registration");
    if (!walk.waitFor([&state] { return state.helloReceived(); }, 15000))
        walk.fail("link");
    auto bert = backgroundUser(server.baseUrl(), "bert");
    auto cleo = backgroundUser(server.baseUrl(), "cleo");
    auto dora = backgroundUser(server.baseUrl(), "dora");
    walk.waitFor([&] { return bert->helloReceived() && cleo->helloReceived() && dora->helloReceived(); });
    for (auto* friendState : {bert.get(), cleo.get(), dora.get()})
        if (!befriend(*friendState, state, "olivia"))
            walk.fail("friend request");

    // The group comes from the administrator command.
    if (server.admin({"create-group", "周末徒步", "olivia", "bert"}) != 0)
        walk.fail("create-group");
    if (!walk.waitFor([&state] { return state.groups().size() == 1; }))
        walk.fail("group-created");
    const QString gid = state.groups().at(0)->id;
    QTest::qWait(2200);  // the group's toast goes

    // From the group's chat: the settings page as the owner.
    walk.click(QStringLiteral("navItem0"));
    walk.click(QStringLiteral("session_group_") + gid);
    walk.waitFor([&walk] { return walk.has(QStringLiteral("groupSettingsButton")); });
    bert->openRoom(QStringLiteral("group"), gid, QStringLiteral("周末徒步"));
    bert->sendMessage(QStringLiteral("周六早上八点集合？"));
    QTest::qWait(300);
    walk.click(QStringLiteral("groupSettingsButton"));
    walk.waitFor([stack] { return stack->property("depth").toInt() == 2 && !stack->property("busy").toBool(); });
    walk.save(QStringLiteral("group-settings-owner.png"));

    // The sheet: two friends can be added; one is picked.
    walk.click(QStringLiteral("addMembersTile"));
    QObject* sheet = walk.popup(QStringLiteral("addMembersSheet"));
    walk.waitOpened(sheet);
    walk.click(QStringLiteral("friend_") + cleo->myId());
    walk.save(QStringLiteral("group-add-members-sheet.png"));
    walk.click(QStringLiteral("addConfirmButton"));
    walk.waitClosed(sheet);
    if (!walk.waitFor([&state] { return state.groups().at(0)->members.size() == 3; }))
        walk.fail("adding a member");

    // Removing a member asks first.
    QQuickItem* bertRow = walk.item(QStringLiteral("member_") + bert->myId());
    walk.click(bertRow ? bertRow->findChild<QQuickItem*>(QStringLiteral("removeButton")) : nullptr);
    QObject* confirm = walk.popup(QStringLiteral("confirmDialog"));
    walk.waitOpened(confirm);
    walk.save(QStringLiteral("group-remove-confirm.png"));
    walk.click(confirm->findChild<QQuickItem*>(QStringLiteral("cancelButton")));
    walk.waitClosed(confirm);
    walk.save(QStringLiteral("group-settings-owner-added.png"));

    // The same group as a member: out, and in as cleo.
    walk.click(QStringLiteral("backButton"));
    walk.waitFor([stack] { return stack->property("depth").toInt() == 1 && !stack->property("busy").toBool(); });
    walk.click(QStringLiteral("navItem3"));
    walk.click(QStringLiteral("logoutItem"));
    walk.waitFor([&walk] { return walk.has(QStringLiteral("authView")); });
    cleo->ws().disconnect();
    if (QCoro::waitFor(state.login("cleo", "cleo-pw-1")))
        walk.fail("login as a member");
    if (!walk.waitFor([&state] { return state.helloReceived(); }, 15000))
        walk.fail("link as a member");
    walk.click(QStringLiteral("navItem0"));
    walk.click(QStringLiteral("session_group_") + gid);
    walk.waitFor([&walk] { return walk.has(QStringLiteral("groupSettingsButton")); });
    QTest::qWait(2200);
    walk.click(QStringLiteral("groupSettingsButton"));
    walk.waitFor([stack] { return stack->property("depth").toInt() == 2 && !stack->property("busy").toBool(); });
    walk.save(QStringLiteral("group-settings-member.png"));
    walk.click(QStringLiteral("leaveTile"));
    walk.waitOpened(confirm = walk.popup(QStringLiteral("confirmDialog")));
    walk.save(QStringLiteral("group-leave-confirm.png"));
    return walk.ok() ? 0 : 1;
}
