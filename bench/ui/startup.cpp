// Start-up of the app against the toolkit's own floor: the time from process start to the first
// frame of the login screen, and the resident memory right after it, for the Halcyra window and
// for a bare Material ApplicationWindow of the same size, measured in the same run.
//
// And a start that goes on from the last run: the login kept in a keyring, the chats in the cache
// (50 rooms of 200 messages), from process start to the first frame that shows the session list
// and the open room's newest message, against the login screen's first frame. Every child runs
// in a scratch home on a private session bus with its own gnome-keyring, so the keyring read is
// part of the start; the server address is a closed local port, so the link never comes up.
//
//   bench_startup [runs]            parent: starts each variant `runs` times, interleaved
//   bench_startup --child app|bare  one start-up; prints "FRAME <rss kB>" at the first frame
//   bench_startup --child cached NEWEST SESSIONS
//                                   the kept run; prints "FRAME <rss kB>" at the first frame that
//                                   shows SESSIONS rows and the bubble of message NEWEST
//
// BENCH_STARTUP_TRACE=1 prints the kept run's steps (keyring answer, cache rows in the model,
// the lists on screen) on standard error, to see where its time goes.

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "keyring_session.h"
#include "local_cache.h"
#include "room_key.h"
#include "theme.h"
#include "token_keyring.h"
#include "verdict.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void reportAtFirstFrame(QQuickWindow* window)
{
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            std::printf("FRAME %ld\n", residentKb());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        },
        Qt::SingleShotConnection);
}

// The item named `name` in the visual tree under `root` (delegates of a view have no QObject
// parent, so QObject::findChild would miss them).
QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// How far the kept run has come on screen.
struct KeptShown {
    bool sessions = false;  // the session list has all its rows
    bool newest = false;  // the open room's newest message is in the message list's view
};

// What the window shows of the kept run: `sessions` rows in the session list, the bubble of the
// message `newestId` inside the open room's message list.
KeptShown showsKeptRun(QQuickWindow* window, const QString& newestId, int sessions)
{
    KeptShown shown;
    QQuickItem* root = window->contentItem();
    QQuickItem* sessionList = findItem(root, QStringLiteral("sessionList"));
    shown.sessions = sessionList && sessionList->isVisible() && sessionList->property("count").toInt() >= sessions;
    QQuickItem* messageList = findItem(root, QStringLiteral("messageList"));
    if (!messageList || !messageList->isVisible() || messageList->property("count").toInt() == 0)
        return shown;
    QQuickItem* bubble = findItem(messageList, QStringLiteral("bubble_") + newestId);
    if (!bubble || !bubble->isVisible() || bubble->height() <= 0)
        return shown;
    const QRectF inList = bubble->mapRectToItem(messageList, bubble->boundingRect());
    shown.newest = inList.intersects(QRectF(0, 0, messageList->width(), messageList->height()));
    return shown;
}

// With BENCH_STARTUP_TRACE set, the kept run's steps on standard error, in ms since main().
QElapsedTimer g_sinceMain;
void trace(const char* step)
{
    static const bool on = qEnvironmentVariableIsSet("BENCH_STARTUP_TRACE");
    if (on)
        std::fprintf(stderr, "  %7.1f ms  %s\n", double(g_sinceMain.nsecsElapsed()) / 1e6, step);
}

