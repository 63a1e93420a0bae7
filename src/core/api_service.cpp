#include "api_service.h"

#include "json_read.h"
#include "logging.h"

#include <QCoroNetworkReply>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstring>
#include <memory>

namespace json = boost::json;

ApiException::ApiException(QString message, bool totpRequired) :
    m_message(std::move(message)),
    m_utf8(m_message.toUtf8()),
    m_totpRequired(totpRequired)
{ }

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* r) const
    {
        if (r)
            r->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

struct DecodedReply {
    int status = 0;
    json::object body;
};

json::string toJson(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    return json::string(std::string_view(utf8.constData(), size_t(utf8.size())));
}

QNetworkRequest makeRequest(const QString& url)
{
    QNetworkRequest req{QUrl(url, QUrl::StrictMode)};
    // The reply is judged exactly as the server sent it: no redirects followed (a token in a
    // body is never re-posted elsewhere), no cookies kept or sent, nothing served from a cache.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1, the protocol the chat server speaks and the one the single-send body is proven on.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return req;
}

// Waits for the whole reply, at most `timeout`, then decodes its body whatever the status. Any
// reply with an HTTP status goes by the status rules, whatever Qt's own error code says (Qt turns
// 401 and 407 into authentication errors of its own); only a reply without a status is a
// transport failure.
// One line per finished request: method, path (never the query: it may hold typed text), the
// status or the kind of failure, and the time taken. Bodies and headers are never logged.
void logEnd(const QNetworkReply& reply, const QElapsedTimer& clock, const char* outcome, bool failed)
{
    const char* method = reply.operation() == QNetworkAccessManager::GetOperation ? "GET" : "POST";
    if (failed)
        qCWarning(lcRest, "%s %s: %s after %lld ms", method, qPrintable(reply.url().path()), outcome,
                  qlonglong(clock.elapsed()));
    else
        qCDebug(lcRest, "%s %s: %s in %lld ms", method, qPrintable(reply.url().path()), outcome,
                qlonglong(clock.elapsed()));
}

QCoro::Task<DecodedReply> finish(QNetworkReply* raw, std::chrono::milliseconds timeout)
{
    ReplyPtr reply(raw);
    QElapsedTimer clock;
    clock.start();
    // On the heap, owned by the reply: aborting finishes the reply at once, which may end this
    // coroutine inside the timer's own signal, so the timer must outlive the coroutine's frame.
    auto timedOut = std::make_shared<bool>(false);
    auto* deadline = new QTimer(reply.get());
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadline, &QTimer::timeout, reply.get(), [timedOut, r = reply.get()] {
        *timedOut = true;
        r->abort();
    });
    deadline->start(timeout);
    co_await reply.get();
    deadline->stop();
    if (*timedOut) {
        logEnd(*reply, clock, "timed out", true);
        throw NetworkError("请求超时");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        logEnd(*reply, clock, QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()), true);
        // A refused re-send (see OneShotBody) means the server closed the connection unanswered;
        // Qt's own text for it would be "Unknown error".
        if (reply->error() == QNetworkReply::ContentReSendError)
            throw NetworkError("Connection closed");
        throw NetworkError(reply->errorString().toStdString());
    }
    const int code = status.toInt();
    logEnd(*reply, clock, QByteArray::number(code).constData(), code >= 500);
    const QByteArray bytes = reply->readAll();
    // Built in place: assigning into a default object would copy it out of the parse arena.
    co_return DecodedReply{code, jsonread::parseObject(std::string_view(bytes.constData(), size_t(bytes.size())))};
}

// A POST body that can be read once. Qt's HTTP client silently re-sends a request when the
// connection closes before any reply byte (up to three times), which for a POST may register,
// post or change twice. A body it cannot rewind makes that re-send fail instead, so every
// operation is exactly one request, as its caller expects.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool seek(qint64) override { return false; }  // quietly: rewinding is what we refuse
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 n = std::min(max, qint64(m_data.size()) - m_pos);
        if (n <= 0)
            return m_pos >= m_data.size() ? -1 : 0;
        std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

const json::object& recordMember(const json::object& reply, std::string_view key)
{
    const json::value* v = reply.if_contains(key);
    if (!v || !v->is_object())
        jsonread::typeError();
    return v->get_object();
}

}  // namespace

