#pragma once
// The one real-time WebSocket link: open, authenticate, heartbeat, reconnect, close for good;
// the event dispatcher and the client commands.

#include "config.h"
#include "records.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class WsChannel;
class QTimer;

// Delays of the link. Production values by default; tests shorten them.
struct WsTiming {
    std::chrono::milliseconds authDelay{300};
    std::chrono::milliseconds heartbeatInterval{15000};
    std::chrono::milliseconds reconnectStep{2000};  // n-th attempt waits n * step ...
    std::chrono::milliseconds reconnectMin{1000};  // ... at least this ...
    std::chrono::milliseconds reconnectMax{15000};  // ... and at most this
    // A link from which nothing (no frame, no pong) arrived for this long is taken as lost.
    std::chrono::milliseconds liveness{20000};
    // A link whose "auth" went out and that has no hello this long after is closed and tried again.
    std::chrono::milliseconds helloTimeout{20000};
    // The most a link waits to be tried again after the server turned the last one away as busy
    // (close code 1013, or its busy "error" before the hello): a database that answers again is
    // used within seconds, whatever the back-off had grown to.
    std::chrono::milliseconds busyReconnectMax{3000};
    // A message handed to a link that stays up, without echo or refusal for this long, has failed
    // (only against a server that does not tie its refusals to client ids).
    std::chrono::milliseconds echoTimeout{15000};
};

class WsService {
public:
    explicit WsService(std::shared_ptr<const ServerConfig> config, WsTiming timing = {});
    ~WsService();
    WsService(const WsService&) = delete;
    WsService& operator=(const WsService&) = delete;

    // A new token starts a new login: what the last hello said about the server is forgotten.
    void connect(const QString& token);
    void disconnect();
    void send(const boost::json::object& frame);
    // Whether a frame handed over now goes out at once: the channel's handshake is done and it
    // has not ended.
    bool isOpen() const;

