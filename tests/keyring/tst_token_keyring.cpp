// The token in a real Secret Service: gnome-keyring on a private session bus, in a scratch home,
// so nothing here reaches the user's own keyring or settings. This process uses one such session
// for its whole life (the keyring libraries keep their first bus); other sessions, and "another
// process", are keyring_probe runs with their own environment.

#include "keyring_session.h"
#include "token_keyring.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>
#include <signal.h>
#include <sys/prctl.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// keyring_probe's one line for one job with the given bound, in the given environment.
QString probe(const QProcessEnvironment& env, std::chrono::milliseconds bound, const QStringList& job)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(KEYRING_PROBE), QStringList{QString::number(bound.count())} + job);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("probe did not finish");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TokenKeyring::Result await(QCoro::Task<TokenKeyring::Result> job)
{
    return QCoro::waitFor(std::move(job));
}

// Sends SIGCONT on the way out, whatever the test's end.
struct Stopped {
    explicit Stopped(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume()
    {
        if (pid)
            ::kill(std::exchange(pid, 0), SIGCONT);
    }
    pid_t pid;
};

}  // namespace

class TestTokenKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        const QString why = m_session.start(true);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        m_session.adopt();
    }

    void tokenSurvivesRestart();
    void accountsKeepTheirOwnTokens();
    void withoutKeyringServiceUnavailableAtOnce_data();
    void withoutKeyringServiceUnavailableAtOnce();
    void lockedKeyringIsUnavailable();
    void stoppedKeyringTimesOutAndKeepsOrder();
    void ownerGoneBeforeTheAnswer();
    void tokenNeverInAFile();
    void lastAccountInTheSettings();

private:
    KeyringSession m_session;
};

void TestTokenKeyring::tokenSurvivesRestart()
{
    const QString url = QStringLiteral("https://chat.example:8443");
    {
        TokenKeyring first;
        const TokenKeyring::Result written
            = await(first.write(url, QStringLiteral("u-restart"), QStringLiteral("tok-one")));
        QCOMPARE(written.outcome, TokenKeyring::Outcome::Done);
    }
    // Another process finds it, then removes it ...
    QCOMPARE(probe(m_session.env(), 60s, {QStringLiteral("read"), url, QStringLiteral("u-restart")}),
             QStringLiteral("found none available=1 changes=0 tok-one"));
    QCOMPARE(probe(m_session.env(), 60s, {QStringLiteral("remove"), url, QStringLiteral("u-restart")}),
             QStringLiteral("done none available=1 changes=0"));
    // ... which a fresh keyring here sees; and what another process writes, it reads.
    TokenKeyring second;
    const TokenKeyring::Result gone = await(second.read(url, QStringLiteral("u-restart")));
    QCOMPARE(gone.outcome, TokenKeyring::Outcome::NotFound);
    QVERIFY(gone.token.isEmpty());
    QCOMPARE(probe(m_session.env(), 60s,
                   {QStringLiteral("write"), url, QStringLiteral("u-restart"), QStringLiteral("tok-two")}),
             QStringLiteral("done none available=1 changes=0"));
    const TokenKeyring::Result found = await(second.read(url, QStringLiteral("u-restart")));
    QCOMPARE(found.outcome, TokenKeyring::Outcome::Found);
    QCOMPARE(found.token, QStringLiteral("tok-two"));
    QVERIFY(second.available());
}

