// Halcyra remembers, end to end: the real store with a real cache file and a real Secret Service
// (gnome-keyring on a private bus, see keyring_session.h) against the companion server. A
// "restart" is a new AppState in the same scratch home.

#include "app_state.h"
#include "keyring_session.h"
#include "local_cache.h"
#include "server_process.h"

#include <QCoroTask>
#include <QDateTime>
#include <QDirIterator>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kPassword = QStringLiteral("secret-pw-1");

// Builds a store that is neither signed in nor connected. The short delays keep reconnects within
// the tests' timeouts. Stores standing for another user or another device pass false for
// remembering, so that the login kept for restart() remains that of the user under test.
std::unique_ptr<AppState> newState(const QString& baseUrl, bool remembering)
{
    WsTiming timing;
    timing.authDelay = 20ms;
    timing.reconnectStep = 100ms;
    timing.reconnectMin = 100ms;
    timing.reconnectMax = 500ms;
    auto state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
    state->setToastDuration(60s);
    state->setRemembering(remembering);
    return state;
}

// With withLocal false, copies that exist only on this side are left out, so a text found in the
// result has come back from the server.
QStringList contents(const QList<ChatMessagePtr>& messages, bool withLocal = true)
{
    QStringList out;
    for (const ChatMessagePtr& m : messages)
        if (withLocal || !m->isLocal())
            out << m->content;
    return out;
}

QStringList hall(const AppState& state, bool withLocal = true)
{
    return contents(state.messagesFor(Room{QStringLiteral("global"), {}, {}}), withLocal);
}

}  // namespace

// The tests share one server and one keyring session, and the hall is common to all users. Each
// test therefore signs up its own user name and looks for its own texts instead of comparing the
// whole hall.
class TestRememberE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // start() returns the reason it could not run, empty on success. A missing keyring or an
        // unbuilt server skips the tests, while a server that is built but does not start fails
        // them.
        const QString why = m_session.start(true);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        m_session.adopt();
        m_server = std::make_unique<ServerProcess>();
        if (!m_server->available())
            QSKIP("halcyra-server is not built");
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        QVERIFY(m_server->trustInQt());
    }

    void loginKeptAcrossRestartUntilLogout();
    void unsentMessagesGoOutOnceAfterRestart();
    void recalledWhileClosedIsGoneAfterRestart();
    void corruptCacheIsSetAside();
    void outboxPastTheClientIdWindowWaitsForTheUser();

private:
    // Signs up (or in) with remembering on and waits for the hello.
    std::unique_ptr<AppState> signIn(const QString& name, bool signUp)
    {
        auto state = newState(m_server->baseUrl(), true);
        // The result is an optional error text, so an empty one means success. waitFor() runs the
        // event loop until the task ends.
        const auto failure = QCoro::waitFor(signUp ? state->registerUser(name, kPassword, kPassword)
                                                   : state->login(name, kPassword));
        if (failure) {
            qWarning("sign-in failed: %s", qPrintable(*failure));
            return nullptr;
        }
        state->connectIfNeeded();
        // Signing in does not open the link by itself here, so the hello is waited for after
        // connectIfNeeded(). Both kinds of failure return null, which callers must check before
        // use.
        if (!QTest::qWaitFor([&] { return state->helloReceived(); }, 10000))
            return nullptr;
        return state;
    }
    // A new run: the kept login and cache, before any link.
    std::unique_ptr<AppState> restart()
    {
        auto state = newState(m_server->baseUrl(), true);
        // Returns before the restore is finished, so callers poll for its result. The link stays
        // closed until they call connectIfNeeded(), which lets them check what came from the cache
        // alone.
        state->restoreSession();
        return state;
    }
    // Sends to the hall and waits for the server's copy.
    static bool say(AppState& state, const QString& text)
    {
        state.openRoom(QStringLiteral("global"), {}, QStringLiteral("大厅"));
        if (!state.sendMessage(text))
            return false;
        // The local copy shows up at once, so it is excluded. The text must be there as the
        // server's message and nothing may be left unsent before this counts as said.
        return QTest::qWaitFor([&] { return hall(state, false).contains(text) && state.unsentCount() == 0; }, 5000);
    }

    KeyringSession m_session;
    std::unique_ptr<ServerProcess> m_server;
};

