#include "ws_service.h"

#include "json_read.h"
#include "logging.h"
#include "ws_channel.h"

#include <QPointer>
#include <QStringEncoder>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace json = boost::json;

namespace {

json::string jstr(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    return json::string(std::string_view(utf8.constData(), size_t(utf8.size())));
}

json::object command(std::string_view type)
{
    json::object o;
    o.emplace("type", type);
    return o;
}

// Sent by the server after its "error" when "auth" is refused ("auth-close-4401").
constexpr int kCloseLoginEnded = 4401;
// WebSocket's "try again later": the server could not check the login in time.
constexpr int kCloseTryAgainLater = 1013;
// What Qt 6.4 reports instead of a close code it does not know, 1012 to 2999 (1013 among them):
// "protocol error". No server refuses a login with it.
constexpr int kCloseUnreadable = 1002;
// The server's answer to a command (and to "auth") its database could not serve in time.
const QString& busyText()
{
    static const QString text = QStringLiteral("服务器繁忙，请稍后重试");
    return text;
}

}  // namespace

// Frames arrive by the thousand: parsing each into a reused arena with a reused parser avoids a
// heap allocation per JSON node. Nothing parsed outlives the frame (records copy what they keep).
struct WsService::FrameParser {
    static constexpr size_t kArena = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer{new unsigned char[kArena]};
    // Made anew for every frame: release() keeps the size of the next upstream block, which
    // doubles with every block, so after enough large frames an allocation fails and frames drop.
    std::optional<json::monotonic_resource> arena;
    // The text comes from a QString and is re-encoded by the encoder below, which always yields
    // valid UTF-8 (an unpaired surrogate becomes U+FFFD): checking it again would only cost time.
    json::parser parser{json::storage_ptr(), [] {
                            json::parse_options o;
                            o.allow_invalid_utf8 = true;
                            return o;
                        }()};
    QStringEncoder encoder{QStringEncoder::Utf8};
    QByteArray utf8;
    bool busy = false;  // a callback that spins a nested event loop must not reuse the arena
    // The same senders speak again and again: their ids, names, avatars and roles are decoded once.
    RepeatedTexts texts;
};

void WsService::LaterDeleter::operator()(WsChannel* channel) const
{
    if (channel)
        channel->deleteLater();
}

WsService::WsService(std::shared_ptr<const ServerConfig> config, WsTiming timing) :
    m_config(std::move(config)),
    m_timing(timing),
    m_context(std::make_unique<QObject>()),
    m_parser(std::make_unique<FrameParser>())
{
    // Precise: a coarse timer may fire up to 5 % late (or early), which blurs the delay sequence.
    m_reconnectTimer = new QTimer(m_context.get());
    m_reconnectTimer->setSingleShot(true);
    m_reconnectTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_reconnectTimer, &QTimer::timeout, m_context.get(), [this] {
        if (!m_manualClose && m_token)
            _openSocket();
    });
    m_heartbeatTimer = new QTimer(m_context.get());
    m_heartbeatTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_heartbeatTimer, &QTimer::timeout, m_context.get(), [this] {
        if (m_channel)
            m_channel->sendText(QStringLiteral("ping"));
    });
    // Pings often enough that a live link is always heard from well within the liveness time.
    m_livenessTimer = new QTimer(m_context.get());
    m_livenessTimer->setInterval(std::max(m_timing.liveness / 4, std::chrono::milliseconds(1)));
    QObject::connect(m_livenessTimer, &QTimer::timeout, m_context.get(), [this] { _checkLiveness(); });
    // A server that answers pings but never the "auth" (stuck on its database) must not hold the
    // app on a link that is up and useless.
    m_helloTimer = new QTimer(m_context.get());
    m_helloTimer->setSingleShot(true);
    QObject::connect(m_helloTimer, &QTimer::timeout, m_context.get(), [this] {
        if (!m_channel || m_helloOnLink)
            return;
        qCDebug(lcLink, "no hello %lld ms after the auth: the link is tried again",
                qlonglong(m_timing.helloTimeout.count()));
        _dropLink();
    });
}

WsService::~WsService()
{
    // No callback may run for a link that outlives its service.
    _disconnect();
}

// ---- the link ----