void TestTokenKeyring::accountsKeepTheirOwnTokens()
{
    // The same user id on two servers, and two users on one server.
    struct Account {
        QString url;
        QString user;
        QString token;
    };
    const QList<Account> accounts{
        {QStringLiteral("https://one.example"), QStringLiteral("u1"), QStringLiteral("tok-one-u1")},
        {QStringLiteral("https://one.example"), QStringLiteral("u2"), QStringLiteral("tok-one-u2")},
        {QStringLiteral("https://two.example"), QStringLiteral("u1"), QStringLiteral("tok-two-u1")},
    };
    TokenKeyring keyring;
    for (const Account& a : accounts)
        QCOMPARE(await(keyring.write(a.url, a.user, a.token)).outcome, TokenKeyring::Outcome::Done);
    for (const Account& a : accounts) {
        const TokenKeyring::Result r = await(keyring.read(a.url, a.user));
        QCOMPARE(r.outcome, TokenKeyring::Outcome::Found);
        QCOMPARE(r.token, a.token);
    }

    // One entry per account, under the service "Halcyra", keyed by server and user: what a later
    // version must keep finding.
    QDBusMessage search = QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(
        QMap<QString, QString>{{QStringLiteral("server"), QStringLiteral("Halcyra")},
                               {QStringLiteral("user"), QStringLiteral("https://two.example u1")}});
    const QDBusMessage items = QDBusConnection::sessionBus().call(search);
    QCOMPARE(items.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(qdbus_cast<QList<QDBusObjectPath>>(items.arguments().value(0)).size(), 1);

    // Removing one leaves the others; removing a missing entry is no failure.
    QCOMPARE(await(keyring.remove(accounts[0].url, accounts[0].user)).outcome, TokenKeyring::Outcome::Done);
    QCOMPARE(await(keyring.read(accounts[0].url, accounts[0].user)).outcome, TokenKeyring::Outcome::NotFound);
    QCOMPARE(await(keyring.remove(accounts[0].url, accounts[0].user)).outcome, TokenKeyring::Outcome::Done);
    for (const Account& a : accounts.mid(1))
        QCOMPARE(await(keyring.read(a.url, a.user)).token, a.token);
    QVERIFY(keyring.available());
}

void TestTokenKeyring::withoutKeyringServiceUnavailableAtOnce_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::newRow("bus without keyring") << true;
    QTest::newRow("no bus") << false;
}

void TestTokenKeyring::withoutKeyringServiceUnavailableAtOnce()
{
    QFETCH(bool, withBus);
    KeyringSession empty;
    QProcessEnvironment env;
    if (withBus) {
        const QString why = empty.start(false);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        env = empty.env();
    } else {
        env = m_session.env();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_session.home() + QStringLiteral("/no-bus-here"));
    }
    // The bound is far beyond the test's own time limit: only an answer ends these jobs, and
    // each says the keyring is unavailable (not "not found"), once.
    for (const QString& op : {QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("remove")}) {
        const QString line
            = probe(env, 3600s, {op, QStringLiteral("https://a.example"), QStringLiteral("u1"), QStringLiteral("tok")});
        QVERIFY2(line.startsWith(QLatin1String("unavailable "))
                     && line.endsWith(QLatin1String(" available=0 changes=1"))
                     && !line.contains(QLatin1String("timed-out")),
                 qPrintable(op + QStringLiteral(": ") + line));
    }
}

void TestTokenKeyring::lockedKeyringIsUnavailable()
{
    // A keyring of its own, locked after an entry was written; nothing can prompt to unlock it.
    KeyringSession locked;
    const QString why = locked.start(true);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QStringList account{QStringLiteral("https://a.example"), QStringLiteral("u1")};
    QCOMPARE(
        probe(locked.env(), 60s, QStringList{QStringLiteral("write")} + account + QStringList{QStringLiteral("tok")}),
        QStringLiteral("done none available=1 changes=0"));
    {
        QDBusConnection bus = QDBusConnection::connectToBus(locked.address, QStringLiteral("locker"));
        QDBusMessage lock
            = QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                             QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
        const QDBusMessage reply = bus.call(lock);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("locker"));

    // Not "not found" (the token is there, behind the lock), and a removal that removed nothing
    // is no success.
    for (const QString& op : {QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("remove")})
        QCOMPARE(probe(locked.env(), 60s, QStringList{op} + account + QStringList{QStringLiteral("tok2")}),
                 QStringLiteral("unavailable refused available=0 changes=1"));
}

void TestTokenKeyring::stoppedKeyringTimesOutAndKeepsOrder()
{
    const QString url = QStringLiteral("https://stopped.example");
    const QString user = QStringLiteral("u1");
    TokenKeyring keyring(200ms);
    QSignalSpy availability(&keyring, &TokenKeyring::availableChanged);
    {
        TokenKeyring before;
        QCOMPARE(await(before.write(url, user, QStringLiteral("tok-old"))).outcome, TokenKeyring::Outcome::Done);
    }

    Stopped stopped(m_session.keyringPid());
    // A start and a log-out while the keyring hangs: each job given up after the bound.
    std::vector<QCoro::Task<TokenKeyring::Result>> jobs;
    jobs.push_back(keyring.read(url, user));
    jobs.push_back(keyring.write(url, user, QStringLiteral("tok-new")));
    jobs.push_back(keyring.remove(url, user));
    for (QCoro::Task<TokenKeyring::Result>& job : jobs) {
        const TokenKeyring::Result r = await(std::move(job));
        QCOMPARE(r.outcome, TokenKeyring::Outcome::Unavailable);
        QCOMPARE(r.failure, TokenKeyring::Failure::TimedOut);
        QVERIFY(r.token.isEmpty());
    }
    QVERIFY(!keyring.available());
    QCOMPARE(availability.size(), 1);

    // Once the keyring wakes, the late answers go nowhere, and the jobs ran in order: the token
    // is gone, as the removal wanted.
    stopped.resume();
    keyring.setBound(TokenKeyring::kDefaultBound * 12);
    const TokenKeyring::Result after = await(keyring.read(url, user));
    QCOMPARE(after.outcome, TokenKeyring::Outcome::NotFound);
    QVERIFY(keyring.available());
    QCOMPARE(availability.size(), 2);
}

