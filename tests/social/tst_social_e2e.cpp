// Two users, each with their own store, list models and page states, go through the contacts and
// moments flows against the companion server on 127.0.0.1.

#include "app_models.h"
#include "app_state.h"
#include "contacts_view_state.h"
#include "list_models.h"
#include "moments_view_state.h"
#include "server_process.h"
#include "test_main.h"

#include <QCoroTask>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Finds the role number by its name. An unknown name becomes -1, as the default of 0 would be
// Qt::DisplayRole and could read a real value.
QVariant role(const QAbstractItemModel& m, int row, const char* name)
{
    return m.data(m.index(row, 0), m.roleNames().key(name, -1));
}

// Row of the entry whose `roleName` is `value`, or -1.
int rowOf(const QAbstractItemModel& m, const char* roleName, const QString& value)
{
    for (int r = 0; r < m.rowCount(); ++r)
        if (role(m, r, roleName).toString() == value)
            return r;
    return -1;
}

// One user's side of the app. The store is declared first and so destroyed last, after the models
// and page states that point to it.
struct Client {
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
    ContactsViewState contacts;
    MomentsViewState moments;

    explicit Client(const QString& baseUrl)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
        models = std::make_unique<AppModels>(*state);
        contacts.setStore(state.get());
        moments.setStore(state.get());
    }

    // Returns the failure text, or nothing on success. The coroutine is run to its end here, but
    // the link is only started: the caller has to wait for helloReceived().
    std::optional<QString> registerAndConnect(const QString& name)
    {
        auto failure
            = QCoro::waitFor(state->registerUser(name, QStringLiteral("secret-pw-1"), QStringLiteral("secret-pw-1")));
        if (!failure)
            state->connectIfNeeded();
        return failure;
    }
};

}  // namespace

// The slots run in the order declared and share both clients, so the moments test starts with the
// friendship made before it. The server is declared ahead of the clients and outlives them.
class TestSocialE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void friendsThenDirectMessage();
    void momentsLikedCommentedDeleted();
    void cleanupTestCase();

private:
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Client> m_alice, m_bob;
};

void TestSocialE2E::initTestCase()
{
    m_server = std::make_unique<ServerProcess>();
    // A skip in initTestCase() skips the whole class, so a build without the server does not fail
    // here.
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    // Must come before the clients' first HTTPS request, which would otherwise reject the server's
    // certificate.
    QVERIFY(m_server->trustInQt());
    m_alice = std::make_unique<Client>(m_server->baseUrl());
    m_bob = std::make_unique<Client>(m_server->baseUrl());
    const auto a = m_alice->registerAndConnect(QStringLiteral("alice"));
    QVERIFY2(!a, qPrintable(a.value_or(QString())));
    const auto b = m_bob->registerAndConnect(QStringLiteral("bob"));
    QVERIFY2(!b, qPrintable(b.value_or(QString())));
    QTRY_VERIFY_WITH_TIMEOUT(m_alice->state->helloReceived() && m_bob->state->helloReceived(), 10000);
}

