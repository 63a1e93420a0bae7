#pragma once
// A chat server stand-in on 127.0.0.1 for the social pages' tests: HTTPS for the REST calls and
// the WebSocket link on the same port, as the client expects of its one server. Every REST request
// and every command frame is recorded; replies are canned (or held back until released); events
// are pushed as real frames. When the client authenticates, the configured hello goes out.
//
// In the quick tests it is the singleton `Server` of the module "HalcyraSocialTest": the one made
// for the engine's store (see attach()).

#include "https_fixture.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QJSEngine;
class QQmlEngine;
class QSslServer;
class QSslSocket;
class QWebSocket;
class QWebSocketServer;

class SocialServer : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Server)
    QML_SINGLETON
    // "https://127.0.0.1:<port>"
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)

public:
    using Request = HttpsFixture::Request;
    struct Reply {
        int status = 200;
        QByteArray body = "{}";
    };

    // Listens with the test CA's certificate (trust it in Qt first). Not default-constructible, so
    // that QML takes the singleton from create() and never makes a server of its own.
    explicit SocialServer(QObject* parent);
    ~SocialServer() override;

    QString baseUrl() const;

    // Makes `server` what `engine` hands out as `Server`.
    static void attach(QQmlEngine* engine, SocialServer* server);
    static SocialServer* create(QQmlEngine* engine, QJSEngine*);

    // The hello sent after each "auth" command (JSON text of the whole event).
    Q_INVOKABLE void setHello(const QString& json) { m_hello = json; }
    // Pushes one event to every open link.
    Q_INVOKABLE void push(const QString& json);
    Q_INVOKABLE bool linkUp() const;

    // The command frames received (JSON texts), without "auth" and the heartbeat.
    Q_INVOKABLE QStringList commands() const { return m_commands; }
    Q_INVOKABLE void clearCommands() { m_commands.clear(); }

    // REST: the next replies in order, then the fixed one (200 "{}" at first).
    Q_INVOKABLE void setReply(int status, const QString& body);
    Q_INVOKABLE void enqueueReply(int status, const QString& body);
    // While held, requests are recorded but not answered until release().
    Q_INVOKABLE void hold(bool on) { m_holding = on; }
    Q_INVOKABLE void release();
    // "METHOD target" of every request so far, and their bodies.
    Q_INVOKABLE QStringList requests() const;
    Q_INVOKABLE QStringList requestBodies() const;
    Q_INVOKABLE void clearRequests() { m_requests.clear(); }
    const QList<Request>& requestLog() const { return m_requests; }

Q_SIGNALS:
    void commandReceived(const QString& json);

private:
    void onConnection();
    void onReadable(QSslSocket* socket);
    void answer(QSslSocket* socket);
    void onLink();

    QSslServer* m_server;
    QWebSocketServer* m_ws;
    QList<QPointer<QWebSocket>> m_links;
    QString m_hello = QStringLiteral(R"({"type":"hello"})");
    QStringList m_commands;
    QList<Request> m_requests;
    QList<Reply> m_queue;
    Reply m_fixed;
    bool m_holding = false;
    QList<QPointer<QSslSocket>> m_held;
};
