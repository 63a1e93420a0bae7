#pragma once
// A small HTTPS server on 127.0.0.1 that answers canned replies and records every request.
//
//   TestCa::instance().trustInQt();              // once, before any socket exists
//   HttpsFixture server;                         // listens on a free port with the TestCa certificate
//   server.setReply(200, R"({"token":"t"})");    // the reply to every request ...
//   server.enqueue({400, R"({"error":"x"})"});   // ... or the next replies, one per request
//   ApiService api(std::make_shared<ServerConfig>(server.baseUrl()));
//   ... co_await / QCoro::waitFor an operation ...
//   server.requests().at(0).headerValues("Content-Type"), .target, .body
//
// Each connection serves one request and is then closed by the server (Connection: close).

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QSslServer;
class QSslSocket;

class HttpsFixture : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;  // "GET", "POST"
        QByteArray target;  // path and query exactly as sent, e.g. "/api/search-groups?keyword=a%20b"
        QList<std::pair<QByteArray, QByteArray>> headers;  // in the order received, names as sent
        QByteArray body;

        // Every value of the header `name` (compared without case).
        QList<QByteArray> headerValues(const QByteArray& name) const;
    };

    struct Reply {
        int status = 200;
        QByteArray body = "{}";
        QByteArray contentType = "application/json";
        bool hangUp = false;  // close the connection after the request without any answer
        QList<std::pair<QByteArray, QByteArray>> headers = {};  // extra reply headers, e.g. Location
        int delayMs = 0;  // answer this long after the request arrived
    };
    using Handler = std::function<Reply(const Request&)>;

    // Parses one complete request from the front of `buf` and removes it; false while bytes are
    // still missing. For stand-in servers of their own that speak the same HTTP.
    static bool takeRequest(QByteArray& buf, Request& out);
    // A server-side TLS configuration with that certificate and key; clients present none.
    static QSslConfiguration serverTls(const QString& certPath, const QString& keyPath);

    // Serves with the TestCa localhost/127.0.0.1 certificate.
    explicit HttpsFixture(QObject* parent = nullptr);
    // Serves with another certificate and key (PEM files), e.g. one the client must refuse.
    HttpsFixture(const QString& certPath, const QString& keyPath, QObject* parent = nullptr);
    ~HttpsFixture() override;

    quint16 port() const;
    QString baseUrl() const;  // "https://127.0.0.1:<port>"

    // Reply order: queued replies first, then the handler, then the fixed reply (200 "{}" at first).
    void setReply(int status, QByteArray body, QByteArray contentType = "application/json");
    void enqueue(Reply reply);
    void setHandler(Handler handler);

    const QList<Request>& requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

Q_SIGNALS:
    void requestReceived();

private:
    void onConnection();
    void onReadable(QSslSocket* socket);
    Reply replyFor(const Request& request);

    QSslServer* m_server;
    QList<Request> m_requests;
    QList<Reply> m_queue;
    Handler m_handler;
    Reply m_fixed;
};

// The outcome of a task run to completion: its value (absent for void tasks) or its exception.
template <typename T> struct TaskOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool finished = false;

    // Rethrows the error, if any, so tests can catch it by type.
    void rethrow() const
    {
        if (error)
            std::rethrow_exception(error);
    }
};

// Runs `task` in a nested event loop until it completes or `timeoutMs` passes (finished false).
// Unlike QCoro::waitFor, an exception is captured instead of leaving the loop running forever.
template <typename T> TaskOutcome<T> runTask(QCoro::Task<T> task, int timeoutMs = 10000)
{
    auto out = std::make_shared<TaskOutcome<T>>();
    auto loop = std::make_shared<QEventLoop>();
    auto body
        = [](QCoro::Task<T> t, std::shared_ptr<TaskOutcome<T>> o, std::shared_ptr<QEventLoop> l) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                o->value = true;
            } else {
                o->value = co_await std::move(t);
            }
        } catch (...) {
            o->error = std::current_exception();
        }
        o->finished = true;
        l->quit();
    };
    body(std::move(task), out, loop);
    if (!out->finished) {
        QTimer::singleShot(timeoutMs, loop.get(), &QEventLoop::quit);
        loop->exec();
    }
    return *out;
}
