#pragma once
// A TCP relay on 127.0.0.1 in front of another local port, so a test can break a client's link at
// will while the server behind it keeps running. It relays bytes only (TLS passes through
// untouched, and the server's certificate names 127.0.0.1, not a port).
//
//   TcpProxy proxy(server.port());             // listens on a free port
//   AppState a(std::make_shared<ServerConfig>(proxy.baseUrl()), timing);
//   proxy.holdFromServer(true);                // what the server sends is kept back ...
//   proxy.dropAll();                           // ... and lost when the links are cut
//   proxy.setRefusing(true);                   // new connections are closed at once
//
// Holding applies to every relayed connection, open or new, until it is switched off; bytes held
// are delivered when it is switched off, unless the connection was dropped first.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QTcpServer;
class QTcpSocket;

class TcpProxy : public QObject {
    Q_OBJECT
public:
    explicit TcpProxy(quint16 targetPort, QObject* parent = nullptr);
    ~TcpProxy() override;

    quint16 port() const;
    QString baseUrl() const;  // "https://127.0.0.1:<port>"

    void holdToServer(bool on);
    void holdFromServer(bool on);
    void setRefusing(bool on) { m_refusing = on; }
    // Aborts every relayed connection on both sides; held bytes are lost.
    void dropAll();
    int connectionCount() const;

private:
    struct Pair {
        QPointer<QTcpSocket> client, server;
        QByteArray toServer, fromServer;  // held or waiting for the server side to connect
        bool serverUp = false;
    };
    void onConnection();
    void flush(Pair& p);
    // Ends both sides: at once (`abort`), or after what was already written has gone out.
    static void close(Pair& p, bool abort);

    QTcpServer* m_listener;
    quint16 m_target;
    bool m_holdTo = false, m_holdFrom = false, m_refusing = false;
    QList<std::shared_ptr<Pair>> m_pairs;
};
