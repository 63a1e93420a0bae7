// Two users, each with their own store and chat pane state, talk through the companion server on
// 127.0.0.1: in the hall, in a direct conversation (with a recall) and in a group.

#include "app_state.h"
#include "chat_view_state.h"
#include "list_models.h"

#include <QCoroTask>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

// The server binary, started with a data directory of its own on a free port.
class Server {
public:
    bool start(QString* why)
    {
#ifdef HALCYRA_SERVER_BIN
        m_bin = QStringLiteral(HALCYRA_SERVER_BIN);
#endif
        if (m_bin.isEmpty() || !QFileInfo::exists(m_bin)) {
            *why = QStringLiteral("halcyra-server is not built");
            return false;
        }
        m_proc.setProgram(m_bin);
        m_proc.setArguments({"--listen", "127.0.0.1:0", "--data-dir", m_dir.path()});
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        if (!m_proc.waitForStarted(5000)) {
            *why = QStringLiteral("halcyra-server did not start");
            return false;
        }
        static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray out;
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            m_proc.waitForReadyRead(200);
            out += m_proc.readAllStandardOutput();
            const auto match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch()) {
                m_port = match.captured(1).toUShort();
                return true;
            }
            if (m_proc.state() != QProcess::Running)
                break;
        }
        *why = QStringLiteral("halcyra-server did not report its port: ") + QString::fromUtf8(out + m_proc.readAllStandardError());
        return false;
    }

    ~Server()
    {
        if (m_proc.state() == QProcess::Running) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(5000))
                m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }

    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString caPath() const { return m_dir.filePath(QStringLiteral("tls/ca.crt")); }

    // `halcyra-server admin ...` against the running server; its output.
    QString admin(const QStringList& args)
    {
        QProcess p;
        p.start(m_bin, QStringList{"admin", "--data-dir", m_dir.path()} + args);
        p.waitForFinished(15000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }

private:
    QString m_bin;
    QTemporaryDir m_dir;
    QProcess m_proc;
    quint16 m_port = 0;
};

// One user: a store, connected, and the chat pane's state bound to the store's current room.
struct Client {
    std::unique_ptr<AppState> state;
    std::unique_ptr<ChatViewState> pane;

    Client(const QString& baseUrl)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
        pane = std::make_unique<ChatViewState>();
        pane->setStore(state.get());
        QObject::connect(state.get(), &AppState::changed, pane.get(), [this] {
            pane->setRoomType(state->currentRoomType());
            pane->setRoomId(state->currentRoomId());
            pane->setRoomTitle(state->currentRoomTitle());
        });
    }

    void open(const QString& type, const QString& id, const QString& title) { state->openRoom(type, id, title); }
    ConversationModel* shown() const { return pane->conversationModel(); }
    QStringList shownContents() const
    {
        QStringList out;
        for (int i = 0; i < shown()->count(); ++i)
            out << shown()->messageAt(i)->content;
        return out;
    }
    // The server's copy (not a local "temp_" one) of the newest shown message with this text.
    ChatMessagePtr confirmed(const QString& content) const
    {
        for (int i = shown()->count() - 1; i >= 0; --i) {
            const auto m = shown()->messageAt(i);
            if (m->content == content && !m->isLocal())
                return m;
        }
        return nullptr;
    }
    int localCopies() const
    {
        int n = 0;
        for (int i = 0; i < shown()->count(); ++i)
            n += shown()->messageAt(i)->isLocal() ? 1 : 0;
        return n;
    }
    // Sends through the pane, waiting out the send throttle if needed.
    bool say(const QString& text)
    {
        state->setLastSendAtForTesting(std::nullopt);
        return pane->send(text);
    }
};

}  // namespace

class TestChatE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hallDirectAndGroup();

private:
    std::unique_ptr<Server> m_server;
};

void TestChatE2E::initTestCase()
{
    m_server = std::make_unique<Server>();
    QString why;
    if (!m_server->start(&why))
        QSKIP(qPrintable(why));
    // The server's development CA, trusted before any socket exists.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    QVERIFY(ssl.addCaCertificates(m_server->caPath()));
    QSslConfiguration::setDefaultConfiguration(ssl);
}