void WsService::connect(const QString& token)
{
    m_manualClose = false;
    m_reconnectAttempts = 0;
    m_refusedInARow = 0;
    if (m_token != token)
        m_serverFeatures.reset();
    m_token = token;
    _openSocket();
}

void WsService::disconnect()
{
    if (m_channel)
        qCDebug(lcLink, "link closed by the client");
    m_manualClose = true;
    _disconnect();
    m_token.reset();
    m_serverFeatures.reset();
}

void WsService::setConfig(std::shared_ptr<const ServerConfig> config)
{
    if (config != m_config)
        m_serverFeatures.reset();
    m_config = std::move(config);
}

bool WsService::_serverHas(QLatin1String feature) const
{
    return m_serverFeatures && m_serverFeatures->contains(feature);
}

void WsService::send(const json::object& frame)
{
    if (!m_channel)
        return;
    m_channel->sendText(QString::fromStdString(json::serialize(frame)));
}

bool WsService::isOpen() const
{
    return m_channel && m_channel->state() == WsChannel::State::Open;
}

void WsService::_openSocket()
{
    _disconnect();
    const QUrl url(m_config->wsUrl());
    if (m_reconnectAttempts == 0)
        qCDebug(lcLink, "opening %s", qPrintable(url.toDisplayString()));
    else
        qCDebug(lcLink, "opening %s (reconnect attempt %d)", qPrintable(url.toDisplayString()), m_reconnectAttempts);
    try {
        m_channel.reset(new WsChannel(url));
        m_helloOnLink = false;
        m_errorOnLink.reset();
        // QWebSocket refuses a malformed URL (or wss without TLS support) from inside open():
        // that is a channel that could not be created at all.
        if (m_channel->state() == WsChannel::State::Ended)
            throw std::runtime_error("the link could not be created");
        m_linkStarted = true;
        WsChannel* ch = m_channel.get();
        QObject::connect(ch, &WsChannel::textReceived, m_context.get(),
                         [this](const QString& text) { _onData(&text, nullptr); });
        QObject::connect(ch, &WsChannel::binaryReceived, m_context.get(),
                         [this](const QByteArray& data) { _onData(nullptr, &data); });
        // The channel reports a failed or lost link once (error and end folded together), so
        // _onDone runs once per drop and per failed attempt: the counter advances by one each
        // time and the delays run 2, 4, 6 ... 14, 15, 15 s for a closing and for an unreachable
        // server alike, with one onDisconnected per attempt.
        QObject::connect(ch, &WsChannel::ended, m_context.get(), [this] { _onDone(); });
        // Never cancelled: when it fires, _sendAuth authenticates whatever link is current.
        QTimer::singleShot(m_timing.authDelay, m_context.get(), [this] { _sendAuth(); });
        _startHeartbeat();
    } catch (...) {
        qCWarning(lcLink, "the link could not be created");
        m_channel.reset();
        m_linkStarted = false;
        _scheduleReconnect();
    }
}

void WsService::_sendAuth()
{
    if (!m_token)
        return;
    json::object o = command("auth");
    o.emplace("token", jstr(*m_token));
    if (resumePoints) {
        if (json::object points = resumePoints(); !points.empty())
            o.emplace("resume", std::move(points));
    }
    send(o);
    if (m_channel && !m_helloOnLink)
        m_helloTimer->start(m_timing.helloTimeout);
}

void WsService::_startHeartbeat()
{
    m_heartbeatTimer->stop();
    m_heartbeatTimer->start(m_timing.heartbeatInterval);
    m_livenessTimer->start();
}

void WsService::_checkLiveness()
{
    if (!m_channel || m_channel->state() == WsChannel::State::Ended)
        return;
    if (m_channel->silentForMs() < m_timing.liveness.count()) {
        m_channel->ping();  // nothing while still connecting
        return;
    }
    // A half-open link (sleep, a network change) or a handshake that stalls never reports its
    // end: end it here.
    qCDebug(lcLink, "link silent for %lld ms: taken as lost", qlonglong(m_channel->silentForMs()));
    _dropLink();
}

void WsService::_dropLink()
{
    QObject::disconnect(m_channel.get(), nullptr, m_context.get(), nullptr);
    m_channel->close();
    _onDone();
}