void TestRememberE2E::loginKeptAcrossRestartUntilLogout()
{
    // Declared outside the block because the closing brace destroys the first store, which is what
    // plays the part of quitting the app.
    QString userId, cachePath;
    {
        auto first = signIn(QStringLiteral("kept"), true);
        QVERIFY(first);
        QVERIFY(say(*first, QStringLiteral("记得我")));
        userId = first->userId();
        cachePath = first->cache()->path();
        QVERIFY(first->hasLocalCopy());
    }
    // Next start: signed in from the keyring, the hall from the cache, no link yet.
    auto second = restart();
    QTRY_VERIFY_WITH_TIMEOUT(second->loggedIn() && !second->restoring(), 10000);
    QCOMPARE(second->userId(), userId);
    QTRY_VERIFY_WITH_TIMEOUT(hall(*second).contains(QStringLiteral("记得我")), 10000);
    // Proves that the text above came from the cache, as no hello has arrived yet.
    QVERIFY(!second->helloReceived());
    second->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(second->helloReceived(), 10000);
    // The hello may bring the same message the cache already supplied. The two must end up as one
    // row.
    QCOMPARE(hall(*second).count(QStringLiteral("记得我")), 1);

    // Logging out without keeping the copy: the token, the account and the file go.
    QCoro::waitFor(second->logout(false));
    QVERIFY(!second->loggedIn());
    QVERIFY(!TokenKeyring::lastAccount());
    TokenKeyring keyring;
    // Every retry makes a fresh read, so the removal may finish after logout() returns. Waiting
    // for NotFound in particular keeps a failed read from passing as a removed token.
    QTRY_VERIFY_WITH_TIMEOUT(QCoro::waitFor(keyring.read(m_server->baseUrl(), userId)).outcome
                                 == TokenKeyring::Outcome::NotFound,
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(cachePath), 10000);
    auto third = restart();
    // Checked without waiting: with no last account there is nothing to look up, so
    // restoreSession() must not even begin restoring.
    QVERIFY(!third->restoring() && !third->loggedIn());
}

void TestRememberE2E::unsentMessagesGoOutOnceAfterRestart()
{
    {
        auto first = signIn(QStringLiteral("offline"), true);
        QVERIFY(first);
        first->openRoom(QStringLiteral("global"), {}, QStringLiteral("大厅"));
        m_server->stop();
        // Sending before the store has noticed the loss could still hand a message to the dying
        // link instead of queueing it.
        QTRY_VERIFY_WITH_TIMEOUT(!first->linkReady(), 10000);
        QVERIFY(first->sendMessage(QStringLiteral("离线一")));
        QVERIFY(first->sendMessage(QStringLiteral("离线二")));
        QCOMPARE(first->unsentCount(), 2);
        QVERIFY(first->quitQuestion().contains(QStringLiteral("有 2 条消息尚未发出")));
    }  // quit with the two unsent
    // The same port again, because the token is looked up by base URL and user id, and a different
    // address would not find the kept login.
    QVERIFY2(m_server->start(m_server->port()), qPrintable(m_server->errorString()));

    auto second = restart();
    QTRY_VERIFY_WITH_TIMEOUT(second->loggedIn() && second->unsentCount() == 2, 10000);
    // Still without a link, the restored messages must be the last two rows, in the order they
    // were typed.
    QCOMPARE(hall(*second).mid(hall(*second).size() - 2), (QStringList{"离线一", "离线二"}));
    second->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(second->helloReceived() && second->outbox().isEmpty(), 10000);

    // Another user's fresh link sees them once each, in typed order.
    auto other = newState(m_server->baseUrl(), false);
    QVERIFY(!QCoro::waitFor(other->registerUser(QStringLiteral("watcher"), kPassword, kPassword)));
    other->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(other->helloReceived(), 10000);
    const QStringList seen = hall(*other);
    QCOMPARE(seen.count(QStringLiteral("离线一")), 1);
    QCOMPARE(seen.count(QStringLiteral("离线二")), 1);
    QVERIFY(seen.indexOf(QStringLiteral("离线一")) < seen.indexOf(QStringLiteral("离线二")));
    // Drops the kept login and cache, so the next test starts with no account remembered.
    QCoro::waitFor(second->logout(false));
}

void TestRememberE2E::recalledWhileClosedIsGoneAfterRestart()
{
    QString userId;
    {
        auto first = signIn(QStringLiteral("recaller"), true);
        QVERIFY(first);
        QVERIFY(say(*first, QStringLiteral("留下")));
        QVERIFY(say(*first, QStringLiteral("撤回我")));
        userId = first->userId();
    }
    // While the app is closed: the same user on another device recalls one.
    {
        auto elsewhere = newState(m_server->baseUrl(), false);
        QVERIFY(!QCoro::waitFor(elsewhere->login(QStringLiteral("recaller"), kPassword)));
        elsewhere->connectIfNeeded();
        QTRY_VERIFY_WITH_TIMEOUT(elsewhere->helloReceived(), 10000);
        // The first store is gone, so the message is found by its content. If it were missing, the
        // id would stay empty and the recall below would be for no message.
        QString id;
        for (const ChatMessagePtr& m : elsewhere->messagesFor(Room{QStringLiteral("global"), {}, {}}))
            if (m->content == QStringLiteral("撤回我"))
                id = m->id;
        elsewhere->openRoom(QStringLiteral("global"), {}, QStringLiteral("大厅"));
        QVERIFY(elsewhere->recallMessage(id));
        QTRY_VERIFY_WITH_TIMEOUT(!hall(*elsewhere).contains(QStringLiteral("撤回我")), 5000);
        // A marker after the recall, so the hello below is surely later than it.
        QVERIFY(say(*elsewhere, QStringLiteral("之后")));
    }

    auto second = restart();
    QTRY_VERIFY_WITH_TIMEOUT(hall(*second).contains(QStringLiteral("撤回我")), 10000);  // the cache's copy
    HelloMessagePtr resumedHello;
    // The capture copies the current handler before the assignment replaces it, and the new one
    // passes the hello on, so the store still processes it as usual. This must be in place before
    // connectIfNeeded(), or the hello could be missed.
    second->ws().onHello = [&resumedHello, handle = second->ws().onHello](HelloMessagePtr h) {
        resumedHello = h;
        handle(h);
    };
    second->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(second->helloReceived(), 10000);
    // Checked right after the hello without another wait, so the recall has to be applied along
    // with it.
    QVERIFY(!hall(*second).contains(QStringLiteral("撤回我")));
    QVERIFY(hall(*second).contains(QStringLiteral("留下")));
    QCOMPARE(hall(*second).count(QStringLiteral("之后")), 1);
    // The hello resumed: of the hall it carried what came after the cache's newest, not the window.
    QVERIFY(resumedHello && resumedHello->resumed);
    // An absent list counts as empty. This text was already in the cache, so a resumed hello has
    // no reason to carry it again.
    QCOMPARE(contents(resumedHello->globalMsgs.value_or(QList<ChatMessagePtr>())).count(QStringLiteral("留下")), 0);
    QVERIFY(contents(resumedHello->globalMsgs.value_or(QList<ChatMessagePtr>())).contains(QStringLiteral("之后")));
    QCoro::waitFor(second->logout(false));
}

