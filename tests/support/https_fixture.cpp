/*
 * Runs a local TLS server that reads HTTP requests and answers them with replies chosen
 * beforehand. A new connection is wired to `onReadable`, which gathers bytes until `takeRequest`
 * finds a whole request, records it, asks `replyFor` for the answer and writes it out. Bytes of an
 * unfinished request stay on the socket itself, so connections do not mix, while the request log
 * and the reply sources are shared by all connections. Everything is driven by Qt signals, so the
 * thread that owns the fixture must run an event loop.
 */
#include "https_fixture.h"

#include "test_ca.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <stdexcept>

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

}  // namespace

// On false, both `buf` and `out` are left untouched, so the caller can append more bytes and try
// again from the start. The body length comes only from Content-Length; without that header the
// body is empty.
bool HttpsFixture::takeRequest(QByteArray& buf, Request& out)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    // `value()` yields an empty array past the end, so a short request line gives an empty method
    // or target instead of an assertion.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    HttpsFixture::Request r;
    r.method = requestLine.value(0);
    r.target = requestLine.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at '\n' leaves a '\r' on each line but the last, whose line ending was cut off
        // at `end`.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        if (line.left(colon).compare("content-length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    // With the blank line found at 100 and a Content-Length of 20, the request is complete at 124
    // bytes.
    if (buf.size() < end + 4 + length)
        return false;
    r.body = buf.mid(end + 4, length);
    buf.remove(0, end + 4 + length);
    out = std::move(r);
    return true;
}

QSslConfiguration HttpsFixture::serverTls(const QString& certPath, const QString& keyPath)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(readFile(certPath), QSsl::Pem));
    // The key file must hold an elliptic-curve key in PEM form; the algorithm is not detected.
    conf.setPrivateKey(QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
    return conf;
}

QList<QByteArray> HttpsFixture::Request::headerValues(const QByteArray& name) const
{
    QList<QByteArray> out;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            out.append(value);
    return out;
}

HttpsFixture::HttpsFixture(QObject* parent) :
    HttpsFixture(TestCa::instance().serverCertPath(), TestCa::instance().serverKeyPath(), parent)
{ }

HttpsFixture::HttpsFixture(const QString& certPath, const QString& keyPath, QObject* parent) :
    QObject(parent),
    m_server(new QSslServer(this))
{
    m_server->setSslConfiguration(serverTls(certPath, keyPath));
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, &HttpsFixture::onConnection);
    // Port 0 lets the system pick a free port, which `port()` reads back.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("HttpsFixture cannot listen on 127.0.0.1");
}

HttpsFixture::~HttpsFixture() = default;

quint16 HttpsFixture::port() const
{
    return m_server->serverPort();
}

QString HttpsFixture::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

void HttpsFixture::setReply(int status, QByteArray body, QByteArray contentType)
{
    m_fixed = Reply{status, std::move(body), std::move(contentType), false, {}};
}

void HttpsFixture::enqueue(Reply reply)
{
    m_queue.append(std::move(reply));
}

void HttpsFixture::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

HttpsFixture::Reply HttpsFixture::replyFor(const Request& request)
{
    // A queued reply is used up by one request, whereas the handler and the fixed reply serve
    // repeatedly.
    if (!m_queue.isEmpty())
        return m_queue.takeFirst();
    if (m_handler)
        return m_handler(request);
    return m_fixed;
}

void HttpsFixture::onConnection()
{
    while (m_server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // Data may have arrived before `readyRead` was connected, and no further signal is certain
        // to announce it.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void HttpsFixture::onReadable(QSslSocket* socket)
{
    QByteArray buf = socket->property("halcyraBuffer").toByteArray() + socket->readAll();
    Request request;
    if (!takeRequest(buf, request)) {
        socket->setProperty("halcyraBuffer", buf);
        return;
    }
    socket->setProperty("halcyraBuffer", QByteArray());
    // Recorded before the reply is chosen and the signal emitted, so handlers and slots already
    // find this request last in `requests()`.
    m_requests.append(request);
    const Reply reply = replyFor(request);
    Q_EMIT requestReceived();
    // Hanging up happens at once; `delayMs` has no effect here.
    if (reply.hangUp) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Canned\r\n";
    if (!reply.contentType.isEmpty())
        out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    const auto send = [socket, out] {
        socket->write(out);
        socket->disconnectFromHost();  // after the pending bytes are written
    };
    // The socket is the timer's context, so the delayed send is dropped if the socket is destroyed
    // first.
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, send);
    else
        send();
}