void TestSocialE2E::friendsThenDirectMessage()
{
    Client& a = *m_alice;
    Client& b = *m_bob;
    const QString idA = a.state->myId(), idB = b.state->myId();

    // Alice asks for bob by name, typed with spaces around it.
    QVERIFY(a.contacts.sendFriendRequest(QStringLiteral("  bob ")));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->toastText(), QStringLiteral("验证请求已发送"), 5000);

    // Bob's contacts page lists the request; he accepts and it leaves once the server confirms.
    FriendRequestsModel* requests = b.models->friendRequests();
    QTRY_COMPARE_WITH_TIMEOUT(requests->rowCount(), 1, 5000);
    QCOMPARE(role(*requests, 0, "fromName").toString(), QStringLiteral("alice"));
    QCOMPARE(b.contacts.requestsHeader(), QStringLiteral("好友申请 (1)"));
    b.contacts.accept(role(*requests, 0, "requestId").toString());
    // No event loop has run since accept(), so the row must still be there: the model waits for
    // the server's word and does not drop the request early.
    QCOMPARE(requests->rowCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(requests->rowCount(), 0, 5000);
    QCOMPARE(b.contacts.requestsHeader(), QStringLiteral("好友申请 (0)"));

    // Both see each other in the friends list, online.
    FriendsModel* friendsA = a.models->friends();
    FriendsModel* friendsB = b.models->friends();
    // Each side hears of the friendship over its own link, so both are awaited. Only then are the
    // rows known to be valid for the online check that follows.
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(*friendsA, "userId", idB) >= 0 && rowOf(*friendsB, "userId", idA) >= 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(role(*friendsA, rowOf(*friendsA, "userId", idB), "online").toBool()
                                 && role(*friendsB, rowOf(*friendsB, "userId", idA), "online").toBool(),
                             5000);
    QCOMPARE(a.contacts.presenceText(role(*friendsA, 0, "online").toBool()), QStringLiteral("在线"));
    QCOMPARE(a.contacts.friendsHeader(), QStringLiteral("好友 (1)"));

    // Alice taps bob: the conversation opens on the messages page; her message reaches him.
    a.state->setTabIndex(1);
    a.contacts.openFriend(role(*friendsA, 0, "userId").toString(), role(*friendsA, 0, "username").toString());
    // The tab was set to 1 beforehand, so 0 shows that openFriend() itself changed the page.
    QCOMPARE(a.state->tabIndex(), 0);
    QCOMPARE(a.state->currentRoomType(), QStringLiteral("dm"));
    QCOMPARE(a.state->currentRoomTitle(), QStringLiteral("bob"));
    QVERIFY(a.state->sendMessage(QStringLiteral("你好 bob")));
    // A direct conversation is keyed by the other user's id, so bob's copy is found under alice's.
    // The wait below covers a message that arrives before or after the model is made.
    ConversationModel atB(b.state.get(), QStringLiteral("dm"), idA);
    QTRY_COMPARE_WITH_TIMEOUT(atB.count(), 1, 5000);
    QCOMPARE(atB.messageAt(0)->content, QStringLiteral("你好 bob"));
    QCOMPARE(atB.messageAt(0)->from, idA);
}

void TestSocialE2E::momentsLikedCommentedDeleted()
{
    Client& a = *m_alice;
    Client& b = *m_bob;
    MomentsModel* feedA = a.models->moments();
    MomentsModel* feedB = b.models->moments();
    // Later counts are relative to this one, so the test does not need an empty feed.
    const int before = feedB->rowCount();

    // Alice posts; bob's feed shows it on top.
    QVERIFY(a.moments.post(QStringLiteral("  第一条朋友圈  ")));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->toastText(), QStringLiteral("发布成功"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(feedB->rowCount(), before + 1, 5000);
    // The newest post is row 0, and the spaces typed around the text are gone.
    QCOMPARE(role(*feedB, 0, "text").toString(), QStringLiteral("第一条朋友圈"));
    QCOMPARE(role(*feedB, 0, "displayName").toString(), QStringLiteral("alice"));
    QCOMPARE(role(*feedB, 0, "isMine").toBool(), false);
    QCOMPARE(role(*feedA, 0, "isMine").toBool(), true);
    const QString mid = role(*feedB, 0, "momentId").toString();

    // Bob likes and comments; alice sees the heart count and the comment.
    b.moments.like(mid);
    QVERIFY(b.moments.comment(mid, QStringLiteral(" 好看 ")));
    // The like and the comment are separate commands, so alice may see one before the other; the
    // wait ends when both are in.
    QTRY_VERIFY_WITH_TIMEOUT(role(*feedA, 0, "likeCount").toInt() == 1 && role(*feedA, 0, "commentCount").toInt() == 1,
                             5000);
    // likedByMe depends on who is looking: alice's row counts one like, yet it is not hers.
    QCOMPARE(role(*feedA, 0, "likedByMe").toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(role(*feedB, 0, "likedByMe").toBool(), 5000);
    // The comment was typed as " 好看 " and is shown without its spaces, after the author's name in
    // colour.
    QCOMPARE(a.moments.commentLines(role(*feedA, 0, "comments")),
             QStringList{R"(<font color="#4F8CFF">bob: </font>好看)"});

    // Alice deletes it; it goes for bob too.
    a.moments.remove(mid);
    QTRY_COMPARE_WITH_TIMEOUT(feedB->rowCount(), before, 5000);
    // The count alone could match if some other row had gone, so the row is also looked up by its
    // id.
    QCOMPARE(rowOf(*feedB, "momentId", mid), -1);
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(*feedA, "momentId", mid), -1, 5000);
}

void TestSocialE2E::cleanupTestCase()
{
    // Qt Test runs this even after initTestCase() was skipped or failed, when the clients may not
    // have been made. Otherwise it closes the links while the server process is still there.
    if (m_alice)
        m_alice->state->ws().disconnect();
    if (m_bob)
        m_bob->state->ws().disconnect();
}

HALCYRA_TEST_GUILESS_MAIN(TestSocialE2E)
#include "tst_social_e2e.moc"