void TestRememberE2E::corruptCacheIsSetAside()
{
    QString cachePath;
    {
        auto first = signIn(QStringLiteral("corrupt"), true);
        QVERIFY(first);
        QVERIFY(say(*first, QStringLiteral("服务器上的")));
        cachePath = first->cache()->path();
    }
    QFile file(cachePath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Overwrites the whole file with 8192 identical bytes, so it is not empty but has no valid
    // database header either.
    file.write(QByteArray(8192, '\x5a'));
    file.close();
    // The write-ahead log and its index belong to the old database. Left in place, SQLite could
    // take pages from them and the damage would not be tested cleanly.
    QFile::remove(cachePath + QStringLiteral("-wal"));
    QFile::remove(cachePath + QStringLiteral("-shm"));

    auto second = restart();
    // The login comes from the keyring, so a ruined cache must not prevent it.
    QTRY_VERIFY_WITH_TIMEOUT(second->loggedIn(), 10000);
    second->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(second->helloReceived(), 10000);
    // The cache can no longer supply this, so it has to come from the server with the hello.
    QCOMPARE(hall(*second).count(QStringLiteral("服务器上的")), 1);
    bool setAside = false;
    // The broken file should be kept under a new name beside the fresh one, so the cache's
    // directory is searched for the marker in the name.
    for (QDirIterator it(QFileInfo(cachePath).absolutePath()); it.hasNext();) {
        if (it.next().contains(QStringLiteral(".broken-")))
            setAside = true;
    }
    QVERIFY(setAside);
    QCoro::waitFor(second->logout(false));
}

void TestRememberE2E::outboxPastTheClientIdWindowWaitsForTheUser()
{
    QString cachePath;
    {
        auto first = signIn(QStringLiteral("stale"), true);
        QVERIFY(first);
        cachePath = first->cache()->path();
    }
    {
        // Typed two days ago and never sent (as an earlier run left it).
        LocalCache cache(cachePath);
        auto old = std::make_shared<ChatMessage>();
        // Twice the window puts the message clearly past the limit, however long the test takes.
        const qint64 typedMs = QDateTime::currentMSecsSinceEpoch() - 2 * ConversationsArea::kClientIdWindowMs;
        // Local ids carry the typing time in microseconds, so 1700000000000 ms becomes
        // "temp_1700000000000000".
        old->id = QStringLiteral("temp_") + QString::number(typedMs * 1000);
        old->from = QStringLiteral("x");
        old->content = QStringLiteral("两天前写的");
        old->time = typedMs;
        cache.putOutbox(QStringLiteral("global"), old);
    }
    auto second = restart();
    QTRY_VERIFY_WITH_TIMEOUT(second->loggedIn() && second->outbox().size() == 1, 10000);
    // Loading alone must mark the message as failed, before any link exists that could send it.
    QVERIFY(second->outbox().at(0)->failure.has_value());
    // A failed message waits for the user, so it stays in the outbox without counting as unsent.
    // say() below depends on this, since it waits for a count of 0.
    QCOMPARE(second->unsentCount(), 0);
    second->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(second->helloReceived(), 10000);
    // A marker sent after the hello: once its echo is here, the old one would have gone before it.
    QVERIFY(say(*second, QStringLiteral("标记")));
    // Local copies are left out here, because the old message may still be shown as one. Only a
    // copy from the server would mean it was sent.
    QCOMPARE(hall(*second, false).count(QStringLiteral("两天前写的")), 0);
    QCOMPARE(second->outbox().size(), 1);
    QVERIFY(second->outbox().at(0)->failure.has_value());
    QCoro::waitFor(second->logout(false));
}

QTEST_GUILESS_MAIN(TestRememberE2E)
#include "tst_remember_e2e.moc"
