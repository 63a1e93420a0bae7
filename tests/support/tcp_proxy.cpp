/*
 * Relays bytes between clients and one local port, with a pair of sockets and two buffers for each
 * connection. Incoming data goes into a buffer first, and flush() alone passes it on, so new data,
 * the server side coming up and a hold being switched off all take the same way out. m_pairs keeps
 * the pairs alive, and a pair leaves that list before close() ends its sockets. It all runs on
 * signals, so bytes move only while the event loop turns.
 */
#include "tcp_proxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <utility>

TcpProxy::TcpProxy(quint16 targetPort, QObject* parent) :
    QObject(parent),
    m_listener(new QTcpServer(this)),
    m_target(targetPort)
{
    m_listener->listen(QHostAddress::LocalHost, 0);
    connect(m_listener, &QTcpServer::newConnection, this, &TcpProxy::onConnection);
}

TcpProxy::~TcpProxy()
{
    dropAll();
}

quint16 TcpProxy::port() const
{
    return m_listener->serverPort();
}

QString TcpProxy::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

int TcpProxy::connectionCount() const
{
    return int(m_pairs.size());
}

void TcpProxy::holdToServer(bool on)
{
    m_holdTo = on;
    for (const auto& p : std::as_const(m_pairs))
        flush(*p);
}

void TcpProxy::holdFromServer(bool on)
{
    m_holdFrom = on;
    for (const auto& p : std::as_const(m_pairs))
        flush(*p);
}

void TcpProxy::dropAll()
{
    // The list is emptied first, so an `end` call still in the queue finds no pair and does
    // nothing.
    const auto pairs = std::exchange(m_pairs, {});
    for (const auto& p : pairs)
        close(*p, true);
}

void TcpProxy::onConnection()
{
    while (QTcpSocket* client = m_listener->nextPendingConnection()) {
        if (m_refusing) {
            client->abort();
            client->deleteLater();
            continue;
        }
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        pair->server = new QTcpSocket(this);
        m_pairs.append(pair);
        Pair* p = pair.get();  // valid while the sockets' connections to this object exist
        // Weak, so that the handler does not keep the pair alive. Several signals can report the
        // same ending, and only the first finds the pair in the list.
        const std::weak_ptr<Pair> weak = pair;
        const auto end = [this, weak] {
            const auto held = weak.lock();
            if (!held || !m_pairs.removeOne(held))
                return;  // already dropped
            flush(*held);
            close(*held, false);
        };
        connect(client, &QTcpSocket::readyRead, this, [this, p] {
            p->toServer += p->client->readAll();
            flush(*p);
        });
        // The client may send before this connection is up; its bytes wait in toServer until now.
        connect(p->server, &QTcpSocket::connected, this, [this, p] {
            p->serverUp = true;
            flush(*p);
        });
        connect(p->server, &QTcpSocket::readyRead, this, [this, p] {
            p->fromServer += p->server->readAll();
            flush(*p);
        });
        // Either side ending ends the relay, as a cut cable would.
        connect(client, &QTcpSocket::disconnected, this, end, Qt::QueuedConnection);
        connect(p->server, &QTcpSocket::disconnected, this, end, Qt::QueuedConnection);
        // A refused connection raises an error but no disconnected signal, as it was never
        // connected. The queued call keeps the sockets from being torn down inside their own
        // signal.
        connect(p->server, &QTcpSocket::errorOccurred, this, end, Qt::QueuedConnection);
        p->server->connectToHost(QHostAddress::LocalHost, m_target);
    }
}

void TcpProxy::flush(Pair& p)
{
    if (!m_holdTo && p.serverUp && p.server && !p.toServer.isEmpty())
        p.server->write(std::exchange(p.toServer, {}));
    if (!m_holdFrom && p.client && !p.fromServer.isEmpty())
        p.client->write(std::exchange(p.fromServer, {}));
}

void TcpProxy::close(Pair& p, bool abort)
{
    for (QTcpSocket* s : {p.client.data(), p.server.data()}) {
        if (!s)
            continue;
        // Cuts the raw-pointer lambdas off before the pair goes.
        s->disconnect();
        if (abort) {
            s->abort();
            s->deleteLater();
            continue;
        }
        // Gone once what was written has left.
        connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        s->disconnectFromHost();
        // A socket that is already unconnected sends no further disconnected signal, so it has to
        // be deleted here.
        if (s->state() == QAbstractSocket::UnconnectedState)
            s->deleteLater();
    }
}