// Checks before each frame is synchronised (on the GUI thread, so what is checked is what that
// frame draws) and reports at the first frame swapped after the check held.
void reportWhenKeptRunShown(QQuickWindow* window, HalcyraApp& app, const QString& newestId, int sessions)
{
    auto shown = std::make_shared<KeptShown>();
    auto frames = std::make_shared<int>(0);
    AppState& state = app.appState();
    QObject::connect(&state, &AppState::accountChanged, window, [&state, done = false]() mutable {
        if (state.loggedIn() && !std::exchange(done, true))
            trace("logged in from the keyring");
    });
    SessionListModel* rows = app.appModels().sessions();
    const auto rowsIn = [rows, sessions, done = std::make_shared<bool>(false)] {
        if (rows->rowCount() >= sessions && !std::exchange(*done, true))
            trace("session rows in the model");
    };
    QObject::connect(rows, &QAbstractItemModel::modelReset, window, rowsIn);
    QObject::connect(rows, &QAbstractItemModel::rowsInserted, window, rowsIn);
    QObject::connect(window, &QQuickWindow::afterAnimating, window, [=] {
        if (shown->sessions && shown->newest)
            return;
        const KeptShown now = showsKeptRun(window, newestId, sessions);
        if (now.sessions && !shown->sessions)
            trace("session list complete (before sync)");
        if (now.newest && !shown->newest)
            trace("open room's newest message in view (before sync)");
        *shown = now;
    });
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [=] {
        ++*frames;
        if (!shown->sessions || !shown->newest) {
            if (*frames == 1)
                trace("first frame");
            return;
        }
        trace("frame swapped with both");
        std::printf("FRAME %ld\n", residentKb());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    // Never shown: the parent counts it as a failed start.
    QTimer::singleShot(30000, window, [] { QCoreApplication::exit(2); });
}

int runChild(int argc, char* argv[], const QByteArray& variant)
{
    g_sinceMain.start();
    QGuiApplication application(argc, argv);
    if (variant == "app" || variant == "cached") {
        buildTheme(application);
        HalcyraApp halcyra;
        const bool kept = variant == "cached";
        if (kept) {
            // As main() starts it.
            halcyra.appState().setRemembering(true);
            halcyra.appState().restoreSession();
            trace("keyring read and cache load started");
        }
        if (!halcyra.load())
            return 1;
        if (kept)
            trace("window loaded");
        auto* window = qobject_cast<QQuickWindow*>(halcyra.engine().rootObjects().first());
        if (kept && argc >= 5)
            reportWhenKeptRunShown(window, halcyra, QString::fromLatin1(argv[3]), atoi(argv[4]));
        else if (kept)
            return 1;
        else
            reportAtFirstFrame(window);
        return application.exec();
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: true
            width: 1040
            height: 700
            title: "bare"
            Material.theme: Material.Dark
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    reportAtFirstFrame(qobject_cast<QQuickWindow*>(engine.rootObjects().first()));
    return application.exec();
}

struct Sample {
    double ms;
    long rssKb;
};

// What the kept run's children are told to wait for.
struct KeptRun {
    QString newestId;  // of the open room
    int sessions = 0;  // rows of the session list
};

// Children's environment; the cached variant's arguments.
QProcessEnvironment g_childEnv = QProcessEnvironment::systemEnvironment();
KeptRun g_kept;

bool measure(const QString& self, const char* variant, Sample* out)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProcessEnvironment(g_childEnv);
    QStringList args{QStringLiteral("--child"), QString::fromLatin1(variant)};
    if (qstrcmp(variant, "cached") == 0)
        args << g_kept.newestId << QString::number(g_kept.sessions);
    QElapsedTimer clock;
    clock.start();
    child.start(self, args);
    QByteArray line;
    while (child.waitForReadyRead(40000)) {
        line += child.readAllStandardOutput();
        if (line.contains('\n'))
            break;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    child.waitForFinished(10000);
    if (!line.startsWith("FRAME "))
        return false;
    *out = {ms, line.mid(6).trimmed().toLong()};
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 9;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

const char* const kPhrases[] = {
    "你好",
    "今天天气不错",
    "晚上一起吃饭吗？",
    "ok",
    "see you at 8",
    "收到",
    "哈哈哈哈",
    "the build is green again",
    "明天的会议改到下午三点",
    "can you review my PR",
    "好的，没问题",
    "周末去爬山",
    "lol",
    "这个问题我来看一下",
    "deploying to staging now",
    "稍等一下",
};

QString phrase(int seed)
{
    QString out;
    for (int w = 0; w <= seed % 6; ++w) {
        if (!out.isEmpty())
            out += u' ';
        out += QString::fromUtf8(kPhrases[(seed * 7 + w * 3) % std::size(kPhrases)]);
    }
    return out;
}

// What the last run left behind, for the account `me` on `baseUrl`: its token in the keyring, it
// as the last account, and a cache of the hall and 49 named rooms (friends' conversations and
// groups) of 200 messages each, with a conversation open. Empty when all went well, else why not.
QString keepLastRun(const QString& baseUrl, KeptRun* kept)
{
    constexpr int kRooms = 50, kPerRoom = 200, kDirect = 25;
    const QString me = QStringLiteral("u0000benchme");
    TokenKeyring keyring;
    const TokenKeyring::Result written
        = QCoro::waitFor(keyring.write(baseUrl, me, QStringLiteral("bench-token-0123456789abcdef")));
    if (written.outcome != TokenKeyring::Outcome::Done)
        return QStringLiteral("the keyring did not keep the token");
    TokenKeyring::setLastAccount(baseUrl, me, QStringLiteral("我自己"));

    LocalCache cache(LocalCache::pathFor(baseUrl, me));
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - qint64(kRooms) * kPerRoom * 60000;
    QList<UserPtr> friends;
    QList<ChatGroupPtr> groups;
    ReadMarks marks;
    std::optional<Room> open;
    int seq = 0;
    for (int r = 0; r < kRooms; ++r) {
        RoomKey key = RoomKey::hall();
        QString peer, gid;
        if (r >= 1 && r <= kDirect) {
            auto u = std::make_shared<User>();
            u->id = peer = QStringLiteral("u0000friend%1").arg(r, 2, 10, QLatin1Char('0'));
            u->username = QStringLiteral("好友%1").arg(r);
            u->role = QStringLiteral("user");
            u->createdAt = t0 - r;
            friends << u;
            key = RoomKey::direct(peer);
        } else if (r > kDirect) {
            auto g = std::make_shared<ChatGroup>();
            g->id = gid = QStringLiteral("g0000group%1").arg(r, 2, 10, QLatin1Char('0'));
            g->name = QStringLiteral("项目组 %1").arg(r);
            g->owner = me;
            g->members << me;
            g->memberNames = QStringList{QStringLiteral("我自己")};
            for (int k = 0; k < 12; ++k) {
                g->members << QStringLiteral("u0000friend%1").arg(1 + (r + k) % kDirect, 2, 10, QLatin1Char('0'));
                *g->memberNames << QStringLiteral("好友%1").arg(1 + (r + k) % kDirect);
            }
            groups << g;
            key = RoomKey::group(gid);
        }
        QList<ChatMessagePtr> messages;
        for (int i = 0; i < kPerRoom; ++i) {
            auto m = std::make_shared<ChatMessage>();
            m->id = QStringLiteral("m%1").arg(++seq, 8, 10, QLatin1Char('0'));
            const bool mine = i % 3 == 0;
            // In a group, the friends take turns; in a conversation, the friend.
            const int other = peer.isEmpty() ? 1 + (r + i) % kDirect : r;
            m->from = mine ? me : QStringLiteral("u0000friend%1").arg(other, 2, 10, QLatin1Char('0'));
            m->fromName = mine ? QStringLiteral("我自己") : QStringLiteral("好友%1").arg(other);
            m->fromRole = QStringLiteral("user");
            m->content = phrase(seq);
            m->time = t0 + (qint64(r) * kPerRoom + i) * 60000;
            if (!peer.isEmpty())
                m->to = mine ? peer : me;
            if (!gid.isEmpty())
                m->gid = gid;
            messages << m;
        }
        cache.putMessages(key.toString(), messages);
        // Read up to the end but for a few rooms.
        marks.insert(key.toString(), messages.at(r % 10 == 3 ? kPerRoom - 4 : kPerRoom - 1)->id);
        if (r == 1) {
            open = Room{QStringLiteral("dm"), peer, friends.last()->username};
            kept->newestId = messages.last()->id;
        }
    }
    cache.setFriends(friends);
    cache.setGroups(groups);
    cache.setReadMarks(marks);
    cache.setOpenRoom(open);
    cache.setValue(QStringLiteral("features"), QStringLiteral("resume"));
    QEventLoop stored;
    cache.flush([&stored] { stored.quit(); });
    stored.exec();
    kept->sessions = kRooms;
    return {};
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QByteArray(argv[2]));

    QCoreApplication parent(argc, argv);
    // The machine is shared: more runs keep the medians steady.
    const int runs = argc >= 2 ? std::max(1, atoi(argv[1])) : 11;
    const QString self = QCoreApplication::applicationFilePath();

    // The kept run's keyring and cache, in a scratch home every child shares.
    KeyringSession session;
    QString whyNotKept = session.start(true);
    if (whyNotKept.isEmpty()) {
        session.adopt();
        g_childEnv = session.env();
        whyNotKept = keepLastRun(QStringLiteral("https://127.0.0.1:%1").arg(closedPort()), &g_kept);
    }

    std::vector<double> appMs, bareMs, appKb, bareKb, keptMs, keptKb;
    Sample s{};
    // One warm-up of each so all start from the same disk cache state.
    if (!measure(self, "bare", &s) || !measure(self, "app", &s)) {
        std::fprintf(stderr, "bench_startup: a child did not draw its first frame\n");
        return 1;
    }
    if (whyNotKept.isEmpty() && !measure(self, "cached", &s))
        whyNotKept = QStringLiteral("the kept run never showed its session list and open room");
    for (int i = 0; i < runs; ++i) {
        if (!measure(self, "bare", &s))
            return 1;
        bareMs.push_back(s.ms);
        bareKb.push_back(double(s.rssKb));
        if (!measure(self, "app", &s))
            return 1;
        appMs.push_back(s.ms);
        appKb.push_back(double(s.rssKb));
        if (!whyNotKept.isEmpty())
            continue;
        if (!measure(self, "cached", &s)) {
            whyNotKept = QStringLiteral("a kept run never showed its session list and open room");
            continue;
        }
        keptMs.push_back(s.ms);
        keptKb.push_back(double(s.rssKb));
    }
    const double am = median(appMs), bm = median(bareMs), ak = median(appKb), bk = median(bareKb);
    std::printf("start-up to first frame (median of %d, %s):\n", runs, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("  login screen   %8.1f ms   %8.1f MB resident\n", am, ak / 1024);
    std::printf("  bare window    %8.1f ms   %8.1f MB resident\n", bm, bk / 1024);
    std::printf("  ratio          %8.2fx      %8.2fx          (goal: time <= 1.30x, memory <= 1.50x)\n", am / bm,
                ak / bk);
    bench::verdict("bench_startup", "start-up to first frame, login screen / bare window (median)", am / bm, "<=", 1.3);
    bench::verdict("bench_startup", "resident memory at first frame, login screen / bare window (median)", ak / bk,
                   "<=", 1.5);

    // Measured only when every kept run showed its chats; otherwise the goal is missed.
    double kept = std::nan("");
    if (whyNotKept.isEmpty()) {
        const double km = median(keptMs), kk = median(keptKb);
        kept = km / am;
        std::printf("start-up from the kept login and cache (%d rooms x 200 messages), to the first frame "
                    "showing the session list and the open room's newest message (median of %d):\n",
                    g_kept.sessions, runs);
        std::printf("  kept run       %8.1f ms   %8.1f MB resident\n", km, kk / 1024);
        std::printf("  login screen   %8.1f ms   %8.1f MB resident\n", am, ak / 1024);
        std::printf("  ratio          %8.2fx      %8.2fx          (time goal <= 1.30x)\n", kept, kk / ak);
    } else {
        std::printf("start-up from the kept login and cache: not measured: %s\n", qPrintable(whyNotKept));
    }
    bench::verdict("bench_startup", "start-up to the kept chats on screen / to the login screen (median)", kept,
                   "<=", 1.3);
    return 0;
}
