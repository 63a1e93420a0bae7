/*
 * Serves canned HTTP replies and a WebSocket link from one TLS port, driven by the event loop.
 * onConnection() hands each socket to onReadable(), which either passes it whole to the WebSocket
 * server or gathers bytes until a request is complete, records it and answers or holds it. A reply
 * comes from the queue first, then from the fixed one. On the link, a ping is dropped, an auth
 * frame gets the hello, and other text is recorded and signalled.
 */
#include "social_server.h"

#include "https_fixture.h"
#include "test_ca.h"

#include <QHash>
#include <QHostAddress>
#include <QJSEngine>
#include <QQmlEngine>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <stdexcept>

namespace {

QHash<QQmlEngine*, SocialServer*>& attached()
{
    static QHash<QQmlEngine*, SocialServer*> map;
    return map;
}

}  // namespace

void SocialServer::attach(QQmlEngine* engine, SocialServer* server)
{
    // One hook per engine, even if attach() is called again with another server. Without the
    // removal, a later engine at the same address would find a stale pointer.
    if (!attached().contains(engine))
        QObject::connect(engine, &QObject::destroyed, [engine] { attached().remove(engine); });
    attached().insert(engine, server);
}

SocialServer* SocialServer::create(QQmlEngine* engine, QJSEngine*)
{
    SocialServer* server = attached().value(engine);
    // Keeps the QML engine from taking the singleton as its own and deleting it. An engine with no
    // attached server gets null.
    if (server)
        QJSEngine::setObjectOwnership(server, QJSEngine::CppOwnership);
    return server;
}

// The WebSocket server runs in non-secure mode and never listens: it is given sockets on which
// QSslServer has already done TLS.
SocialServer::SocialServer(QObject* parent) :
    QObject(parent),
    m_server(new QSslServer(this)),
    m_ws(new QWebSocketServer(QStringLiteral("social-test"), QWebSocketServer::NonSecureMode, this))
{
    m_server->setSslConfiguration(
        HttpsFixture::serverTls(TestCa::instance().serverCertPath(), TestCa::instance().serverKeyPath()));
    // This signal comes once a socket is in the pending queue; newConnection can come earlier,
    // when there is nothing to take yet.
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, &SocialServer::onConnection);
    connect(m_ws, &QWebSocketServer::newConnection, this, &SocialServer::onLink);
    // Port 0 lets the system pick a free port, which baseUrl() then reads back.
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
        // Bytes that came before the connect above have already had their readyRead, so they are
        // handled here.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void SocialServer::onReadable(QSslSocket* socket)
{
    // A WebSocket handshake goes to the WebSocket server untouched (it reads the request itself).
    const QByteArray head = socket->peek(4096);
    if (head.contains("\r\n\r\n") && head.toLower().contains("upgrade: websocket")) {
        // Later WebSocket frames on this socket must not be read here as HTTP.
        disconnect(socket, &QSslSocket::readyRead, this, nullptr);
        m_ws->handleConnection(socket);
        return;
    }
    // A request may come in pieces: the part so far waits in a property of the socket and is
    // joined with the next one.
    QByteArray buf = socket->property("socialBuffer").toByteArray() + socket->readAll();
    Request request;
    if (!HttpsFixture::takeRequest(buf, request)) {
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
    // The reply is chosen when answering, not when the request arrives, so one queued during a
    // hold is still used.
    const Reply reply = m_queue.isEmpty() ? m_fixed : m_queue.takeFirst();
    socket->write("HTTP/1.1 " + QByteArray::number(reply.status)
                  + " Canned\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    socket->disconnectFromHost();
}

void SocialServer::release()
{
    m_holding = false;
    // The list is emptied before answering, so no socket is answered twice; those whose client has
    // gone are null and skipped.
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
            // Matches compact JSON only, with no space after the colon. The hello is read at this
            // moment, so setHello() must come before the client authenticates.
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