void WsService::_onData(const QString* text, const QByteArray* binary)
{
    // One guard for the whole frame: whatever is wrong with it, or with the callback it reaches,
    // drops this frame only and leaves the link up.
    FrameParser& p = *m_parser;
    const bool nested = std::exchange(p.busy, true);
    const RepeatedTexts::Scope repeated(p.texts);
    try {
        if (text) {  // binary frames carry no events
            if (!nested) {
                p.encoder.resetState();
                p.utf8.resize(p.encoder.requiredSpace(text->size()));
                const char* end = p.encoder.appendToBuffer(p.utf8.data(), *text);
                p.parser.reset();  // lets go of the last frame's arena before it is made anew
                p.arena.emplace(p.buffer.get(), FrameParser::kArena);
                p.parser.reset(json::storage_ptr(&*p.arena));
                p.parser.write(std::string_view(p.utf8.constData(), size_t(end - p.utf8.constData())));
                const json::value value = p.parser.release();
                if (value.is_object())
                    _handle(value.get_object());
                else
                    qCWarning(lcLink, "dropped a frame: not a JSON object");
            } else {
                const QByteArray utf8 = text->toUtf8();
                _handle(jsonread::parseObject(std::string_view(utf8.constData(), size_t(utf8.size()))));
            }
        }
    } catch (const JsonTypeError&) {
        qCWarning(lcLink, "dropped a frame: a member has the wrong JSON type");
    } catch (const DecodeError& e) {
        qCWarning(lcLink, "dropped a frame: %s", e.what());  // fixed texts, never the frame's
    } catch (const boost::system::system_error& e) {
        qCWarning(lcLink, "dropped a frame: malformed JSON (%s)", e.code().message().c_str());
    } catch (...) {
        qCWarning(lcLink, "dropped a frame: its handler failed");
    }
    if (!text)
        qCDebug(lcLink, "ignored a binary frame of %lld bytes", qlonglong(binary ? binary->size() : 0));
    if (!nested && p.utf8.capacity() > 1024 * 1024)
        p.utf8 = QByteArray();  // do not keep a snapshot-sized buffer for small frames
    p.busy = nested;
}

void WsService::_onDone()
{
    qCDebug(lcLink, "link ended: %s", m_channel ? qPrintable(m_channel->endReason()) : "unknown");
    m_linkStarted = false;
    m_heartbeatTimer->stop();
    m_livenessTimer->stop();
    m_helloTimer->stop();
    const int closeCode = m_channel ? m_channel->closeCode() : 0;
    // Turned away for now (the server's database did not answer in time): never a refusal.
    const bool busy = !m_helloOnLink
        && (closeCode == kCloseTryAgainLater || closeCode == kCloseUnreadable || m_errorOnLink == busyText());
    // A refused "auth". A server that announced "auth-close-4401" in this login closes such a link
    // with 4401, and nothing else ends the login. Before that is known, and against any other
    // server: three links in a row that ended after an "error" and before any hello, not counting
    // the busy ones.
    bool loginRefused = false;
    if (_serverHas(QLatin1String("auth-close-4401"))) {
        loginRefused = closeCode == kCloseLoginEnded;
        m_refusedInARow = 0;
    } else {
        m_refusedInARow = !m_helloOnLink && m_errorOnLink && !busy ? m_refusedInARow + 1 : 0;
        loginRefused = m_refusedInARow >= 3;
    }
    if (loginRefused) {
        const QString text = m_errorOnLink.value_or(QStringLiteral("登录已失效，请重新登录"));
        qCDebug(lcLink, "login refused by the server: the link stays closed");
        m_manualClose = true;
        _disconnect();
        if (onLoginEnded) {
            try {
                onLoginEnded(text);
            } catch (...) { }
        }
        return;
    }
    if (busy)
        qCDebug(lcLink, "the server is busy: the login stands, the link is tried again");
    if (onDisconnected) {
        try {
            onDisconnected();
        } catch (...) { }
    }
    _scheduleReconnect(busy);
}

void WsService::_scheduleReconnect(bool busy)
{
    if (m_manualClose || !m_token)
        return;
    ++m_reconnectAttempts;
    const auto cap = std::max(busy ? std::min(m_timing.busyReconnectMax, m_timing.reconnectMax) : m_timing.reconnectMax,
                              m_timing.reconnectMin);
    const auto delay = std::clamp(m_timing.reconnectStep * m_reconnectAttempts, m_timing.reconnectMin, cap);
    qCDebug(lcLink, "reconnect attempt %d in %lld ms", m_reconnectAttempts, qlonglong(delay.count()));
    m_reconnectTimer->stop();
    m_reconnectTimer->start(delay);
}

