#pragma once
// `TestServers`, a typed singleton of the module "HalcyraTest", for screen tests that must see what
// the real store sends: attach() points the test file's store at a local HTTPS server (REST) and a
// local wss server (the real-time link); the test then reads the requests and commands the store
// sent, answers REST calls and pushes server events over the link.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

class AppState;
class HttpsFixture;
class QJSEngine;
class QQmlEngine;
class WssFixture;

class TestServers : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static TestServers* create(QQmlEngine* engine, QJSEngine*);
    ~TestServers() override;

    // Starts both servers (once) and re-points the store at them. False without a test store.
    Q_INVOKABLE bool attach();

    // REST: every reply is `status` + `body` after `delayMs` (default 200 {"ok":true}, no delay);
    // queued replies go first, one per request.
    Q_INVOKABLE void replyRest(int status, const QString& body, int delayMs = 0);
    Q_INVOKABLE void queueRest(int status, const QString& body, int delayMs = 0);
    // The requests so far: {method, target, body (the parsed JSON object, or {})}.
    Q_INVOKABLE QVariantList restRequests() const;
    // Those of them that went to one path, e.g. "/api/change-username".
    Q_INVOKABLE QVariantList restRequestsTo(const QString& target) const;
    Q_INVOKABLE void clearRest();

    // The link: connects the store, waits for its "auth" frame, sends the hello snapshot (JSON
    // text) and waits until the store has taken it. False when any step does not happen in time.
    Q_INVOKABLE bool linkUp(const QString& helloJson);
    // The commands the store sent on the newest link since linkUp / clearCommands, as parsed JSON
    // objects (the heartbeat, not JSON, left out).
    Q_INVOKABLE QVariantList commands() const;
    // Those of them of one type, e.g. "group-rename".
    Q_INVOKABLE QVariantList commandsOf(const QString& type) const;
    Q_INVOKABLE void clearCommands();
    // Whether the newest link is still open.
    Q_INVOKABLE bool linkOpen() const;
    // One server event (JSON text) on the newest link.
    Q_INVOKABLE bool push(const QString& json);

private:
    explicit TestServers(QQmlEngine* engine);
    AppState* store() const;
    QQmlEngine* m_engine;
    std::unique_ptr<HttpsFixture> m_rest;
    std::unique_ptr<WssFixture> m_link;
    int m_commandsFrom = 0;
};
