#include "social_server.h"

#include "test_ca.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJSEngine>
#include <QQmlEngine>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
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

// The head and body of one request at the front of `buf`, if complete.
bool takeRequest(QByteArray& buf, SocialServer::Request& out)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).compare("content-length", Qt::CaseInsensitive) == 0)
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    if (buf.size() < end + 4 + length)
        return false;
    out = {first.value(0), first.value(1), buf.mid(end + 4, length)};
    buf.remove(0, end + 4 + length);
    return true;
}

QHash<QQmlEngine*, SocialServer*>& attached()
{
    static QHash<QQmlEngine*, SocialServer*> map;
    return map;
}

}  // namespace

void SocialServer::attach(QQmlEngine* engine, SocialServer* server)
{
    if (!attached().contains(engine))
        QObject::connect(engine, &QObject::destroyed, [engine] { attached().remove(engine); });
    attached().insert(engine, server);
}

SocialServer* SocialServer::create(QQmlEngine* engine, QJSEngine*)
{
    SocialServer* server = attached().value(engine);
    if (server)
        QJSEngine::setObjectOwnership(server, QJSEngine::CppOwnership);
    return server;
}

SocialServer::SocialServer(QObject* parent) :
    QObject(parent),
    m_server(new QSslServer(this)),
    m_ws(new QWebSocketServer(QStringLiteral("social-test"), QWebSocketServer::NonSecureMode, this))
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(readFile(TestCa::instance().serverCertPath()), QSsl::Pem));
    conf.setPrivateKey(QSslKey(readFile(TestCa::instance().serverKeyPath()), QSsl::Ec, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(conf);
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, &SocialServer::onConnection);
    connect(m_ws, &QWebSocketServer::newConnection, this, &SocialServer::onLink);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("SocialServer cannot listen on 127.0.0.1");
}

SocialServer::~SocialServer() = default;

QString SocialServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_server->serverPort());
}

void SocialServer::onConnection()
{
    while (m_server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void SocialServer::onReadable(QSslSocket* socket)
{
    // A WebSocket handshake goes to the WebSocket server untouched (it reads the request itself).
    const QByteArray head = socket->peek(4096);
    if (head.contains("\r\n\r\n") && head.toLower().contains("upgrade: websocket")) {
        disconnect(socket, &QSslSocket::readyRead, this, nullptr);
        m_ws->handleConnection(socket);
        return;
    }
    QByteArray buf = socket->property("socialBuffer").toByteArray() + socket->readAll();
    Request request;
    if (!takeRequest(buf, request)) {
        socket->setProperty("socialBuffer", buf);
        return;
    }
    m_requests.append(request);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    if (m_holding)
        m_held.append(socket);
    else
        answer(socket);
}

void SocialServer::answer(QSslSocket* socket)
{
    const Reply reply = m_queue.isEmpty() ? m_fixed : m_queue.takeFirst();
    socket->write("HTTP/1.1 " + QByteArray::number(reply.status)
                  + " Canned\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    socket->disconnectFromHost();
}

void SocialServer::release()
{
    m_holding = false;
    const auto held = std::exchange(m_held, {});
    for (const auto& s : held)
        if (s)
            answer(s);
}

void SocialServer::setReply(int status, const QString& body)
{
    m_fixed = {status, body.toUtf8()};
}

void SocialServer::enqueueReply(int status, const QString& body)
{
    m_queue.append({status, body.toUtf8()});
}

QStringList SocialServer::requests() const
{
    QStringList out;
    for (const Request& r : m_requests)
        out << QString::fromUtf8(r.method + ' ' + r.target);
    return out;
}

QStringList SocialServer::requestBodies() const
{
    QStringList out;
    for (const Request& r : m_requests)
        out << QString::fromUtf8(r.body);
    return out;
}

void SocialServer::onLink()
{
    while (QWebSocket* link = m_ws->nextPendingConnection()) {
        m_links.append(link);
        connect(link, &QWebSocket::disconnected, link, &QObject::deleteLater);
        connect(link, &QWebSocket::textMessageReceived, this, [this, link](const QString& text) {
            if (text == QLatin1String("ping"))
                return;
            if (text.contains(QLatin1String("\"type\":\"auth\""))) {
                link->sendTextMessage(m_hello);
                return;
            }
            m_commands << text;
            Q_EMIT commandReceived(text);
        });
    }
}

void SocialServer::push(const QString& json)
{
    for (const auto& link : std::as_const(m_links))
        if (link)
            link->sendTextMessage(json);
}

bool SocialServer::linkUp() const
{
    for (const auto& link : m_links)
        if (link && link->state() == QAbstractSocket::ConnectedState)
            return true;
    return false;
}
