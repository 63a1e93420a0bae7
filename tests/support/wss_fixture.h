#pragma once
// A real wss server on 127.0.0.1 for tests of the real-time link: TLS with the test CA's
// localhost certificate, every link and every frame recorded, frames pushed and links closed on
// demand, new connections refused by ceasing to listen.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QWebSocket;
class QWebSocketServer;
class ServerConfig;

class WssFixture : public QObject {
    Q_OBJECT
public:
    struct Frame {
        bool binary = false;
        QString text;  // text frames
        QByteArray data;  // binary frames
        qint64 atMs = 0;  // on the fixture's clock
    };
    struct Link {
        QPointer<QWebSocket> socket;
        QString path;
        qint64 openedAtMs = 0;
        qint64 endedAtMs = -1;  // -1 while the link is up
        QList<Frame> frames;
    };

    enum Certificate {
        TestCaSigned,  // the test CA's localhost certificate, trusted by the client
        SelfSigned,  // a localhost certificate that no trusted CA has signed
    };

    // Trusts the test CA in Qt (once per process) and starts listening on a free port.
    explicit WssFixture(Certificate certificate = TestCaSigned, QObject* parent = nullptr);
    ~WssFixture() override;

    quint16 port() const { return m_port; }
    // "https://localhost:<port>": its wsUrl is wss://localhost:<port>/ws.
    QString baseUrl() const;
    std::shared_ptr<const ServerConfig> config() const;

    // Refuse new connections (the port is closed); links already open stay up.
    void stopListening();
    // Listen again on the same port.
    bool listen();

    // Close each new link as soon as its handshake completes (a normal close from the server).
    void setCloseOnOpen(bool on) { m_closeOnOpen = on; }
    // Called for every text frame received, after it has been recorded.
    std::function<void(int link, const QString& text)> onText;

    int linkCount() const { return int(m_links.size()); }
    const Link& link(int i) const { return m_links.at(i); }
    QStringList texts(int i) const;  // the text frames of link i, in order
    bool isUp(int i) const { return m_links.at(i).endedAtMs < 0; }
    qint64 nowMs() const { return m_clock.elapsed(); }

    void push(int i, const QString& text);
    void pushBinary(int i, const QByteArray& data);
    // A close with this WebSocket close code (normal by default).
    void closeLink(int i, int code = 1000);
    void closeAll();

    // Spin the event loop until the condition holds or the time is up.
    bool waitForLinks(int n, int timeoutMs = 5000);
    bool waitForFrames(int i, int n, int timeoutMs = 5000);
    bool waitForEnd(int i, int timeoutMs = 5000);

Q_SIGNALS:
    void linkOpened(int i);
    void linkEnded(int i);

private:
    void onNewConnection();

    QWebSocketServer* m_server = nullptr;
    quint16 m_port = 0;
    bool m_closeOnOpen = false;
    QList<Link> m_links;
    QElapsedTimer m_clock;
};
