// Receive rate of the real-time link. A wss server on 127.0.0.1, in a thread of its own, pushes
// N realistic hall messages as fast as it can; in the same run we measure
//   (a) a bare QWebSocket client that only counts the frames, and
//   (b) WsService + AppState handling them: decoded, stored in the hall, notified;
// and, to show where the time goes, WsService alone storing the decoded messages in a list.
// Each side is run several times, alternating, and the best round is kept. Two figures per side:
// the wall-clock rate (server start to last frame handled) and the rate per second of CPU time
// of the receiving thread, which stays meaningful on a machine busy with other work.
//
// Usage: bench_ws_receive [N] [rounds] [bare|link|store]  (the last runs one side only, for profiling)

#include "app_models.h"
#include "app_state.h"
#include "config.h"
#include "test_ca.h"
#include "verdict.h"
#include "ws_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>

using Clock = std::chrono::steady_clock;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// A hall message as the server sends it: about 330 bytes, mostly Chinese text.
QString globalFrame(int i)
{
    return QStringLiteral(
               R"({"type":"global","id":"msg_%1","from":"u%2","fromName":"用户%2","fromAvatar":"/uploads/avatars/u%2.png","fromRole":"user","content":"第%1条消息：今天下午三点在三楼会议室开周会，请大家带上电脑和本周的进度 👍","time":%3})")
        .arg(i)
        .arg(i % 50)
        .arg(1765800000000LL + i);
}

// A WebSocket frame from the server (unmasked, final, text).
QByteArray serverFrame(const QByteArray& payload)
{
    QByteArray f;
    f.append(char(0x81));
    const qsizetype n = payload.size();
    if (n < 126) {
        f.append(char(n));
    } else if (n < 65536) {
        f.append(char(126));
        f.append(char(n >> 8));
        f.append(char(n & 0xff));
    } else {
        f.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.append(char((quint64(n) >> shift) & 0xff));
    }
    return f + payload;
}

// The pushing server, in a thread of its own. It speaks just enough WebSocket to push: the
// opening handshake, then the client's small masked text frames. When a client sends "go" (the
// bare client) or its auth frame (the service), it pushes every frame, pre-encoded, in large
// writes, so that the server is never what limits the rate being measured.
class Pusher : public QTcpServer {
    Q_OBJECT
public:
    explicit Pusher(int n)
    {
        for (int i = 0; i < n; ++i)
            m_blob += serverFrame(globalFrame(i).toUtf8());
        m_hello = serverFrame(R"({"type":"hello","self":{"id":"me","username":"我"},"globalMsgs":[]})");
    }
    std::atomic<qint64> startNs{0};

    Q_INVOKABLE quint16 start()
    {
        listen(QHostAddress::LocalHost, 0);
        return serverPort();
    }

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* s = new QSslSocket(this);
        s->setSocketDescriptor(fd);
        s->setLocalCertificate(QSslCertificate(readFile(TestCa::instance().serverCertPath())));
        s->setPrivateKey(QSslKey(readFile(TestCa::instance().serverKeyPath()), QSsl::Ec));
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        auto buffer = std::make_shared<QByteArray>();
        auto upgraded = std::make_shared<bool>(false);
        connect(s, &QSslSocket::readyRead, s, [this, s, buffer, upgraded] {
            *buffer += s->readAll();
            if (!*upgraded) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                QByteArray key;
                for (const QByteArray& line : buffer->left(end).split('\n'))
                    if (line.toLower().startsWith("sec-websocket-key:"))
                        key = line.mid(18).trimmed();
                const QByteArray accept
                    = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                          .toBase64();
                s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: "
                         + accept + "\r\n\r\n");
                buffer->remove(0, end + 4);
                *upgraded = true;
            }
            // Client frames: masked, small; a close frame ends the link.
            while (buffer->size() >= 6) {
                const int opcode = uchar(buffer->at(0)) & 0x0f;
                qsizetype len = uchar(buffer->at(1)) & 0x7f;
                qsizetype header = 6;
                if (len == 126) {
                    if (buffer->size() < 8)
                        return;
                    len = (qsizetype(uchar(buffer->at(2))) << 8) | uchar(buffer->at(3));
                    header = 8;
                }
                if (buffer->size() < header + len)
                    return;
                const QByteArray mask = buffer->mid(header - 4, 4);
                QByteArray payload = buffer->mid(header, len);
                for (qsizetype i = 0; i < payload.size(); ++i)
                    payload[i] = char(payload[i] ^ mask[i % 4]);
                buffer->remove(0, header + len);
                if (opcode == 0x8) {
                    s->disconnectFromHost();
                    return;
                }
                if (payload == "go")
                    push(s, false);
                else if (payload.contains("\"auth\""))
                    push(s, true);
            }
        });
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
        s->startServerEncryption();
    }