void TestTokenKeyring::ownerGoneBeforeTheAnswer()
{
    const QString url = QStringLiteral("https://gone.example");
    const QString user = QStringLiteral("u1");
    Stopped stopped(m_session.keyringPid());
    bool completed = false;
    {
        auto owner = std::make_unique<TokenKeyring>(TokenKeyring::kDefaultBound * 12);
        // Abandoned with its owner: it never completes.
        QCoro::connect(owner->write(url, user, QStringLiteral("tok-late")), this,
                       [&completed](const TokenKeyring::Result&) { completed = true; });
    }
    // The keyring answers the job now; a later job (they run one at a time, in order) proves the
    // answer came and went nowhere.
    stopped.resume();
    TokenKeyring marker(TokenKeyring::kDefaultBound * 12);
    const TokenKeyring::Result r = await(marker.read(url, user));
    QCOMPARE(r.outcome, TokenKeyring::Outcome::Found);
    QCOMPARE(r.token, QStringLiteral("tok-late"));
    QVERIFY(!completed);
    QCOMPARE(await(marker.remove(url, user)).outcome, TokenKeyring::Outcome::Done);
}

void TestTokenKeyring::tokenNeverInAFile()
{
    const QString token = QStringLiteral("tok-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    TokenKeyring keyring;
    QCOMPARE(await(keyring.write(QStringLiteral("https://files.example"), QStringLiteral("u1"), token)).outcome,
             TokenKeyring::Outcome::Done);
    QCOMPARE(probe(m_session.env(), 60s,
                   {QStringLiteral("write"), QStringLiteral("https://files.example"), QStringLiteral("u2"), token}),
             QStringLiteral("done none available=1 changes=0"));
    TokenKeyring::setLastAccount(QStringLiteral("https://files.example"), QStringLiteral("u1"), QStringLiteral("Ann"));

    // The keyring's own store is among the files looked at.
    const QString home = m_session.home();
    QVERIFY(QFile::exists(home + QStringLiteral("/.local/share/keyrings/login.keyring")));
    QVERIFY(QFile::exists(home + QStringLiteral("/.config/Halcyra/Halcyra.conf")));
    const QList<QByteArray> forms{token.toUtf8(), token.toUtf8().toBase64(), token.toUtf8().toHex()};
    int files = 0;
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ++files;
        const QByteArray bytes = f.readAll();
        for (const QByteArray& form : forms)
            QVERIFY2(!bytes.contains(form), qPrintable(f.fileName()));
    }
    QVERIFY(files >= 2);
    TokenKeyring::clearLastAccount();
}

void TestTokenKeyring::lastAccountInTheSettings()
{
    TokenKeyring::clearLastAccount();
    QVERIFY(!TokenKeyring::lastAccount());
    TokenKeyring::setLastAccount(QStringLiteral("https://a.example"), QStringLiteral("u1"), QStringLiteral("Ann"));
    TokenKeyring::setLastAccount(QStringLiteral("https://b.example:8443"), QStringLiteral("u2"), QStringLiteral("Bob"));
    const std::optional<TokenKeyring::LastAccount> last = TokenKeyring::lastAccount();
    QVERIFY(last);
    QCOMPARE(last->baseUrl, QStringLiteral("https://b.example:8443"));
    QCOMPARE(last->userId, QStringLiteral("u2"));
    QCOMPARE(last->username, QStringLiteral("Bob"));

    // In the app's settings file, where the next start reads it.
    const QSettings app(QStringLiteral("Halcyra"), QStringLiteral("Halcyra"));
    QCOMPARE(app.fileName(), m_session.home() + QStringLiteral("/.config/Halcyra/Halcyra.conf"));
    QCOMPARE(app.value(QStringLiteral("lastAccount/userId")).toString(), QStringLiteral("u2"));

    TokenKeyring::clearLastAccount();
    QVERIFY(!TokenKeyring::lastAccount());
}

QTEST_GUILESS_MAIN(TestTokenKeyring)
#include "tst_token_keyring.moc"
