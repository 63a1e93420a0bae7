// Against the companion server on 127.0.0.1: a group's whole past read page by page from the chat
// pane (no gap, no repeat, in order, a recalled message gone), and a group's owner answering join
// applications from the settings page, with a second link of the owner following.

#include "app_models.h"
#include "app_state.h"
#include "chat_view_state.h"
#include "group_settings_view_state.h"
#include "keyed_rows_model.h"
#include "list_models.h"
#include "server_process.h"
#include "test_main.h"

#include <QCoroTask>
#include <QDateTime>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr int kMessages = 120;
constexpr int kHelloMessages = 10;  // the server is started to put only this many in a hello

// One link of a user: a store with its models and the chat pane's state on the store's room.
struct HistoryClient {
    std::shared_ptr<qint64> aheadUs = std::make_shared<qint64>(0);
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
    std::unique_ptr<ChatViewState> pane;

    HistoryClient(const QString& baseUrl, const QString& name, bool signUp)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing, [ahead = aheadUs] {
            return QDateTime::currentMSecsSinceEpoch() * 1000 + *ahead;
        });
        state->setToastDuration(60s);
        models = std::make_unique<AppModels>(*state);
        pane = std::make_unique<ChatViewState>();
        pane->setStore(state.get());
        QObject::connect(state.get(), &AppState::changed, pane.get(), [this] {
            pane->setRoomType(state->currentRoomType());
            pane->setRoomId(state->currentRoomId());
            pane->setRoomTitle(state->currentRoomTitle());
        });
        const QString password = QStringLiteral("secret-pw-1");
        const auto failure
            = QCoro::waitFor(signUp ? state->registerUser(name, password, password) : state->login(name, password));
        if (failure)
            qWarning("sign-in of %s failed: %s", qPrintable(name), qPrintable(*failure));
        else
            state->connectIfNeeded();
    }
    bool hasGroup(const QString& gid) const { return !state->groupInfo(gid).isEmpty(); }
    QStringList shownContents() const
    {
        QStringList out;
        const ConversationModel* shown = pane->conversationModel();
        for (int i = 0; i < shown->count(); ++i)
            out << shown->messageAt(i)->content;
        return out;
    }
    // Sends one message to the open room and waits for the server's copy.
    bool say(const QString& text)
    {
        *aheadUs += 1'000'000;
        if (!pane->send(text))
            return false;
        return QTest::qWaitFor(
            [&] {
                const ConversationModel* shown = pane->conversationModel();
                const auto last = shown->count() > 0 ? shown->messageAt(shown->count() - 1) : nullptr;
                return shown->count() > 0 && last->content == text && !last->isLocal();
            },
            5000);
    }
    std::unique_ptr<GroupSettingsViewState> settingsPage(const QString& gid) const
    {
        auto page = std::make_unique<GroupSettingsViewState>();
        page->setStore(state.get());
        page->setGroup(state->groupInfo(gid));
        return page;
    }
};

QStringList applicants(const GroupSettingsViewState& page)
{
    QStringList out;
    for (const QVariantMap& row : static_cast<KeyedRowsModel*>(page.applications())->rows())
        out << row.value(QStringLiteral("fromName")).toString();
    return out;
}

}  // namespace

class TestHistoryE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void aGroupsWholePastPageByPage();
    void ownerAnswersApplications();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestHistoryE2E::initTestCase()
{
    // HALCYRA_TEST_SERVER: another build of the companion server (one with the extensions, while
    // this build's predates them).
    m_server
        = std::make_unique<ServerProcess>(qEnvironmentVariable("HALCYRA_TEST_SERVER", ServerProcess::defaultBinary()));
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    m_server->setExtraArguments({"--hello-room-messages", QString::number(kHelloMessages)});
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->trustInQt());
}

