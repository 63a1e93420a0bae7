// Unread counts through the companion server: one user on two devices and a friend writing to
// them; reading on one device clears the other's count, and a new start counts from the marks.

#include "app_models.h"
#include "app_state.h"
#include "list_models.h"
#include "server_process.h"
#include "test_main.h"

#include <QCoroTask>
#include <QDateTime>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kPassword = QStringLiteral("secret-pw-1");

struct Device {
    std::shared_ptr<qint64> aheadUs = std::make_shared<qint64>(0);
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;

    explicit Device(const QString& baseUrl)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing, [ahead = aheadUs] {
            return QDateTime::currentMSecsSinceEpoch() * 1000 + *ahead;
        });
        models = std::make_unique<AppModels>(*state);
    }
    bool signUp(const QString& name)
    {
        const auto failure = QCoro::waitFor(state->registerUser(name, kPassword, kPassword));
        return !failure && (state->connectIfNeeded(), true);
    }
    bool signIn(const QString& name)
    {
        const auto failure = QCoro::waitFor(state->login(name, kPassword));
        return !failure && (state->connectIfNeeded(), true);
    }
    bool say(const QString& text)
    {
        *aheadUs += 1'000'000;
        return state->sendMessage(text);
    }
    int unread(const QString& peer) const { return state->unreadCount(QStringLiteral("dm"), peer); }
    // The session list's count for the direct conversation with `peer` (-1 without such a row).
    int rowUnread(const QString& peer) const
    {
        SessionListModel* s = models->sessions();
        for (int row = 0; row < s->rowCount(); ++row)
            if (s->data(s->index(row), SessionListModel::RoomIdRole).toString() == peer)
                return s->data(s->index(row), SessionListModel::UnreadRole).toInt();
        return -1;
    }
};

}  // namespace

class TestUnreadE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void countsFollowTheReadMarks();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestUnreadE2E::initTestCase()
{
    m_server = std::make_unique<ServerProcess>();
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->trustInQt());
}

void TestUnreadE2E::countsFollowTheReadMarks()
{
    Device desk(m_server->baseUrl()), friendOf(m_server->baseUrl());
    QVERIFY(desk.signUp(QStringLiteral("uma")));
    QVERIFY(friendOf.signUp(QStringLiteral("ben")));
    auto laptop = std::make_unique<Device>(m_server->baseUrl());
    QVERIFY(laptop->signIn(QStringLiteral("uma")));
    QTRY_VERIFY_WITH_TIMEOUT(desk.state->helloReceived() && laptop->state->helloReceived() && friendOf.state->helloReceived(),
                             10000);
    if (!desk.state->hasFeature(QStringLiteral("read-marks")))
        QSKIP("the server does not keep read marks");
    const QString uma = desk.state->myId(), ben = friendOf.state->myId();

    // Ben writes twice: both of Uma's devices count them; nothing is read yet.
    friendOf.state->openRoom("dm", uma, QStringLiteral("uma"));
    QVERIFY(friendOf.say(QStringLiteral("一")));
    QVERIFY(friendOf.say(QStringLiteral("二")));
    QTRY_COMPARE_WITH_TIMEOUT(desk.unread(ben), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(laptop->unread(ben), 2, 5000);
    QCOMPARE(laptop->rowUnread(ben), 2);
    QCOMPARE(laptop->state->windowTitle(), QStringLiteral("(2) Halcyra"));

    // Uma reads on the desk: its count goes at once, the laptop's with the desk's read mark.
    desk.state->setWindowActive(true);
    desk.state->openRoom("dm", ben, QStringLiteral("ben"));
    QCOMPARE(desk.unread(ben), 0);
    QTRY_COMPARE_WITH_TIMEOUT(laptop->unread(ben), 0, 5000);
    QCOMPARE(laptop->rowUnread(ben), 0);
    QCOMPARE(laptop->state->windowTitle(), QStringLiteral("Halcyra"));

    // Written while the desk shows the room: read there, so the laptop's count comes and goes.
    QVERIFY(friendOf.say(QStringLiteral("三")));
    QTRY_COMPARE_WITH_TIMEOUT(laptop->state->conversationFor("dm", ben)->size(), 3, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(laptop->unread(ben), 0, 5000);
    QCOMPARE(desk.unread(ben), 0);

    // Uma leaves the desk; two more arrive, unread on both.
    desk.state->setWindowActive(false);
    QVERIFY(friendOf.say(QStringLiteral("四")));
    QVERIFY(friendOf.say(QStringLiteral("五")));
    QTRY_COMPARE_WITH_TIMEOUT(desk.unread(ben), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(laptop->unread(ben), 2, 5000);

    // The laptop's app starts again: its counts come from the server's marks.
    laptop.reset();
    Device restarted(m_server->baseUrl());
    QVERIFY(restarted.signIn(QStringLiteral("uma")));
    QTRY_VERIFY_WITH_TIMEOUT(restarted.state->helloReceived(), 10000);
    QCOMPARE(restarted.unread(ben), 2);
    QCOMPARE(restarted.rowUnread(ben), 2);
    QCOMPARE(restarted.state->totalUnread(), 2);
}

HALCYRA_TEST_GUILESS_MAIN(TestUnreadE2E)
#include "tst_unread_e2e.moc"