    // A link is opening or open: from the moment its channel exists until it ends (false while a
    // reconnect waits, and after disconnect). Says nothing of the hello: see AppState::linkReady.
    bool isOpeningOrOpen() const { return m_linkStarted; }
    bool manualClose() const { return m_manualClose; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    const std::optional<QString>& token() const { return m_token; }
    const ServerConfig& config() const { return *m_config; }
    // Another server for the next connect; a link already open keeps its own.
    void setConfig(std::shared_ptr<const ServerConfig> config);
    // Asked at each "auth": where the client stands per room ({room key: {"time", "id"}}), sent as
    // "resume" when not empty (an older server ignores the member).
    std::function<boost::json::object()> resumePoints;

    // Commands: each sends exactly one frame, members in protocol order. A chat message may carry
    // the sender's own id for it ("clientId", last), which servers that do not know it ignore.
    void sendGlobal(const QString& content, const std::optional<QString>& clientId = std::nullopt);
    void sendDM(const QString& to, const QString& content, const std::optional<QString>& clientId = std::nullopt);
    void sendGroup(const QString& gid, const QString& content, const std::optional<QString>& clientId = std::nullopt);
    void recall(const QString& room, const QString& id, const std::optional<QString>& to = std::nullopt,
                const std::optional<QString>& gid = std::nullopt);
    void sendFriendRequest(const QString& username);
    void respondRequest(const QString& requestId, const QString& action);
    void sendGroupApply(const QString& gid);
    void groupRename(const QString& gid, const QString& name);
    void groupLeave(const QString& gid);
    void groupDissolve(const QString& gid);
    void groupAddMembers(const QString& gid, const QStringList& members);
    void groupRemoveMember(const QString& gid, const QString& userId);
    void momentLike(const QString& mid);
    void momentComment(const QString& mid, const QString& text);
    void momentDelete(const QString& mid);
    void announce(const QString& content);
    void clearHall();
    // Extensions (only when the hello names them). A room is its type and id ("" for the hall,
    // the peer's id, the group id); `before` absent asks for the newest page.
    void requestHistory(const QString& roomType, const QString& roomId, const std::optional<QString>& before,
                        int limit);
    void groupApplyRespond(const QString& rid, const QString& action);
    // How far this user has read a room ("read-marks" extension): `upTo` is the newest message id read.
    // clientId: ties a refusal to this read ("" sends none).
    void sendRead(const QString& roomType, const QString& roomId, const QString& upTo, const QString& clientId = {});

    // Callback slots, filled once by the store. An empty slot drops its event.
    std::function<void(HelloMessagePtr)> onHello;
    std::function<void(ChatMessagePtr)> onGlobal;
    std::function<void(ChatMessagePtr)> onDm;
    std::function<void(ChatMessagePtr)> onGroup;
    std::function<void(QString room, QString id, std::optional<QString> to, std::optional<QString> gid)> onRecalled;
    // The server's text and, when the refusal names one, the "clientId" of the command refused.
    std::function<void(QString, std::optional<QString>)> onError;
    std::function<void(QString)> onBanned;
    std::function<void(QString)> onKicked;
    std::function<void(QString)> onSystem;
    std::function<void(QStringList)> onPresence;
    std::function<void(QString)> onAnnouncement;
    std::function<void(FriendRequestPtr)> onFriendRequest;
    std::function<void(QList<UserPtr>)> onFriendUpdate;
    std::function<void(bool ok, QString action, QString fromName)> onRequestRespond;
    std::function<void(bool ok, std::optional<QString> error)> onRequestSent;
    std::function<void(ChatGroupPtr)> onGroupCreated;
    std::function<void(QString gid, QString error)> onGroupRemoved;
    std::function<void(QString gid, ChatGroupPtr group)> onGroupRenamed;
    std::function<void(QString gid, ChatGroupPtr group, QString userId)> onGroupMemberRemoved;
    std::function<void(QString gid, QString avatar)> onGroupAvatarUpdated;
    std::function<void(QList<MomentPtr>)> onMoments;
    std::function<void(qint64)> onMaxOnline;
    std::function<void(QString)> onHallRenamed;
    std::function<void()> onHallCleared;
    std::function<void(QString gid)> onGroupApplySent;
    std::function<void(GroupRequestPtr)> onGroupApplyRequest;
    std::function<void(QString gid, ChatGroupPtr groupOrNull)> onGroupApplyAccepted;
    std::function<void(QString gid)> onGroupApplyRejected;
    std::function<void(HistoryPagePtr)> onHistory;
    // A join application was answered (on any of the owner's links, or by an administrator).
    std::function<void(QString rid)> onGroupApplyHandled;
    // "read-marks": the marks another link of this user moved (room key -> message id).
    std::function<void(ReadMarks)> onReadMarks;
    std::function<void()> onDisconnected;
    // The server has ended this login (a refused "auth"): the link stays closed; the server's text.
    // A server that is only busy (close code 1013, or its busy "error" answering "auth") never ends
    // it: the link is tried again, and that "error" reaches no onError either.
    std::function<void(QString)> onLoginEnded;

private:
    friend class WsServiceTestAccess;  // defined by the tests only

    // The event dispatcher: looks the event's "type" up in kEvents and runs that row's handler,
    // which calls at most one callback. A member of the wrong JSON type raises DecodeError before
    // any callback runs (the receive path swallows it and drops the frame).
    void _handle(const boost::json::object& event);
    // One row per event name (ws_service.cpp); a new event is one row there.
    struct EventRow;
    static const EventRow kEvents[];
    // The handler of most rows: decodes the event, then calls the callback slot with the result.
    template <auto Slot, auto Decode> void _deliver(const boost::json::object& event);
    // The events the link itself also learns from.
    void _onHelloEvent(const boost::json::object& event);
    void _onErrorEvent(const boost::json::object& event);
    void _openSocket();
    void _sendAuth();
    void _startHeartbeat();
    void _checkLiveness();
    void _onData(const QString* text, const QByteArray* binary);
    void _onDone();
    // Ends the current link from this side (silent, no hello) and handles it as ended.
    void _dropLink();
    // busy: the server turned the last link away for now; the wait is capped lower.
    void _scheduleReconnect(bool busy = false);
    // Whether the last hello of this login from this server named the feature.
    bool _serverHas(QLatin1String feature) const;
    void _disconnect();

    // A channel may end while one of its own signals is being delivered (a callback that logs
    // out, a reconnect from a drop), so an old channel is released on the next turn of the loop.
    struct LaterDeleter {
        void operator()(WsChannel* channel) const;
    };

    std::shared_ptr<const ServerConfig> m_config;
    WsTiming m_timing;
    std::unique_ptr<WsChannel, LaterDeleter> m_channel;
    std::optional<QString> m_token;
    bool m_linkStarted = false;
    bool m_manualClose = false;
    int m_reconnectAttempts = 0;
    std::unique_ptr<QObject> m_context;  // parent of the timers and receiver of channel signals
    struct FrameParser;  // one parser and arena reused for every incoming frame
    std::unique_ptr<FrameParser> m_parser;
    QTimer* m_reconnectTimer = nullptr;
    QTimer* m_heartbeatTimer = nullptr;
    QTimer* m_livenessTimer = nullptr;
    QTimer* m_helloTimer = nullptr;
    // What tells a refused login from a dropped link: the current link's hello and last "error",
    // and how many links in a row ended after an "error" and before any hello.
    bool m_helloOnLink = false;
    std::optional<QString> m_errorOnLink;
    int m_refusedInARow = 0;
    // The features of the last hello of this login; none until its first hello.
    std::optional<QStringList> m_serverFeatures;
};