void WsService::_disconnect()
{
    m_reconnectTimer->stop();
    m_heartbeatTimer->stop();
    m_livenessTimer->stop();
    m_helloTimer->stop();
    if (m_channel) {
        // Cancelling the subscription: nothing of the old link is delivered from now on.
        QObject::disconnect(m_channel.get(), nullptr, m_context.get(), nullptr);
        m_channel->close();
    }
    m_channel.reset();
    m_linkStarted = false;
}

// ---- commands ----

void WsService::sendGlobal(const QString& content, const std::optional<QString>& clientId)
{
    json::object o = command("global");
    o.emplace("content", jstr(content));
    if (clientId)
        o.emplace("clientId", jstr(*clientId));
    send(o);
}

void WsService::sendDM(const QString& to, const QString& content, const std::optional<QString>& clientId)
{
    json::object o = command("dm");
    o.emplace("to", jstr(to));
    o.emplace("content", jstr(content));
    if (clientId)
        o.emplace("clientId", jstr(*clientId));
    send(o);
}

void WsService::sendGroup(const QString& gid, const QString& content, const std::optional<QString>& clientId)
{
    json::object o = command("group");
    o.emplace("gid", jstr(gid));
    o.emplace("content", jstr(content));
    if (clientId)
        o.emplace("clientId", jstr(*clientId));
    send(o);
}

void WsService::recall(const QString& room, const QString& id, const std::optional<QString>& to,
                       const std::optional<QString>& gid)
{
    json::object o = command("recall");
    o.emplace("room", jstr(room));
    o.emplace("id", jstr(id));
    if (to)
        o.emplace("to", jstr(*to));
    if (gid)
        o.emplace("gid", jstr(*gid));
    send(o);
}

void WsService::sendFriendRequest(const QString& username)
{
    json::object o = command("friend-request");
    o.emplace("username", jstr(username));
    send(o);
}

void WsService::respondRequest(const QString& requestId, const QString& action)
{
    json::object o = command("request-respond");
    o.emplace("requestId", jstr(requestId));
    o.emplace("action", jstr(action));
    send(o);
}

void WsService::sendGroupApply(const QString& gid)
{
    json::object o = command("group-apply");
    o.emplace("gid", jstr(gid));
    send(o);
}

void WsService::groupRename(const QString& gid, const QString& name)
{
    json::object o = command("group-rename");
    o.emplace("gid", jstr(gid));
    o.emplace("name", jstr(name));
    send(o);
}

void WsService::groupLeave(const QString& gid)
{
    json::object o = command("group-leave");
    o.emplace("gid", jstr(gid));
    send(o);
}

void WsService::groupDissolve(const QString& gid)
{
    json::object o = command("group-dissolve");
    o.emplace("gid", jstr(gid));
    send(o);
}

void WsService::groupAddMembers(const QString& gid, const QStringList& members)
{
    json::object o = command("group-add-members");
    o.emplace("gid", jstr(gid));
    json::array ids;
    ids.reserve(size_t(members.size()));
    for (const QString& m : members)
        ids.emplace_back(jstr(m));
    o.emplace("members", std::move(ids));
    send(o);
}

void WsService::groupRemoveMember(const QString& gid, const QString& userId)
{
    json::object o = command("group-remove-member");
    o.emplace("gid", jstr(gid));
    o.emplace("userId", jstr(userId));
    send(o);
}

void WsService::momentLike(const QString& mid)
{
    json::object o = command("moment-like");
    o.emplace("mid", jstr(mid));
    send(o);
}

void WsService::momentComment(const QString& mid, const QString& text)
{
    json::object o = command("moment-comment");
    o.emplace("mid", jstr(mid));
    o.emplace("text", jstr(text));
    send(o);
}

void WsService::momentDelete(const QString& mid)
{
    json::object o = command("moment-delete");
    o.emplace("mid", jstr(mid));
    send(o);
}

void WsService::announce(const QString& content)
{
    json::object o = command("announce");
    o.emplace("content", jstr(content));
    send(o);
}