private:
    // Keeps the socket's send buffer topped up rather than queueing every frame at once: the
    // frames go out as fast as TCP takes them, as from a real server, without a huge user-space
    // buffer on either side.
    void push(QSslSocket* s, bool hello)
    {
        if (hello)
            s->write(m_hello);
        startNs = Clock::now().time_since_epoch().count();
        auto at = std::make_shared<qsizetype>(0);
        auto refill = [this, s, at] {
            constexpr qsizetype chunk = 64 * 1024;
            while (*at < m_blob.size() && s->encryptedBytesToWrite() + s->bytesToWrite() < 2 * chunk) {
                s->write(m_blob.constData() + *at, std::min(chunk, m_blob.size() - *at));
                *at += chunk;
            }
        };
        connect(s, &QSslSocket::encryptedBytesWritten, s, refill);
        refill();
    }

    QByteArray m_blob;
    QByteArray m_hello;
};

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Rates {
    double wall = 0;  // frames per second of wall-clock time
    double cpu = 0;  // frames per second of the receiving thread's CPU time
};

// Runs the loop until quit, or a minute has passed.
void runUntilQuit(QEventLoop& loop)
{
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
}

Rates rates(const Pusher& pusher, int n, qint64 lastNs, qint64 cpuNs)
{
    if (!lastNs)
        return {};
    return {n / (double(lastNs - pusher.startNs.load()) / 1e9), n / (double(cpuNs) / 1e9)};
}

Rates bareRate(Pusher& pusher, const QString& url, int n)
{
    QWebSocket socket;
    QEventLoop loop;
    int received = 0;
    qint64 lastNs = 0;
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&] { socket.sendTextMessage(QStringLiteral("go")); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString&) {
        if (++received == n) {
            lastNs = Clock::now().time_since_epoch().count();
            loop.quit();
        }
    });
    const qint64 cpu0 = threadCpuNs();
    socket.open(QUrl(url));
    runUntilQuit(loop);
    const qint64 cpu = threadCpuNs() - cpu0;
    socket.close();
    return rates(pusher, n, lastNs, cpu);
}

// WsService alone, its hall messages kept in a plain list: how much of (b) is the link's own.
Rates linkOnlyRate(Pusher& pusher, std::shared_ptr<const ServerConfig> config, int n)
{
    WsTiming timing;
    timing.authDelay = std::chrono::milliseconds(0);
    WsService ws(config, timing);
    QEventLoop loop;
    QList<ChatMessagePtr> stored;
    qint64 lastNs = 0;
    ws.onGlobal = [&](ChatMessagePtr m) {
        stored.append(std::move(m));
        if (stored.size() == n) {
            lastNs = Clock::now().time_since_epoch().count();
            loop.quit();
        }
    };
    const qint64 cpu0 = threadCpuNs();
    ws.connect(QStringLiteral("bench-token"));
    runUntilQuit(loop);
    const qint64 cpu = threadCpuNs() - cpu0;
    ws.disconnect();
    return rates(pusher, n, lastNs, cpu);
}

