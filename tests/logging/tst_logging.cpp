// The client's log with every halcyra category switched on: a session against the companion
// server (register, log out, log in, a hall message, two-step verification on, a wrong code, log
// out) leaves its trace in each category, and no line holds the password, the token, the
// two-step secret, an authenticator code or the message's text. Malformed frames are logged by
// their reason alone.

#include "app_state.h"
#include "authenticator.h"
#include "server_process.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QMutex>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Every message of the process while it lives, as "category: text"; all halcyra categories on.
class LogCapture {
public:
    // The lines are static, so the list is emptied here; otherwise a test would also see what an
    // earlier capture collected. The handler goes in last, once the list and the rules are ready.
    LogCapture()
    {
        s_lines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("halcyra.*=true"));
        // Messages are not passed on to the previous handler while the capture lives; it is kept
        // only so that the destructor can put it back.
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    QStringList lines() const
    {
        // Qt may call the handler from another thread. The copy returned under the lock lets a
        // caller walk the list while new lines are still being added.
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }
    QStringList linesOf(const char* category) const
    {
        // The separator belongs to the prefix, so a category whose name merely begins with the one
        // asked for does not match.
        const QString prefix = QString::fromLatin1(category) + QStringLiteral(": ");
        QStringList out;
        for (const QString& l : lines())
            if (l.startsWith(prefix))
                out << l;
        return out;
    }

private:
    // Static because Qt takes a plain function pointer. A message without a category is filed
    // under "default".
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& text)
    {
        QMutexLocker lock(&s_mutex);
        s_lines << QString::fromLatin1(context.category ? context.category : "default") + QStringLiteral(": ") + text;
    }

    QtMessageHandler m_previous = nullptr;
    // Shared by all captures, since the handler has no object to reach: two alive at once would
    // mix their lines, and the second would clear the first's.
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
};

bool anyContains(const QStringList& lines, const QString& needle)
{
    for (const QString& l : lines)
        if (l.contains(needle))
            return true;
    return false;
}

}  // namespace

class TestLogging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sessionLogsNoSecret();
    void droppedFramesLogTheirReasonOnly_data();
    void droppedFramesLogTheirReasonOnly();
};

void TestLogging::initTestCase()
{
    // liboath needs its global initialisation before other use. If this fails, QtTest runs none of
    // the test functions.
    QVERIFY(oath_init() == OATH_OK);
}