void WsService::clearHall()
{
    send(command("clear-hall"));
}

namespace {
// The room object of the history and read-marks commands: its type and id ("" for the hall).
json::object roomObject(const QString& roomType, const QString& roomId)
{
    json::object room;
    room.emplace("type", jstr(roomType));
    room.emplace("id", jstr(roomId));
    return room;
}
}  // namespace

void WsService::requestHistory(const QString& roomType, const QString& roomId, const std::optional<QString>& before,
                               int limit)
{
    json::object o = command("history");
    o.emplace("room", roomObject(roomType, roomId));
    if (before)
        o.emplace("before", jstr(*before));
    o.emplace("limit", limit);
    send(o);
}

void WsService::groupApplyRespond(const QString& rid, const QString& action)
{
    json::object o = command("group-apply-respond");
    o.emplace("rid", jstr(rid));
    o.emplace("action", jstr(action));
    send(o);
}

void WsService::sendRead(const QString& roomType, const QString& roomId, const QString& upTo, const QString& clientId)
{
    json::object o = command("read");
    o.emplace("room", roomObject(roomType, roomId));
    o.emplace("upTo", jstr(upTo));
    if (!clientId.isEmpty())
        o.emplace("clientId", jstr(clientId));
    send(o);
}

// ---- events ----