Rates serviceRate(Pusher& pusher, std::shared_ptr<const ServerConfig> config, int n)
{
    WsTiming timing;
    timing.authDelay = std::chrono::milliseconds(0);
    AppState state(config, timing);
    AppModels models(state);  // as in the app: the long-lived models follow the store
    WsService& ws = state.ws();
    // Count each message once the store has handled it (stored and notified).
    QEventLoop loop;
    int handled = 0;
    qint64 lastNs = 0;
    auto storeGlobal = ws.onGlobal;
    ws.onGlobal = [&](ChatMessagePtr m) {
        storeGlobal(std::move(m));
        if (++handled == n) {
            lastNs = Clock::now().time_since_epoch().count();
            loop.quit();
        }
    };
    const qint64 cpu0 = threadCpuNs();
    ws.connect(QStringLiteral("bench-token"));
    runUntilQuit(loop);
    const qint64 cpu = threadCpuNs() - cpu0;
    ws.disconnect();
    return rates(pusher, n, lastNs, cpu);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 20000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    TestCa::instance().trustInQt();

    QThread serverThread;
    auto* pusher = new Pusher(n);
    pusher->moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(pusher, "start", Qt::BlockingQueuedConnection, Q_RETURN_ARG(quint16, port));
    auto config = std::make_shared<const ServerConfig>(QStringLiteral("https://localhost:%1").arg(port));

    Rates bare, link, service;
    auto best = [](Rates a, Rates b) { return Rates{std::max(a.wall, b.wall), std::max(a.cpu, b.cpu)}; };
    for (int r = 0; r < rounds; ++r) {
        const Rates b = only.isEmpty() || only == "bare" ? bareRate(*pusher, config->wsUrl(), n) : Rates{};
        const Rates l = only.isEmpty() || only == "link" ? linkOnlyRate(*pusher, config, n) : Rates{};
        const Rates s = only.isEmpty() || only == "store" ? serviceRate(*pusher, config, n) : Rates{};
        std::printf("round %d: bare %.0f/s (cpu %.0f/s), WsService %.0f/s (cpu %.0f/s), WsService+AppState %.0f/s "
                    "(cpu %.0f/s)\n",
                    r + 1, b.wall, b.cpu, l.wall, l.cpu, s.wall, s.cpu);
        bare = best(bare, b);
        link = best(link, l);
        service = best(service, s);
    }
    std::printf("frames per run: %d (%d bytes each on average), best of %d rounds\n", n,
                int(globalFrame(n / 2).toUtf8().size()), rounds);
    std::printf("                                       wall clock          per CPU second\n");
    std::printf("(a) bare QWebSocket receive:         %9.0f frames/s   %9.0f frames/s\n", bare.wall, bare.cpu);
    std::printf("    WsService into a list:           %9.0f frames/s   %9.0f frames/s\n", link.wall, link.cpu);
    std::printf("(b) WsService + AppState handling:   %9.0f frames/s   %9.0f frames/s\n", service.wall, service.cpu);
    const double wallPct = bare.wall > 0 ? 100.0 * service.wall / bare.wall : 0.0;
    const double cpuPct = bare.cpu > 0 ? 100.0 * service.cpu / bare.cpu : 0.0;
    std::printf("ratio (b)/(a):                       %9.1f %%          %9.1f %%   (goal >= 70 %%)\n", wallPct, cpuPct);
    if (only.isEmpty()) {
        bench::verdict("bench_ws_receive", "hall frames handled by WsService + AppState / bare receive, wall clock",
                       wallPct, ">=", 70, " %", 1);
        bench::verdict("bench_ws_receive", "hall frames handled by WsService + AppState / bare receive, per CPU second",
                       cpuPct, ">=", 70, " %", 1);
    }
    const bool ok = !only.isEmpty() || (bare.wall > 0 && link.wall > 0 && service.wall > 0);

    QMetaObject::invokeMethod(pusher, &QObject::deleteLater);
    serverThread.quit();
    serverThread.wait();
    return ok ? 0 : 1;
}

#include "bench_ws_receive.moc"
