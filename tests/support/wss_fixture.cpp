/*
 * A secure WebSocket server on a free localhost port that records its links and the frames they
 * receive, for a test to inspect or answer. onNewConnection() appends a link and connects handlers
 * that find it again by index; links are not removed when they close, so an index keeps its
 * meaning. The handlers run in the event loop, which the wait methods turn until their condition
 * holds or the time is up. stopListening() and listen() take the server away and bring it back on
 * the same port.
 */
#include "wss_fixture.h"

#include "config.h"
#include "test_ca.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <stdexcept>

namespace {
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

// A self-signed localhost certificate, made once per process.
const QTemporaryDir& selfSignedDir()
{
    static QTemporaryDir dir;
    // Runs once, and its result is kept: after a failure each later call throws without trying
    // openssl again.
    static const bool made = [] {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("openssl"),
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 "self.key", "-out", "self.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }();
    if (!made)
        throw std::runtime_error("openssl could not make a self-signed certificate");
    return dir;
}
}  // namespace

WssFixture::WssFixture(Certificate certificate, QObject* parent) : QObject(parent)
{
    // Done once per process, and before any socket of this fixture, since a socket takes the
    // default TLS configuration when it is created. The self-signed certificate is not issued by
    // this CA, so trusting the CA does not cover it.
    static const bool trusted = [] {
        TestCa::instance().trustInQt();
        return true;
    }();
    Q_UNUSED(trusted);
    m_clock.start();

    m_server = new QWebSocketServer(QStringLiteral("halcyra-test"), QWebSocketServer::SecureMode, this);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QString certPath
        = certificate == SelfSigned ? selfSignedDir().path() + "/self.crt" : TestCa::instance().serverCertPath();
    const QString keyPath
        = certificate == SelfSigned ? selfSignedDir().path() + "/self.key" : TestCa::instance().serverKeyPath();
    tls.setLocalCertificate(QSslCertificate(readFile(certPath)));
    // The algorithm has to match the prime256v1 keys that openssl made; with another one the key
    // would not load.
    tls.setPrivateKey(QSslKey(readFile(keyPath), QSsl::Ec));
    // Concerns the server's side only: it does not ask clients for a certificate. What a client
    // checks is up to its own configuration.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(tls);
    connect(m_server, &QWebSocketServer::newConnection, this, &WssFixture::onNewConnection);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("wss fixture cannot listen: " + m_server->errorString().toStdString());
    // Kept because the server no longer reports a port once closed, while listen() and baseUrl()
    // still need it.
    m_port = m_server->serverPort();
}

WssFixture::~WssFixture()
{
    for (Link& l : m_links)
        if (l.socket) {
            // abort() can emit disconnected, and the handler would then change m_links and emit
            // linkEnded in the middle of destruction.
            l.socket->disconnect(this);
            l.socket->abort();
        }
}

QString WssFixture::baseUrl() const
{
    return QStringLiteral("https://localhost:%1").arg(m_port);
}

std::shared_ptr<const ServerConfig> WssFixture::config() const
{
    return std::make_shared<ServerConfig>(baseUrl());
}

void WssFixture::stopListening()
{
    m_server->close();
}

bool WssFixture::listen()
{
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, m_port);
}

QStringList WssFixture::texts(int i) const
{
    QStringList out;
    for (const Frame& f : m_links.at(i).frames)
        if (!f.binary)
            out.append(f.text);
    return out;
}

// Does nothing when the link has no socket any more, but the index must exist, unlike in
// waitForFrames() and waitForEnd(), which check it.
void WssFixture::push(int i, const QString& text)
{
    if (QWebSocket* s = m_links.at(i).socket)
        s->sendTextMessage(text);
}

void WssFixture::pushBinary(int i, const QByteArray& data)
{
    if (QWebSocket* s = m_links.at(i).socket)
        s->sendBinaryMessage(data);
}

void WssFixture::closeLink(int i, int code)
{
    if (QWebSocket* s = m_links.at(i).socket)
        s->close(QWebSocketProtocol::CloseCode(code));
}

void WssFixture::closeAll()
{
    for (int i = 0; i < linkCount(); ++i)
        closeLink(i);
}

// Closed links count too: after one drop, a reconnect is awaited with n = 2.
bool WssFixture::waitForLinks(int n, int timeoutMs)
{
    return QTest::qWaitFor([&] { return linkCount() >= n; }, timeoutMs);
}

bool WssFixture::waitForFrames(int i, int n, int timeoutMs)
{
    return QTest::qWaitFor([&] { return i < linkCount() && m_links.at(i).frames.size() >= n; }, timeoutMs);
}

// A link that has not opened yet does not count as ended, so this waits for it to open and then to
// end.
bool WssFixture::waitForEnd(int i, int timeoutMs)
{
    return QTest::qWaitFor([&] { return i < linkCount() && !isUp(i); }, timeoutMs);
}

void WssFixture::onNewConnection()
{
    while (QWebSocket* s = m_server->nextPendingConnection()) {
        s->setParent(this);
        // One frame per message, as the chat server sends them: Qt 6.4's client drops the link
        // when a fragmented text message splits a UTF-8 sequence between two frames.
        s->setOutgoingFrameSize(QWebSocket::maxOutgoingFrameSize());
        // The handlers capture the index and not a reference, since appending another link may
        // move the elements.
        const int i = linkCount();
        Link l;
        l.socket = s;
        l.path = s->requestUrl().path();
        l.openedAtMs = nowMs();
        m_links.append(l);
        connect(s, &QWebSocket::textMessageReceived, this, [this, i](const QString& text) {
            // Stored before onText runs, so the callback already finds this message in texts().
            m_links[i].frames.append({false, text, {}, nowMs()});
            if (onText)
                onText(i, text);
        });
        connect(s, &QWebSocket::binaryMessageReceived, this, [this, i](const QByteArray& data) {
            m_links[i].frames.append({true, {}, data, nowMs()});
        });
        connect(s, &QWebSocket::disconnected, this, [this, i] {
            // A negative time marks a link that has not ended; the check keeps the first end time
            // and emits linkEnded once per link.
            if (m_links[i].endedAtMs < 0) {
                m_links[i].endedAtMs = nowMs();
                Q_EMIT linkEnded(i);
            }
        });
        // Comes after the link is stored and its handlers are connected, so a receiver can use the
        // index at once, for instance to push a message.
        Q_EMIT linkOpened(i);
        if (m_closeOnOpen)
            s->close();
    }
}
