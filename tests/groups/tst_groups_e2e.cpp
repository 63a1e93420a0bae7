// Group settings against the companion server with three users: the administrator command makes
// a group with only its owner; the owner adds two friends through the sheet, renames the group,
// removes one member (whose client drops the group), the other leaves, the owner dissolves. Every
// client sees what it should, and the owner's page shows each change while it is open and keeps
// the last state once the group is gone.

#include "add_members_sheet_state.h"
#include "app_models.h"
#include "app_state.h"
#include "group_settings_view_state.h"
#include "keyed_rows_model.h"
#include "server_process.h"
#include "test_main.h"

#include <QCoroTask>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

struct GroupsClient {
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;

    GroupsClient(const QString& baseUrl, const QString& name)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
        models = std::make_unique<AppModels>(*state);
        const auto failure = QCoro::waitFor(state->registerUser(name, name + "-pw-1", name + "-pw-1"));
        if (failure)
            qWarning("registration of %s failed: %s", qPrintable(name), qPrintable(*failure));
        state->connectIfNeeded();
    }
    ~GroupsClient() { state->ws().disconnect(); }

    bool hasGroup(const QString& gid) const
    {
        for (const auto& g : state->groups())
            if (g->id == gid)
                return true;
        return false;
    }
    // The settings page as the chat pane opens it for a group room.
    std::unique_ptr<GroupSettingsViewState> settingsPage(const QString& gid) const
    {
        auto page = std::make_unique<GroupSettingsViewState>();
        page->setStore(state.get());
        page->setGroup(state->groupInfo(gid));
        return page;
    }
};

QStringList memberNames(const GroupSettingsViewState& page)
{
    QStringList out;
    for (const QVariantMap& row : page.memberRows()->rows())
        out << row.value(QStringLiteral("name")).toString();
    return out;
}

bool befriend(GroupsClient& from, GroupsClient& to, const QString& toName)
{
    from.state->sendFriendRequest(toName);
    if (!QTest::qWaitFor([&to] { return to.state->friendRequests().size() > 0; }, 5000))
        return false;
    to.state->respondRequest(to.state->friendRequests().at(0)->id, QStringLiteral("accept"));
    return QTest::qWaitFor([&] { return from.state->friends().size() > 0 && to.state->friends().size() > 0; }, 5000);
}

}  // namespace

class TestGroupsE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void ownerManagesTheGroup();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestGroupsE2E::initTestCase()
{
    m_server = std::make_unique<ServerProcess>();
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->trustInQt());
}

void TestGroupsE2E::ownerManagesTheGroup()
{
    GroupsClient owner(m_server->baseUrl(), "olivia"), bert(m_server->baseUrl(), "bert"),
        cleo(m_server->baseUrl(), "cleo");
    QTRY_VERIFY_WITH_TIMEOUT(owner.state->helloReceived() && bert.state->helloReceived() && cleo.state->helloReceived(),
                             10000);
    QVERIFY(befriend(bert, owner, "olivia"));
    QVERIFY(befriend(cleo, owner, "olivia"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.state->friends().size(), 2, 5000);

    // Clients cannot make a group: the server's administrator command does.
    QByteArray out;
    QCOMPARE(m_server->admin({"create-group", "徒步", "olivia"}, {}, &out), 0);
    QTRY_COMPARE_WITH_TIMEOUT(owner.state->groups().size(), 1, 5000);
    const QString gid = owner.state->groups().at(0)->id;
    auto page = owner.settingsPage(gid);
    QVERIFY(page->isOwner());
    QCOMPARE(memberNames(*page), QStringList{"olivia"});

    // The sheet offers both friends; cleo is picked first.
    AddMembersSheetState sheet;
    sheet.setSettings(page.get());
    QCOMPARE(sheet.friendRows()->count(), 2);
    const QString idB = bert.state->myId(), idC = cleo.state->myId();
    sheet.toggle(idC);
    sheet.toggle(idB);
    QCOMPARE(sheet.selection(), (QStringList{idC, idB}));
    QVERIFY(sheet.confirm());
    QTRY_VERIFY_WITH_TIMEOUT(bert.hasGroup(gid) && cleo.hasGroup(gid), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(page->memberCountText(), QStringLiteral("3 人"), 5000);
    QCOMPARE(memberNames(*page), (QStringList{"olivia", "cleo", "bert"}));
    QTRY_COMPARE_WITH_TIMEOUT(sheet.friendRows()->count(), 0, 5000);  // both are members now
    QVERIFY(sheet.empty());

    // Members see the owner's rules from their side.
    auto bertPage = bert.settingsPage(gid);
    QVERIFY(!bertPage->isOwner());
    QCOMPARE(bertPage->memberCountText(), QStringLiteral("3 人"));

    // Rename: everyone's copy changes, and the open pages show it.
    QVERIFY(page->rename(QStringLiteral("  周末徒步  ")));
    QTRY_COMPARE_WITH_TIMEOUT(page->name(), QStringLiteral("周末徒步"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bertPage->name(), QStringLiteral("周末徒步"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(cleo.state->groupInfo(gid).value("name").toString(), QStringLiteral("周末徒步"), 5000);

    // Remove bert: his client drops the group; his page keeps the last state.
    page->removeMember(idB);
    QTRY_VERIFY_WITH_TIMEOUT(!bert.hasGroup(gid), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(memberNames(*page), (QStringList{"olivia", "cleo"}), 5000);
    QCOMPARE(bertPage->name(), QStringLiteral("周末徒步"));
    QTRY_COMPARE_WITH_TIMEOUT(cleo.settingsPage(gid)->memberCountText(), QStringLiteral("2 人"), 5000);

    // Cleo leaves.
    cleo.settingsPage(gid)->leave();
    QTRY_VERIFY_WITH_TIMEOUT(!cleo.hasGroup(gid), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(memberNames(*page), QStringList{"olivia"}, 5000);

    // Dissolved: gone from the owner's store too; the open page shows the group as it last was.
    page->dissolve();
    QTRY_VERIFY_WITH_TIMEOUT(!owner.hasGroup(gid), 5000);
    QCOMPARE(page->name(), QStringLiteral("周末徒步"));
    QCOMPARE(page->memberCountText(), QStringLiteral("1 人"));
    QVERIFY(!bert.hasGroup(gid) && !cleo.hasGroup(gid));
}

HALCYRA_TEST_GUILESS_MAIN(TestGroupsE2E)
#include "tst_groups_e2e.moc"