void TestLogging::sessionLogsNoSecret()
{
    ServerProcess server;
    if (!server.available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(server.trustInQt());

    const QString user = QStringLiteral("logwatcher");
    const QString password = QStringLiteral("Pw-9f3kq7zx");
    const QString text = QStringLiteral("meet at the blue door 4417");
    // Filled as the session goes, because the tokens, the two-step secret and the codes exist only
    // at run time.
    QStringList secrets;  // everything that must never reach the log

    // Declared outside the block below, so lines written while the state is being destroyed are
    // captured too.
    LogCapture log;
    {
        WsTiming timing;
        timing.authDelay = 10ms;
        AppState state(std::make_shared<ServerConfig>(server.baseUrl()), timing);

        // Register and login return something that tests true on failure, hence the negation;
        // confirm2FA and disable2FA further down return true on success.
        QVERIFY(!QCoro::waitFor(state.registerUser(user, password, password)));
        secrets << *state.token();
        QCoro::waitFor(state.logout());
        QVERIFY(!QCoro::waitFor(state.login(user, password)));
        QVERIFY(state.token());
        // The second login has its own token, so both sessions' tokens are searched for.
        secrets << *state.token();

        state.connectIfNeeded();
        QTRY_VERIFY_WITH_TIMEOUT(state.helloReceived(), 10000);
        state.openRoom(QStringLiteral("global"), QString(), QStringLiteral("hall"));
        QVERIFY(state.sendMessage(text));
        // The server's copy replaces the local one.
        QTRY_VERIFY_WITH_TIMEOUT(state.globalMessages().last() && state.globalMessages().last()->content == text
                                     && !state.globalMessages().last()->id.startsWith(QStringLiteral("temp_")),
                                 10000);

        const auto setup = QCoro::waitFor(state.enable2FA());
        QVERIFY(setup && setup->secret);
        secrets << *setup->secret;
        if (setup->uri)
            secrets << *setup->uri;
        Authenticator app(*setup->secret);
        QVERIFY(app.valid());
        const QString code = app.next();
        const QString wrong = app.wrong();
        // The wrong code counts as well: it is sent to the server and must stay out of the log
        // just like the right one.
        secrets << code << wrong;
        QVERIFY(QCoro::waitFor(state.confirm2FA(code)));
        QVERIFY(!QCoro::waitFor(state.disable2FA(wrong)));
        QCoro::waitFor(state.logout());
    }
    secrets << password << text;

    const QStringList lines = log.lines();
    for (const QString& secret : std::as_const(secrets)) {
        // An empty string is contained in any line, so an empty entry would be reported as a leak;
        // this names the real cause instead.
        QVERIFY(!secret.isEmpty());
        for (const QString& line : lines)
            QVERIFY2(!line.contains(secret), qPrintable(QStringLiteral("a secret in the log: ") + line));
    }
    // The log is not silent: each kind of line is there.
    const QStringList rest = log.linesOf("halcyra.rest");
    // The last entry stops at the first digit of the status, so any 4xx refusal of the wrong code
    // matches, such as 400 or 403.
    for (const char* expected : {"POST /api/register: 200", "POST /api/login: 200", "POST /api/logout: 200",
                                 "POST /api/2fa/enable: 200", "POST /api/2fa/confirm: 200", "POST /api/2fa/disable: 4"})
        QVERIFY2(anyContains(rest, QString::fromLatin1(expected)), expected);
    const QStringList link = log.linesOf("halcyra.link");
    QVERIFY(anyContains(link, QStringLiteral("opening wss://")));
    QVERIFY(anyContains(link, QStringLiteral("link open")));
    QVERIFY(anyContains(link, QStringLiteral("link closed by the client")));
    const QStringList state = log.linesOf("halcyra.state");
    QVERIFY(anyContains(state, QStringLiteral("session started")));
    QVERIFY(anyContains(state, QStringLiteral("snapshot applied")));
    QVERIFY(anyContains(state, QStringLiteral("two-step verification switched on")));
    QVERIFY(anyContains(state, QStringLiteral("session ended: logout")));
}

void TestLogging::droppedFramesLogTheirReasonOnly_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("reason");
    const QString secret = QStringLiteral("SECRETWORD");
    // The content string and the object are never closed, so parsing itself fails. The marker word
    // sits in all three frames, so a log line quoting the frame would show it.
    QTest::newRow("not JSON") << QStringLiteral("{\"type\":\"global\",\"content\":\"") + secret
                              << QStringLiteral("malformed JSON");
    QTest::newRow("not an object") << QStringLiteral("[\"") + secret + QStringLiteral("\"]")
                                   << QStringLiteral("not a JSON object");
    // Well-formed JSON and an object, but "time" is a string where the good frame below has a
    // number.
    QTest::newRow("wrong member type") << QStringLiteral("{\"type\":\"global\",\"content\":\"") + secret
            + QStringLiteral("\",\"time\":\"soon\"}")
                                       << QStringLiteral("wrong JSON type");
}

void TestLogging::droppedFramesLogTheirReasonOnly()
{
    QFETCH(QString, frame);
    QFETCH(QString, reason);
    WssFixture server;
    WsTiming timing;
    timing.authDelay = 10ms;
    WsService ws(server.config(), timing);
    int delivered = 0;
    ws.onGlobal = [&delivered](ChatMessagePtr) { ++delivered; };
    LogCapture log;
    ws.connect(QStringLiteral("tok"));
    // The push addresses the link by its index, so link 0 has to exist first.
    QVERIFY(server.waitForLinks(1));
    server.push(0, frame);
    // A good frame after the bad one: the link stays up and is still read.
    server.push(0, QStringLiteral(R"({"type":"global","id":"m","from":"p","content":"x","time":1})"));
    // Frames arrive in order, so once the good one is delivered the bad one has been dealt with
    // and the log can be read without another wait. A count of 1 also shows that the bad frame was
    // not delivered.
    QTRY_COMPARE(delivered, 1);
    const QStringList dropped = log.linesOf("halcyra.link").filter(QStringLiteral("dropped a frame"));
    // Exactly one: the bad frame is reported once and the good one not at all.
    QCOMPARE(dropped.size(), 1);
    QVERIFY2(dropped.first().contains(reason), qPrintable(dropped.first()));
    // All captured categories are searched here, not only the link's.
    for (const QString& line : log.lines())
        QVERIFY2(!line.contains(QStringLiteral("SECRETWORD")), qPrintable(line));
    ws.disconnect();
}

HALCYRA_TEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
