#pragma once
// One WebSocket link over TLS, with the behaviour the real-time service relies on:
// - frames handed over before the handshake completes are held and sent, in order, once it does;
//   they are dropped if the handshake fails;
// - frames handed to a link that has ended are dropped silently;
// - a failed or lost link is reported on the incoming side, exactly once per link (`ended`),
//   whatever order the socket reports its error and its disconnection in;
// - `close` ends the link (a normal close once open, an abort while still connecting).
// Receivers that want nothing more from an old link simply disconnect from its signals.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QWebSocket;

class WsChannel : public QObject {
    Q_OBJECT
public:
    enum class State { Connecting, Open, Ended };

    // Starts the opening handshake at once; certificates are verified as configured in Qt's
    // default TLS configuration (never ignored).
    explicit WsChannel(const QUrl& url, QObject* parent = nullptr);
    ~WsChannel() override;

    State state() const { return m_state; }
    // Why the link ended, for the log: the socket's error kind, or the close code and reason the
    // peer sent. Empty while the link is up or after close().
    const QString& endReason() const { return m_endReason; }

    // The close code of the ended link, as the socket reports it (the peer's, when it closed).
    int closeCode() const { return m_closeCode; }
    // Milliseconds since anything (a frame or a pong) last arrived, or since the link was opened or
    // began to open.
    qint64 silentForMs() const;

    // One text frame: sent now when open, held while connecting, dropped once ended.
    void sendText(const QString& text);
    // A ping control frame, when open; the peer's WebSocket layer answers it with a pong.
    void ping();
    // Ends the link; held frames are dropped. Does not emit `ended`.
    void close();

Q_SIGNALS:
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& data);
    // The link failed to open, broke or was closed by the peer. Emitted once per link.
    void ended();

private:
    void onConnected();
    void onGone();

    QWebSocket* m_socket;
    State m_state = State::Connecting;
    QStringList m_pending;
    QString m_endReason;
    int m_closeCode = 0;
    QElapsedTimer m_lastHeard;
};