namespace {

using Event = json::object;

// An object member that decides whether the event counts at all: anything but an object
// (missing, null, another type) means the event is ignored, silently.
const json::object* eventObject(const Event& event, std::string_view key)
{
    const json::value* v = event.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

template <typename Decode> auto objectList(const Event& event, std::string_view key, Decode decode)
{
    QList<decltype(decode(std::declval<const json::object&>()))> out;
    if (const json::array* a = jsonread::optArray(event, key)) {
        out.reserve(qsizetype(a->size()));
        for (const json::value& v : *a) {
            if (!v.is_object())
                jsonread::typeError();
            out.append(decode(v.get_object()));
        }
    }
    return out;
}

// ---- decoders: what an event's callback takes, in its order; nullopt when the event does not
// count. Members are read in the order written (a frame with two wrong members reports the first).

template <typename... T> using Args = std::optional<std::tuple<T...>>;

Args<> nothing(const Event&)
{
    return std::tuple<>();
}

Args<ChatMessagePtr> chatMessage(const Event& e)
{
    return std::tuple(ChatMessage::fromJson(e));
}

Args<QString, QString, std::optional<QString>, std::optional<QString>> recalled(const Event& e)
{
    QString room = jsonread::string(e, "room");
    QString id = jsonread::string(e, "id");
    std::optional<QString> to = jsonread::optString(e, "to");
    std::optional<QString> gid = jsonread::optString(e, "gid");
    return std::tuple(std::move(room), std::move(id), std::move(to), std::move(gid));
}

// A text member with the server's default when it is missing.
template <const char* Key, const char16_t* Fallback> Args<QString> text(const Event& e)
{
    return std::tuple(jsonread::string(e, Key, QString::fromUtf16(Fallback)));
}

Args<QString> gid(const Event& e)
{
    return std::tuple(jsonread::string(e, "gid"));
}

Args<QStringList> presence(const Event& e)
{
    QStringList ids;
    if (const json::array* a = jsonread::optArray(e, "online")) {
        ids.reserve(qsizetype(a->size()));
        for (const json::value& v : *a) {
            QString id = v.is_object() ? jsonread::string(v.get_object(), "id") : jsonread::textOf(v);
            if (!id.isEmpty())
                ids.append(std::move(id));
        }
    }
    return std::tuple(std::move(ids));
}

Args<FriendRequestPtr> friendRequest(const Event& e)
{
    const json::object* request = eventObject(e, "request");
    if (!request)
        return std::nullopt;
    return std::tuple(FriendRequest::fromJson(*request));
}

Args<QList<UserPtr>> friends(const Event& e)
{
    return std::tuple(objectList(e, "friends", &User::fromJson));
}

Args<bool, QString, QString> requestRespond(const Event& e)
{
    const bool ok = jsonread::optBool(e, "ok").value_or(false);
    QString action = jsonread::string(e, "action");
    QString fromName = jsonread::string(e, "fromName");
    return std::tuple(ok, std::move(action), std::move(fromName));
}

Args<bool, std::optional<QString>> requestSent(const Event& e)
{
    const bool ok = jsonread::optBool(e, "ok").value_or(false);
    return std::tuple(ok, jsonread::optString(e, "error"));
}

Args<ChatGroupPtr> groupCreated(const Event& e)
{
    const json::object* group = eventObject(e, "group");
    if (!group)
        return std::nullopt;
    return std::tuple(ChatGroup::fromJson(*group));
}

Args<QString, QString> groupRemoved(const Event& e)
{
    QString gid = jsonread::string(e, "gid");
    QString error = jsonread::string(e, "error");
    return std::tuple(std::move(gid), std::move(error));
}

Args<QString, ChatGroupPtr> groupRenamed(const Event& e)
{
    const json::object* group = eventObject(e, "group");
    if (!group)
        return std::nullopt;
    QString gid = jsonread::string(e, "gid");
    return std::tuple(std::move(gid), ChatGroup::fromJson(*group));
}

Args<QString, ChatGroupPtr, QString> groupMemberRemoved(const Event& e)
{
    const json::object* group = eventObject(e, "group");
    if (!group)
        return std::nullopt;
    QString gid = jsonread::string(e, "gid");
    ChatGroupPtr g = ChatGroup::fromJson(*group);
    QString userId = jsonread::string(e, "userId");
    return std::tuple(std::move(gid), std::move(g), std::move(userId));
}

Args<QString, QString> groupAvatar(const Event& e)
{
    QString gid = jsonread::string(e, "gid");
    QString avatar = jsonread::string(e, "avatar");
    return std::tuple(std::move(gid), std::move(avatar));
}

Args<QList<MomentPtr>> moments(const Event& e)
{
    return std::tuple(objectList(e, "moments", &Moment::fromJson));
}

Args<qint64> maxOnline(const Event& e)
{
    return std::tuple(qint64(jsonread::optInt(e, "maxOnline").value_or(0)));
}

Args<GroupRequestPtr> groupApplyRequest(const Event& e)
{
    const json::object* apply = eventObject(e, "apply");
    if (!apply)
        return std::nullopt;
    return std::tuple(GroupRequest::fromJson(*apply));
}

// The group is optional here: an older server names only its id.
Args<QString, ChatGroupPtr> groupApplyAccepted(const Event& e)
{
    const json::object* group = eventObject(e, "group");
    ChatGroupPtr g = group ? ChatGroup::fromJson(*group) : nullptr;
    QString gid = jsonread::string(e, "gid");
    return std::tuple(std::move(gid), std::move(g));
}

Args<HistoryPagePtr> history(const Event& e)
{
    return std::tuple(HistoryPage::fromJson(e));
}

Args<QString> groupApplyHandled(const Event& e)
{
    QString rid = jsonread::string(e, "rid");
    if (rid.isEmpty())
        return std::nullopt;
    return std::tuple(std::move(rid));
}

Args<ReadMarks> readMarks(const Event& e)
{
    const json::object* marks = eventObject(e, "marks");
    if (!marks)
        return std::nullopt;
    return std::tuple(readMarksFromJson(*marks));
}

constexpr char kError[] = "error";
constexpr char kContent[] = "content";
constexpr char kAnnouncement[] = "announcement";
constexpr char kHallName[] = "hallName";
constexpr char16_t kBanned[] = u"账号已被封禁";
constexpr char16_t kKicked[] = u"你已被移出服务器";
constexpr char16_t kNone[] = u"";
constexpr char16_t kHall[] = u"公共大厅";

}  // namespace

struct WsService::EventRow {
    std::string_view name;
    void (WsService::*handle)(const json::object& event);
};

template <auto Slot, auto Decode> void WsService::_deliver(const json::object& event)
{
    // Decoded even when nobody listens: a malformed frame is dropped (and logged) all the same.
    auto args = Decode(event);
    if (args && this->*Slot)
        std::apply(this->*Slot, std::move(*args));
}

using W = WsService;

// Every event the app handles: one row each, its name, then its decoder and callback slot (or
// a handler of its own). Frequent events first: the table is searched in order.
const W::EventRow W::kEvents[] = {
    {"global", &W::_deliver<&W::onGlobal, chatMessage>},
    {"dm", &W::_deliver<&W::onDm, chatMessage>},
    {"group", &W::_deliver<&W::onGroup, chatMessage>},
    {"presence", &W::_deliver<&W::onPresence, presence>},
    {"hello", &W::_onHelloEvent},
    {"error", &W::_onErrorEvent},
    {"recalled", &W::_deliver<&W::onRecalled, recalled>},
    {"banned", &W::_deliver<&W::onBanned, text<kError, kBanned>>},
    {"kicked", &W::_deliver<&W::onKicked, text<kError, kKicked>>},
    {"system", &W::_deliver<&W::onSystem, text<kContent, kNone>>},
    {"announcement-update", &W::_deliver<&W::onAnnouncement, text<kAnnouncement, kNone>>},
    {"friend-request", &W::_deliver<&W::onFriendRequest, friendRequest>},
    {"friend-update", &W::_deliver<&W::onFriendUpdate, friends>},
    {"request-respond", &W::_deliver<&W::onRequestRespond, requestRespond>},
    {"request-sent", &W::_deliver<&W::onRequestSent, requestSent>},
    {"group-created", &W::_deliver<&W::onGroupCreated, groupCreated>},
    {"group-removed", &W::_deliver<&W::onGroupRemoved, groupRemoved>},
    {"group-renamed", &W::_deliver<&W::onGroupRenamed, groupRenamed>},
    {"group-member-removed", &W::_deliver<&W::onGroupMemberRemoved, groupMemberRemoved>},
    {"group-avatar-updated", &W::_deliver<&W::onGroupAvatarUpdated, groupAvatar>},
    {"moments", &W::_deliver<&W::onMoments, moments>},
    {"max-online", &W::_deliver<&W::onMaxOnline, maxOnline>},
    {"hall-renamed", &W::_deliver<&W::onHallRenamed, text<kHallName, kHall>>},
    {"hall-cleared", &W::_deliver<&W::onHallCleared, nothing>},
    {"group-apply-sent", &W::_deliver<&W::onGroupApplySent, gid>},
    {"group-apply-request", &W::_deliver<&W::onGroupApplyRequest, groupApplyRequest>},
    {"group-apply-accepted", &W::_deliver<&W::onGroupApplyAccepted, groupApplyAccepted>},
    {"group-apply-rejected", &W::_deliver<&W::onGroupApplyRejected, gid>},
    // Extensions: "history", "apply-respond", "read-marks".
    {"history", &W::_deliver<&W::onHistory, history>},
    {"group-apply-handled", &W::_deliver<&W::onGroupApplyHandled, groupApplyHandled>},
    {"read-marks", &W::_deliver<&W::onReadMarks, readMarks>},
};

void WsService::_handle(const json::object& event)
{
    const json::value* typeValue = jsonread::present(event, "type");
    if (!typeValue)
        return;
    if (!typeValue->is_string())
        jsonread::typeError();
    const std::string_view type = typeValue->get_string();
    for (const EventRow& row : kEvents) {
        if (row.name == type) {
            (this->*row.handle)(event);
            return;
        }
    }
}

void WsService::_onHelloEvent(const json::object& event)
{
    m_reconnectAttempts = 0;
    m_helloOnLink = true;
    m_refusedInARow = 0;
    m_helloTimer->stop();
    HelloMessagePtr hello = HelloMessage::fromJson(event);
    m_serverFeatures = hello->features;
    if (onHello)
        onHello(std::move(hello));
}

void WsService::_onErrorEvent(const json::object& event)
{
    QString text = jsonread::string(event, "error", QStringLiteral("未知错误"));
    std::optional<QString> clientId = jsonread::optString(event, "clientId");
    if (!m_helloOnLink)
        m_errorOnLink = text;
    // Busy before the hello answers the "auth": no hello comes on this link (a server that
    // closes it with 1013 may do so any moment), so it is tried again at once, and there is
    // nothing to show. Next turn of the loop: the frame is still being handled.
    if (!m_helloOnLink && text == busyText()) {
        QTimer::singleShot(0, m_context.get(), [this, link = QPointer<WsChannel>(m_channel.get())] {
            if (link && link == m_channel.get() && !m_helloOnLink && link->state() != WsChannel::State::Ended)
                _dropLink();
        });
        return;
    }
    if (onError)
        onError(std::move(text), std::move(clientId));
}
