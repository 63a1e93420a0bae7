#pragma once
// The one store of the client. Every operation or event handler that changes a field ends
// with one `changed()` notification; the lists also report precisely what changed in them
// (see observable_list.h / conversation.h) so that list models never need a reset for an
// insert or a removal.

#include "api_service.h"
#include "config.h"
#include "models.h"
#include "ws_service.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class AppState : public QObject {
    Q_OBJECT
    // Everything QML reads. All notify through `changed`.
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    Q_PROPERTY(QString userName READ userName NOTIFY changed)
    Q_PROPERTY(QString userAvatar READ userAvatar NOTIFY changed)
    Q_PROPERTY(QString userRole READ userRole NOTIFY changed)
    Q_PROPERTY(bool totpEnabled READ totpEnabled NOTIFY changed)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY changed)
    Q_PROPERTY(QString hallName READ hallName NOTIFY changed)
    Q_PROPERTY(QString announcement READ announcement NOTIFY changed)
    Q_PROPERTY(QString toast READ toastText NOTIFY changed)
    Q_PROPERTY(bool toastVisible READ toastVisible NOTIFY changed)
    Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY changed)
    Q_PROPERTY(QString myId READ myId NOTIFY changed)
    Q_PROPERTY(QString myName READ myName NOTIFY changed)
    Q_PROPERTY(bool wsConnected READ wsConnected NOTIFY changed)
    Q_PROPERTY(bool everConnected READ everConnected NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool hasCurrentRoom READ hasCurrentRoom NOTIFY changed)
    Q_PROPERTY(QString currentRoomType READ currentRoomType NOTIFY changed)
    Q_PROPERTY(QString currentRoomId READ currentRoomId NOTIFY changed)
    Q_PROPERTY(QString currentRoomTitle READ currentRoomTitle NOTIFY changed)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)

public:
    // `config` defaults to the build-time server; tests pass another one, and shorter link timings.
    explicit AppState(std::shared_ptr<const ServerConfig> config = nullptr, WsTiming timing = {},
                      QObject* parent = nullptr);
    ~AppState() override;

    // ---- fields (read access) ----
    const ServerConfig& config() const { return *m_config; }
    ApiService& api();
    WsService& ws();
    const std::optional<QString>& token() const { return m_token; }
    const UserPtr& user() const { return m_user; }
    // The profile screen replaces the user after a name change; notifies.
    void setUser(UserPtr user);

    // ---- QML property getters ----
    bool loggedIn() const { return m_token.has_value(); }
    QString userId() const;
    QString userName() const;
    QString userAvatar() const;
    QString userRole() const;
    bool totpEnabled() const;
    bool isAdmin() const { return m_isAdmin; }
    QString hallName() const { return m_hallName; }
    QString announcement() const { return m_announcement; }
    QString toastText() const { return m_toast.value_or(QString()); }
    bool toastVisible() const { return m_toast.has_value(); }
    const std::optional<QString>& toast() const { return m_toast; }
    int tabIndex() const { return m_tabIndex; }
    void setTabIndex(int index);  // notifies
    QString myId() const { return m_myId; }
    QString myName() const { return m_myName; }
    bool wsConnected() const { return m_wsConnected; }
    bool everConnected() const { return m_everConnected; }
    int onlineCount() const { return int(m_onlineUsers.size()); }
    bool searching() const { return m_searching; }
    bool hasCurrentRoom() const { return m_currentRoom.has_value(); }
    QString currentRoomType() const { return m_currentRoom ? m_currentRoom->type : QString(); }
    QString currentRoomId() const { return m_currentRoom ? m_currentRoom->id : QString(); }
    QString currentRoomTitle() const { return m_currentRoom ? m_currentRoom->title : QString(); }
    const std::optional<Room>& currentRoom() const { return m_currentRoom; }
    QString baseUrl() const { return m_config->baseUrl(); }
    const QSet<QString>& onlineUsers() const { return m_onlineUsers; }
    const std::optional<QDateTime>& lastSendAt() const { return m_lastSendAt; }

    // ---- toast and account flows ----
    Q_INVOKABLE void showToast(const QString& text);
    // Each completes with nullopt on success, else the text to show.
    QCoro::Task<std::optional<QString>> login(QString username, QString password);
    QCoro::Task<std::optional<QString>> registerUser(QString username, QString password, QString password2);
    QCoro::Task<std::optional<QString>> loginTotp(QString username, QString code);
    QCoro::Task<std::optional<TotpEnableResponse>> enable2FA();
    QCoro::Task<bool> confirm2FA(QString code);
    QCoro::Task<bool> disable2FA(QString code);

    // ---- real-time session ----
    QCoro::Task<void> logout();
    // Runs the home screen's start-up step: connects the link when logged in and not connected.
    Q_INVOKABLE void connectIfNeeded();

    // ---- conversations ----
    static QString dmRoomKey(const QString& a, const QString& b);
    Q_INVOKABLE void openRoom(const QString& type, const QString& id, const QString& title);
    void openRoom(const Room& room);
    // Returns whether the text was accepted (false: no room, empty, or inside the 600 ms throttle).
    Q_INVOKABLE bool sendMessage(const QString& text);
    Q_INVOKABLE void recallMessage(const QString& messageId);

    // ---- social and administration ----
    Q_INVOKABLE bool isOnline(const QString& userId) const { return m_onlineUsers.contains(userId); }
    UserPtr userById(const QString& id) const;
    Q_INVOKABLE void sendFriendRequest(const QString& username);
    Q_INVOKABLE void respondRequest(const QString& requestId, const QString& action);
    Q_INVOKABLE void applyToGroup(const QString& gid);
    QCoro::Task<void> searchGroups(QString keyword);
    Q_INVOKABLE void startSearch(const QString& keyword);  // fire-and-forget form for QML
    Q_INVOKABLE void groupRename(const QString& gid, const QString& name);
    Q_INVOKABLE void groupLeave(const QString& gid);
    Q_INVOKABLE void groupDissolve(const QString& gid);
    Q_INVOKABLE void groupAddMembers(const QString& gid, const QStringList& userIds);
    Q_INVOKABLE void groupRemoveMember(const QString& gid, const QString& userId);
    Q_INVOKABLE void momentLike(const QString& mid);
    Q_INVOKABLE void momentComment(const QString& mid, const QString& text);
    Q_INVOKABLE void momentDelete(const QString& mid);
    Q_INVOKABLE void announce(const QString& text);
    Q_INVOKABLE void clearHall();

Q_SIGNALS:
    // The one change notification.
    void changed();

protected:
    // ---- fields, in declaration order ----
    std::shared_ptr<const ServerConfig> m_config;
    std::unique_ptr<ApiService> m_api;  // created on first use
    std::unique_ptr<WsService> m_ws;    // created by the event wiring at the end of construction
    std::optional<QString> m_token;
    UserPtr m_user;
    bool m_isAdmin = false;
    QString m_hallName = QStringLiteral("公共大厅");
    QString m_announcement;
    std::optional<QString> m_toast;
    // globalMessages, dmMessages, groupMessages, groups, friends, friendRequests, moments,
    // searchResults and groupRequests are observable containers added by the conversation and
    // social parts of the store.
    QSet<QString> m_onlineUsers;
    bool m_searching = false;
    std::optional<Room> m_currentRoom;
    int m_tabIndex = 0;
    QString m_myId;
    QString m_myName = QStringLiteral("我");
    bool m_wsConnected = false;
    bool m_everConnected = false;
    std::optional<QDateTime> m_lastSendAt;

    WsTiming m_timing;

    void _setupCallbacks();
    void _handleHello(const HelloMessagePtr& hello);
};