void TestHistoryE2E::aGroupsWholePastPageByPage()
{
    HistoryClient ann(m_server->baseUrl(), "ann", true), ben(m_server->baseUrl(), "ben", true);
    QTRY_VERIFY_WITH_TIMEOUT(ann.state->helloReceived() && ben.state->helloReceived(), 10000);
    if (!ann.state->hasFeature("history"))
        QSKIP("this server does not offer older messages");
    QCOMPARE(m_server->admin({"create-group", "旧事", "ann", "ben"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ann.state->groups().size() == 1 && ben.state->groups().size() == 1, 5000);
    const QString gid = ann.state->groups().at(0)->id;
    ann.state->openRoom("group", gid, "旧事");
    ben.state->openRoom("group", gid, "旧事");

    // Turns, one message at a time, so the order is known; one of them recalled.
    QStringList expected;
    for (int i = 1; i <= kMessages; ++i) {
        const QString text = QStringLiteral("第%1条").arg(i);
        HistoryClient& sender = i % 2 ? ann : ben;
        QVERIFY2(sender.say(text), qPrintable(text));
        expected << text;
        if (i % 10 == 0)
            QTest::qWait(1000);  // within the server's budget of commands per user
    }
    const QString recalledText = QStringLiteral("第37条");
    QString recalledId;
    for (const ChatMessagePtr& m : ann.state->messagesFor(Room{"group", gid, {}}))
        if (m->content == recalledText)
            recalledId = m->id;
    QVERIFY(ann.state->recallMessage(recalledId));
    expected.removeAll(recalledText);
    QTRY_VERIFY_WITH_TIMEOUT(!ben.shownContents().contains(recalledText), 5000);

    // A new link of ben's: its hello holds the newest few; scrolling up reads everything before.
    HistoryClient ben2(m_server->baseUrl(), "ben", false);
    QTRY_VERIFY_WITH_TIMEOUT(ben2.state->helloReceived(), 10000);
    QVERIFY(ben2.state->hasFeature("history"));
    ben2.state->openRoom("group", gid, "旧事");
    QCOMPARE(ben2.shownContents(), expected.mid(expected.size() - kHelloMessages));
    int pages = 0;
    while (ben2.pane->hasOlder()) {
        QVERIFY(ben2.pane->loadOlder());
        QVERIFY(!ben2.pane->loadOlder());  // one request at a time
        QTRY_VERIFY_WITH_TIMEOUT(!ben2.pane->loadingOlder(), 5000);
        QVERIFY(++pages <= 4);
    }
    QCOMPARE(pages, 3);  // 50, 50 and the last 9
    QCOMPARE(ben2.shownContents(), expected);
    QVERIFY(!ben2.pane->loadOlder());
}

void TestHistoryE2E::ownerAnswersApplications()
{
    HistoryClient olga(m_server->baseUrl(), "olga", true), cai(m_server->baseUrl(), "cai", true),
        dan(m_server->baseUrl(), "dan", true);
    HistoryClient olga2(m_server->baseUrl(), "olga", false);
    QTRY_VERIFY_WITH_TIMEOUT(olga.state->helloReceived() && olga2.state->helloReceived() && cai.state->helloReceived()
                                 && dan.state->helloReceived(),
                             10000);
    if (!olga.state->hasFeature("apply-respond"))
        QSKIP("this server does not take answers to join applications");
    QByteArray out;
    QCOMPARE(m_server->admin({"create-group", "审批群", "olga"}, {}, &out), 0);
    QTRY_COMPARE_WITH_TIMEOUT(olga.state->groups().size(), 1, 5000);
    const QString gid = olga.state->groups().at(0)->id;
    QCOMPARE(m_server->admin({"set-join-policy", gid, "approve"}), 0);

    auto page = olga.settingsPage(gid);
    auto page2 = olga2.settingsPage(gid);
    QVERIFY(page->canAnswer());
    QVERIFY(cai.state->applyToGroup(gid));
    QTRY_COMPARE_WITH_TIMEOUT(applicants(*page), QStringList{"cai"}, 5000);
    QVERIFY(dan.state->applyToGroup(gid));
    QTRY_COMPARE_WITH_TIMEOUT(applicants(*page), (QStringList{"cai", "dan"}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(applicants(*page2), (QStringList{"cai", "dan"}), 5000);
    QCOMPARE(olga.state->applicationCount(gid), 2);

    const auto rows = static_cast<KeyedRowsModel*>(page->applications())->rows();
    const QString caiApply = rows.at(0).value("rid").toString();
    const QString danApply = rows.at(1).value("rid").toString();
    QVERIFY(page->accept(caiApply));
    QVERIFY(page->reject(danApply));
    QTRY_VERIFY_WITH_TIMEOUT(cai.hasGroup(gid), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(dan.state->toastText(), QStringLiteral("你的入群申请被拒绝了"), 5000);
    QVERIFY(!dan.hasGroup(gid));
    // Both of the owner's links: the list is empty, the new member is listed.
    QTRY_COMPARE_WITH_TIMEOUT(applicants(*page), QStringList{}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(applicants(*page2), QStringList{}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(page2->memberCountText(), QStringLiteral("2 人"), 5000);
    QCOMPARE(olga.state->applicationCount(gid), 0);
}

HALCYRA_TEST_GUILESS_MAIN(TestHistoryE2E)
#include "tst_history_e2e.moc"