ApiService::ApiService(std::shared_ptr<const ServerConfig> config, QNetworkAccessManager* nam) :
    m_config(config ? std::move(config) : std::make_shared<const ServerConfig>()),
    m_nam(nam)
{
    if (!m_nam) {
        m_ownNam = std::make_unique<QNetworkAccessManager>();
        m_nam = m_ownNam.get();
    }
}

ApiService::~ApiService() = default;

QString ApiService::encodeUriComponent(const QString& s)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = s.toUtf8();
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out.append(QChar(c));
        } else {
            out.append(u'%');
            out.append(QChar(hex[c >> 4]));
            out.append(QChar(hex[c & 0xF]));
        }
    }
    return out;
}

QCoro::Task<json::object> ApiService::_post(QString path, json::object body)
{
    QNetworkRequest req = makeRequest(m_config->urlFor(path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const std::string text = json::serialize(body);
    // Streamed from a body that cannot be rewound: see OneShotBody.
    req.setHeader(QNetworkRequest::ContentLengthHeader, qsizetype(text.size()));
    req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* device = new OneShotBody(QByteArray(text.data(), qsizetype(text.size())));
    QNetworkReply* sent = m_nam->post(req, device);
    device->setParent(sent);
    DecodedReply reply = co_await finish(sent, m_timeout);
    if (reply.status < 400)
        co_return std::move(reply.body);
    const json::value* error = jsonread::present(reply.body, "error");
    if (!error)
        throw ApiException(QStringLiteral("HTTP %1").arg(reply.status));
    if (!error->is_string())
        jsonread::typeError();
    const bool totpRequired = jsonread::optBool(reply.body, "totpRequired").value_or(false);
    throw ApiException(jsonread::toQString(error->get_string()), totpRequired);
}

QCoro::Task<json::object> ApiService::login(QString username, QString password, QString code)
{
    json::object body;
    body["username"] = toJson(username);
    body["password"] = toJson(password);
    if (!code.isEmpty())
        body["code"] = toJson(code);
    co_return co_await _post(QStringLiteral("/api/login"), std::move(body));
}

QCoro::Task<json::object> ApiService::registerUser(QString username, QString password, QString password2)
{
    json::object body;
    body["username"] = toJson(username);
    body["password"] = toJson(password);
    body["password2"] = toJson(password2);
    co_return co_await _post(QStringLiteral("/api/register"), std::move(body));
}

QCoro::Task<json::object> ApiService::loginTotp(QString username, QString code)
{
    json::object body;
    body["username"] = toJson(username);
    body["code"] = toJson(code);
    co_return co_await _post(QStringLiteral("/api/login-totp"), std::move(body));
}

QCoro::Task<void> ApiService::logout(QString token)
{
    json::object body;
    body["token"] = toJson(token);
    co_await _post(QStringLiteral("/api/logout"), std::move(body));
}

QCoro::Task<void> ApiService::changePassword(QString token, QString oldPassword, QString newPassword,
                                             QString newPassword2)
{
    json::object body;
    body["token"] = toJson(token);
    body["oldPassword"] = toJson(oldPassword);
    body["newPassword"] = toJson(newPassword);
    body["newPassword2"] = toJson(newPassword2);
    co_await _post(QStringLiteral("/api/change-password"), std::move(body));
}

QCoro::Task<UserPtr> ApiService::changeUsername(QString token, QString newUsername)
{
    json::object body;
    body["token"] = toJson(token);
    body["newUsername"] = toJson(newUsername);
    const json::object reply = co_await _post(QStringLiteral("/api/change-username"), std::move(body));
    co_return User::fromJson(recordMember(reply, "user"));
}

QCoro::Task<MomentPtr> ApiService::postMoment(QString token, QString text, QList<QByteArray> images)
{
    json::array encoded;
    encoded.reserve(size_t(images.size()));
    for (const QByteArray& image : images) {
        const QByteArray b64 = image.toBase64();  // standard alphabet, padded, no line breaks
        encoded.emplace_back(json::string(std::string_view(b64.constData(), size_t(b64.size()))));
    }
    json::object body;
    body["token"] = toJson(token);
    body["text"] = toJson(text);
    body["images"] = std::move(encoded);
    const json::object reply = co_await _post(QStringLiteral("/api/moment-post"), std::move(body));
    co_return Moment::fromJson(recordMember(reply, "moment"));
}

QCoro::Task<TotpEnableResponse> ApiService::enable2FA(QString token)
{
    json::object body;
    body["token"] = toJson(token);
    const json::object reply = co_await _post(QStringLiteral("/api/2fa/enable"), std::move(body));
    co_return TotpEnableResponse::fromJson(reply);
}

QCoro::Task<void> ApiService::confirm2FA(QString token, QString code)
{
    json::object body;
    body["token"] = toJson(token);
    body["code"] = toJson(code);
    co_await _post(QStringLiteral("/api/2fa/confirm"), std::move(body));
}

QCoro::Task<void> ApiService::disable2FA(QString token, QString code)
{
    json::object body;
    body["token"] = toJson(token);
    body["code"] = toJson(code);
    co_await _post(QStringLiteral("/api/2fa/disable"), std::move(body));
}

QCoro::Task<QList<SearchGroupPtr>> ApiService::searchGroups(QString keyword)
{
    const QNetworkRequest req
        = makeRequest(m_config->urlFor(QStringLiteral("/api/search-groups?keyword=") + encodeUriComponent(keyword)));
    // The status is not examined: the body's "ok" tells failure.
    const DecodedReply reply = co_await finish(m_nam->get(req), m_timeout);
    const json::object& o = reply.body;
    const json::value* ok = o.if_contains("ok");
    if (ok && ok->is_bool() && !ok->get_bool())
        throw ApiException(jsonread::string(o, "error", QStringLiteral("搜索失败")));
    QList<SearchGroupPtr> out;
    if (const json::array* groups = jsonread::optArray(o, "groups")) {
        out.reserve(qsizetype(groups->size()));
        for (const json::value& g : *groups) {
            if (!g.is_object())
                jsonread::typeError();
            out.append(SearchGroup::fromJson(g.get_object()));
        }
    }
    co_return out;
}

QCoro::Task<ApiService::Probe> ApiService::probe()
{
    ReplyPtr reply(m_nam->get(makeRequest(m_config->urlFor(QStringLiteral("/api/search-groups?keyword=")))));
    QElapsedTimer clock;
    clock.start();
    // A chat server's verdict is a few bytes: a larger body is not one, and is not read whole.
    constexpr qint64 kMaxBody = 64 * 1024;
    auto tooLarge = std::make_shared<bool>(false);
    auto timedOut = std::make_shared<bool>(false);
    auto certificate = std::make_shared<bool>(false);
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(),
                     [certificate](const QList<QSslError>&) { *certificate = true; });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [tooLarge, r = reply.get()](qint64 received, qint64) {
                         if (received > kMaxBody && !*tooLarge) {
                             *tooLarge = true;
                             r->abort();
                         }
                     });
    auto* deadline = new QTimer(reply.get());
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply.get(), [timedOut, r = reply.get()] {
        *timedOut = true;
        r->abort();
    });
    deadline->start(m_timeout);
    co_await reply.get();
    deadline->stop();

    Probe verdict = Probe::NotChatServer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (*certificate || reply->error() == QNetworkReply::SslHandshakeFailedError) {
        verdict = Probe::CertificateProblem;
    } else if (*timedOut) {
        verdict = Probe::TimedOut;
    } else if (!status.isValid() && !*tooLarge) {
        verdict = Probe::Unreachable;
    } else if (!*tooLarge) {
        const QByteArray bytes = reply->readAll();
        try {
            const json::object o = jsonread::parseObject(std::string_view(bytes.constData(), size_t(bytes.size())));
            const json::value* ok = o.if_contains("ok");
            if (ok && ok->is_bool())
                verdict = Probe::Reachable;
        } catch (const std::exception&) {
            // Not JSON: not a chat server.
        }
    }
    static const char* const names[]
        = {"reachable", "certificate problem", "not a chat server", "unreachable", "timed out"};
    qCInfo(lcRest, "probe %s: %s after %lld ms", qPrintable(reply->url().host()), names[int(verdict)],
           qlonglong(clock.elapsed()));
    co_return verdict;
}
