#include "ws_channel.h"

#include "logging.h"

#include <QMetaEnum>
#include <QWebSocket>
#include <utility>

WsChannel::WsChannel(const QUrl& url, QObject* parent) :
    QObject(parent),
    m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    connect(m_socket, &QWebSocket::connected, this, &WsChannel::onConnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        m_lastHeard.start();
        if (m_state == State::Open)
            Q_EMIT textReceived(text);
    });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        m_lastHeard.start();
        if (m_state == State::Open)
            Q_EMIT binaryReceived(data);
    });
    connect(m_socket, &QWebSocket::pong, this, [this] { m_lastHeard.start(); });
    // Qt reports a refused connection as disconnected then error, an aborted one as error then
    // disconnected, a normal close as disconnected alone: fold them into one end per link.
    connect(m_socket, &QWebSocket::disconnected, this, &WsChannel::onGone);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        onGone();
    });
    m_lastHeard.start();  // a handshake that never ends is silence too
    // The socket's read buffer stays unbounded: with a bounded one, Qt 6.4's TLS socket can stall
    // on a frame larger than the bound.
    m_socket->open(url);
}

WsChannel::~WsChannel()
{
    // The socket is our child; stop it from calling back into a half-destroyed object.
    m_socket->disconnect(this);
}

void WsChannel::sendText(const QString& text)
{
    switch (m_state) {
    case State::Connecting:
        m_pending.append(text);
        break;
    case State::Open:
        m_socket->sendTextMessage(text);
        break;
    case State::Ended:
        break;
    }
}

qint64 WsChannel::silentForMs() const
{
    return m_lastHeard.isValid() ? m_lastHeard.elapsed() : 0;
}

void WsChannel::ping()
{
    if (m_state == State::Open)
        m_socket->ping();
}

void WsChannel::close()
{
    if (m_state == State::Ended)
        return;
    const bool wasOpen = m_state == State::Open;
    m_state = State::Ended;
    m_pending.clear();
    if (wasOpen)
        m_socket->close();
    else
        m_socket->abort();
}

void WsChannel::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_state = State::Open;
    m_lastHeard.start();
    qCDebug(lcLink, "link open");
    // Frames handed over during the handshake go out first, in the order they were given.
    const QStringList held = std::exchange(m_pending, {});
    for (const QString& text : held) {
        if (m_state != State::Open)
            break;
        m_socket->sendTextMessage(text);
    }
}

void WsChannel::onGone()
{
    if (m_state == State::Ended)
        return;
    m_state = State::Ended;
    m_pending.clear();
    m_closeCode = int(m_socket->closeCode());
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error != QAbstractSocket::UnknownSocketError)
        m_endReason = QString::fromLatin1(QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error));
    else
        m_endReason
            = QStringLiteral("closed by the peer (code %1%2)")
                  .arg(int(m_socket->closeCode()))
                  .arg(m_socket->closeReason().isEmpty() ? QString() : QStringLiteral(", ") + m_socket->closeReason());
    Q_EMIT ended();
}