void TestChatE2E::hallDirectAndGroup()
{
    Client a(m_server->baseUrl()), b(m_server->baseUrl());
    const auto reg = [](Client& c, const QString& name) {
        return QCoro::waitFor(c.state->registerUser(name, QStringLiteral("secret-pw-1"), QStringLiteral("secret-pw-1")));
    };
    const auto regA = reg(a, QStringLiteral("alice"));
    QVERIFY2(!regA, qPrintable(regA.value_or(QString())));
    const auto regB = reg(b, QStringLiteral("bob"));
    QVERIFY2(!regB, qPrintable(regB.value_or(QString())));
    a.state->connectIfNeeded();
    b.state->connectIfNeeded();
    QTRY_VERIFY_WITH_TIMEOUT(a.state->wsConnected() && b.state->wsConnected(), 10000);
    const QString idA = a.state->myId(), idB = b.state->myId();
    QVERIFY(!idA.isEmpty() && !idB.isEmpty() && idA != idB);

    // Hall: A's message shows at once for A (local copy), then for B; A's copy becomes the server's.
    a.open("global", "", a.state->hallName());
    b.open("global", "", b.state->hallName());
    QVERIFY(a.say(QStringLiteral("  大家好，我是 alice  ")));
    QCOMPARE(a.shownContents().last(), QStringLiteral("大家好，我是 alice"));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("大家好，我是 alice")), 5000);
    const ChatMessagePtr hallAtB = b.confirmed(QStringLiteral("大家好，我是 alice"));
    QCOMPARE(hallAtB->from, idA);
    QVERIFY(!hallAtB->isMine);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("大家好，我是 alice")), 5000);
    QVERIFY(a.confirmed(QStringLiteral("大家好，我是 alice"))->isMine);
    QCOMPARE(a.localCopies(), 0);

    // Direct: B taps A's name in the hall and writes; A sees it in the conversation with B.
    QVERIFY(b.pane->openSender(hallAtB->from, hallAtB->fromName.value_or(hallAtB->from), hallAtB->isMine));
    QCOMPARE(b.state->currentRoomType(), QStringLiteral("dm"));
    QCOMPARE(b.state->currentRoomId(), idA);
    QCOMPARE(b.state->currentRoomTitle(), QStringLiteral("alice"));
    QCOMPARE(b.shown()->count(), 0);
    QVERIFY(b.say(QStringLiteral("你好 alice")));
    a.open("dm", idB, QStringLiteral("bob"));
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("你好 alice")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("你好 alice")), 5000);
    QVERIFY(a.say(QStringLiteral("这条我要撤回")));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("这条我要撤回")), 5000);
    QCOMPARE(b.shownContents(), (QStringList{"你好 alice", "这条我要撤回"}));

    // Recall: B cannot recall A's message; A can, and it goes on both sides.
    const ChatMessagePtr toRecall = a.confirmed(QStringLiteral("这条我要撤回"));
    const ChatMessagePtr atB = b.confirmed(QStringLiteral("这条我要撤回"));
    QVERIFY(!b.pane->recall(atB->id, atB->isMine));
    QVERIFY(a.pane->recall(toRecall->id, toRecall->isMine));
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), QStringList{"你好 alice"}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b.shownContents(), QStringList{"你好 alice"}, 5000);

    // Group: made by the administrator tool while both are online; both learn of it at once.
    const QString made = m_server->admin({"create-group", "登山队", "alice", "bob"});
    QVERIFY2(made.contains(QStringLiteral("created group")), qPrintable(made));
    QTRY_VERIFY_WITH_TIMEOUT(a.state->groups().size() == 1 && b.state->groups().size() == 1, 5000);
    const QString gid = a.state->groups().at(0)->id;
    QCOMPARE(b.state->groups().at(0)->id, gid);
    a.open("group", gid, a.state->groups().at(0)->name);
    b.open("group", gid, b.state->groups().at(0)->name);
    QVERIFY(a.say(QStringLiteral("周六爬山？")));
    QTRY_VERIFY_WITH_TIMEOUT(b.confirmed(QStringLiteral("周六爬山？")), 5000);
    QVERIFY(b.say(QStringLiteral("好！")));
    QTRY_COMPARE_WITH_TIMEOUT(a.shownContents(), (QStringList{"周六爬山？", "好！"}), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(a.confirmed(QStringLiteral("好！")) && b.confirmed(QStringLiteral("好！")), 5000);
    QVERIFY(!a.confirmed(QStringLiteral("好！"))->isMine);
    QVERIFY(b.confirmed(QStringLiteral("好！"))->isMine);

    // The session list of B: hall, then the group; previews follow the last message.
    SessionListModel* sessions = b.state->sessions();
    QCOMPARE(sessions->rowCount(), 2);
    QCOMPARE(sessions->data(sessions->index(1), SessionListModel::PreviewRole).toString(), QStringLiteral("我: 好！"));
    QCOMPARE(sessions->data(sessions->index(0), SessionListModel::PreviewRole).toString(),
             QStringLiteral("大家好，我是 alice"));

    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

QTEST_GUILESS_MAIN(TestChatE2E)
#include "tst_chat_e2e.moc"
