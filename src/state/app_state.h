#pragma once
// The one store of the client, and the facade QML sees. Every operation or event handler that
// changes a field ends with one `changed()` notification. Before it, each area whose fields actually
// changed emits its own signal (account, link, toast, navigation, social, hall, moments); QML
// properties notify through those, so a plain message arrival re-evaluates none of them. The lists
// also report precisely what changed in them (see observable_list.h / conversation.h) so that list
// models never need a reset for an insert or a removal.
//
// The areas are classes of their own that keep their fields, handle their link events and send
// their commands through what they share (StateHub): the session (session_area.h: who is signed in,
// the sign-in flows, the link's hello and extensions), the conversations (conversations_area.h:
// lists, outbox, older messages, unread counts), social (social_area.h), groups (groups_area.h),
// moments (moments_area.h) and the hall's administration (administration.h). AppState itself owns
// the REST client and the link, the toast and the navigation (tab, open room), runs the hello
// through every area and ends a session in all of them.

#include "administration.h"
#include "api_service.h"
#include "config.h"
#include "conversation.h"
#include "conversations_area.h"
#include "groups_area.h"
#include "moments_area.h"
#include "observable_list.h"
#include "records.h"
#include "home_tab.h"
#include "local_cache.h"
#include "token_keyring.h"
#include "room_key.h"
#include "session_area.h"
#include "social_area.h"
#include "state_hub.h"
#include "text_limits.h"
#include "ws_service.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QRect>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppState : public QObject, private StateHub, private ConversationsHub {
    Q_OBJECT
    // Everything QML reads, each notifying through the signal of its area.
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY accountChanged)
    // A user record is known (its fields may still be empty).
    Q_PROPERTY(bool hasUser READ hasUser NOTIFY accountChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY accountChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY accountChanged)
    Q_PROPERTY(QString userAvatar READ userAvatar NOTIFY accountChanged)
    Q_PROPERTY(QString userRole READ userRole NOTIFY accountChanged)
    Q_PROPERTY(bool totpEnabled READ totpEnabled NOTIFY accountChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY accountChanged)
    Q_PROPERTY(QString myId READ myId NOTIFY accountChanged)
    Q_PROPERTY(QString myName READ myName NOTIFY accountChanged)
    // The link's hello arrived and the link has not ended since (QML's name is the older one).
    Q_PROPERTY(bool wsConnected READ helloReceived NOTIFY linkChanged)
    // A hello arrived at least once in this run.
    Q_PROPERTY(bool everConnected READ helloEverReceived NOTIFY linkChanged)
    // Commands may go out: the link is up and its hello (so its authentication) has arrived.
    Q_PROPERTY(bool linkReady READ linkReady NOTIFY linkChanged)
    Q_PROPERTY(QString toast READ toastText NOTIFY toastChanged)
    Q_PROPERTY(bool toastVisible READ toastVisible NOTIFY toastChanged)
    Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY navigationChanged)
    Q_PROPERTY(bool hasCurrentRoom READ hasCurrentRoom NOTIFY navigationChanged)
    Q_PROPERTY(QString currentRoomType READ currentRoomType NOTIFY navigationChanged)
    Q_PROPERTY(QString currentRoomId READ currentRoomId NOTIFY navigationChanged)
    Q_PROPERTY(QString currentRoomTitle READ currentRoomTitle NOTIFY navigationChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY socialChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY socialChanged)
    Q_PROPERTY(QString hallName READ hallName NOTIFY hallChanged)
    Q_PROPERTY(QString announcement READ announcement NOTIFY hallChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl NOTIFY serverChanged)
    // Friend requests to this user waiting for an answer (the rail's 联系人 badge).
    Q_PROPERTY(int friendRequestCount READ friendRequestCount NOTIFY socialChanged)
    // Join applications to the groups this user owns waiting for an answer (with the unread
    // messages, the rail's 消息 badge).
    Q_PROPERTY(int pendingApplications READ pendingApplications NOTIFY socialChanged)
    // Unread messages over every room that is not muted, and the window title that shows them.
    Q_PROPERTY(int totalUnread READ totalUnread NOTIFY unreadChanged)
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY unreadChanged)
    // The window has the focus: the open room is being read. Forwarded by the window.
    Q_PROPERTY(bool windowActive READ windowActive WRITE setWindowActive NOTIFY windowActiveChanged)
    // The login kept from the last run is being read from the keyring (the home screen shows the
    // cache meanwhile).
    Q_PROPERTY(bool restoring READ restoring NOTIFY accountChanged)
    // Said once under the login form when the keyring could not keep the login ("" otherwise).
    Q_PROPERTY(QString keyringNotice READ keyringNotice NOTIFY accountChanged)
    // A copy of this account's chats is kept on this computer (logging out may keep or delete it).
    Q_PROPERTY(bool hasLocalCopy READ hasLocalCopy NOTIFY accountChanged)
    // Where the window was when this account's last run ended (empty when unknown).
    Q_PROPERTY(QRect savedGeometry READ savedGeometry NOTIFY savedGeometryChanged)

public:
    // The clock of sendMessage (throttle, local copies), in microseconds since the Unix epoch.
    using Clock = std::function<qint64()>;

    // `config` defaults to the build-time server and `clock` to the system clock; tests pass
    // another server, shorter link timings and a clock of their own.
    explicit AppState(std::shared_ptr<const ServerConfig> config = nullptr, WsTiming timing = {}, Clock clock = {},
                      QObject* parent = nullptr);
    ~AppState() override;

    // ---- fields (read access) ----
    const ServerConfig& config() const { return *m_config; }
    ApiService& api();
    WsService& ws();
    const std::optional<QString>& token() const { return m_session.token(); }
    const UserPtr& user() const { return m_session.user(); }
    // Points every later REST call and link at another server (an address ServerConfig::checkAddress
    // accepted). Only while logged out: a session belongs to the server it was opened on. False,
    // and nothing changes, when logged in.
    bool setServerBaseUrl(const QString& baseUrl);
    // The profile screen replaces the user after a name change; notifies.
    void setUser(UserPtr user);

    // ---- QML property getters ----
    bool loggedIn() const { return m_session.token().has_value(); }
    bool hasUser() const { return m_session.user() != nullptr; }
    QString userId() const;
    QString userName() const;
    QString userAvatar() const;
    QString userRole() const;
    bool totpEnabled() const;
    bool isAdmin() const { return m_session.isAdmin(); }
    QString hallName() const { return m_admin.hallName(); }
    QString announcement() const { return m_admin.announcement(); }
    QString toastText() const { return m_toast.value_or(QString()); }
    bool toastVisible() const { return m_toast.has_value(); }
    const std::optional<QString>& toast() const { return m_toast; }
    int tabIndex() const { return m_tabIndex; }
    void setTabIndex(int index);  // notifies
    QString myId() const override { return m_session.myId(); }
    QString myName() const override { return m_session.myName(); }
    // Of the link's states: WsService::isOpeningOrOpen (a channel exists), WsService::isOpen (its
    // handshake is done), helloReceived (its hello arrived, so the login is accepted), linkReady
    // (both of the last two: commands may go out).
    bool helloReceived() const { return m_session.helloReceived(); }
    bool helloEverReceived() const { return m_session.helloEverReceived(); }
    bool linkReady() const override;
    // Whether the server announced this protocol extension in its last hello.
    bool hasFeature(const QString& name) const { return m_session.hasFeature(name); }
    int onlineCount() const { return int(m_social.onlineUsers().size()); }
    bool searching() const { return m_groupsArea.searching(); }
    bool hasSentApplication(const QString& gid) const { return m_groupsArea.hasSentApplication(gid); }
    bool searchFailed() const { return m_groupsArea.searchFailed(); }
    bool hasCurrentRoom() const { return m_currentRoom.has_value(); }
    QString currentRoomType() const { return m_currentRoom ? m_currentRoom->type : QString(); }
    QString currentRoomId() const { return m_currentRoom ? m_currentRoom->id : QString(); }
    QString currentRoomTitle() const { return m_currentRoom ? m_currentRoom->title : QString(); }
    const std::optional<Room>& currentRoom() const { return m_currentRoom; }
    QString baseUrl() const { return m_config->baseUrl(); }
    const QSet<QString>& onlineUsers() const { return m_social.onlineUsers(); }
    // When the last accepted sendMessage ran (millisecond precision).
    std::optional<QDateTime> lastSendAt() const;

    // ---- lists (read access; they change only through the operations and handlers) ----
    const Conversation& globalMessages() const { return m_conversations.globalMessages(); }
    const ConversationMap& dmMessages() const { return m_conversations.dmMessages(); }
    const ConversationMap& groupMessages() const { return m_conversations.groupMessages(); }
    const ObservableList<ChatGroupPtr>& groups() const { return m_groupsArea.groups(); }
    const ObservableList<UserPtr>& friends() const { return m_social.friends(); }
    // People who are not friends and share a direct conversation with this user, by name; their
    // records are made from the messages' sender fields.
    const ObservableList<UserPtr>& strangers() const { return m_social.strangers(); }
    Q_INVOKABLE bool isStranger(const QString& userId) const { return m_social.isStranger(userId); }
    const ObservableList<FriendRequestPtr>& friendRequests() const { return m_social.friendRequests(); }
    int friendRequestCount() const { return m_social.friendRequests().size(); }
    // The names this user sent a friend request to that are not answered yet (SocialArea).
    const QStringList& sentRequests() const { return m_social.sentRequests(); }
    Q_INVOKABLE bool hasSentRequestTo(const QString& username) const { return m_social.hasSentRequestTo(username); }
    const ObservableList<MomentPtr>& moments() const { return m_momentsArea.moments(); }
    const ObservableList<SearchGroupPtr>& searchResults() const { return m_groupsArea.searchResults(); }
    const ObservableList<GroupRequestPtr>& groupRequests() const { return m_groupsArea.groupRequests(); }

    // The stored list of a room ("global": the hall; "dm": under dmRoomKey(myId, id); "group":
    // under the id), or null when there is none yet.
    ConversationPtr conversationFor(const QString& type, const QString& id) const;
    // The messages of a room, oldest first; empty when no list is stored.
    QList<ChatMessagePtr> messagesFor(const Room& room) const;

    // ---- toast and account flows ----
    Q_INVOKABLE void showToast(const QString& text);
    // How long a toast stays (2 s; tests shorten it).
    void setToastDuration(std::chrono::milliseconds d) { m_toastDuration = d; }
    // Each completes with nullopt on success, else the text to show.
    QCoro::Task<std::optional<QString>> login(QString username, QString password);
    // A password login with its second step: `code` (the two-step code) goes with the password
    // when not empty. codeRequired: the server asks for a code, or refused the one given; the
    // error is then its text.
    using SignIn = SessionArea::SignIn;
    QCoro::Task<SignIn> loginWithCode(QString username, QString password, QString code)
    {
        return m_session.loginWithCode(std::move(username), std::move(password), std::move(code));
    }
    QCoro::Task<std::optional<QString>> registerUser(QString username, QString password, QString password2);
    QCoro::Task<std::optional<QString>> loginTotp(QString username, QString code);
    QCoro::Task<std::optional<TotpEnableResponse>> enable2FA() { return m_session.enable2FA(); }
    QCoro::Task<bool> confirm2FA(QString code) { return m_session.switchTotp(std::move(code), true); }
    QCoro::Task<bool> disable2FA(QString code) { return m_session.switchTotp(std::move(code), false); }

    // ---- kept across runs: off unless turned on (the app does; a test chooses) ----
    // Keeps the login in the system keyring and the chats in a local cache per account and server.
    void setRemembering(bool on) { m_remembering = on; }
    bool remembering() const { return m_remembering; }
    // Starts where the last run ended: the last account's token from the keyring and its cache,
    // shown before the link is up. Nothing when no account was kept.
    Q_INVOKABLE void restoreSession();
    bool restoring() const { return m_restoring; }
    QString keyringNotice() const { return m_keyringNotice; }
    bool hasLocalCopy() const { return m_cache != nullptr; }
    LocalCache* cache() const { return m_cache.get(); }
    TokenKeyring& keyring();
    // Messages typed and not sent yet, failed ones left out.
    int unsentCount() const { return m_conversations.unsentCount(); }
    // What to ask before quitting with unsent messages; "" when there is nothing to ask.
    Q_INVOKABLE QString quitQuestion() const;
    QRect savedGeometry() const { return m_savedGeometry; }
    // The window's place and size as the run ends, for the next start of this account.
    Q_INVOKABLE void rememberGeometry(const QRect& geometry);

    // How the last session ended when the server ended it (the login expired elsewhere, a ban, a
    // kick): its text and the user's name, for the login form that comes next. Taken once; a new
    // sign-in forgets it.
    struct EndedLogin {
        QString text;
        QString userName;
    };
    std::optional<EndedLogin> takeEndedLogin() { return std::exchange(m_endedLogin, std::nullopt); }

    // ---- real-time session ----
    // Ends the session; the local copy of the chats stays for the next login unless told.
    QCoro::Task<void> logout(bool keepLocalCopy = true);
    // Runs the home screen's start-up step: connects the link when logged in and not connected.
    Q_INVOKABLE void connectIfNeeded();

    // ---- conversations ----
    static QString dmRoomKey(const QString& a, const QString& b);
    // The other user of a dmRoomKey that `me` is part of; "" when `me` is not.
    static QString dmPeer(const QString& key, const QString& me);
    Q_INVOKABLE void openRoom(const QString& type, const QString& id, const QString& title);
    void openRoom(const Room& room);
    // The longest text the companion server takes, in characters (code points).
    static constexpr int kMaxMessageChars = Limits::kMessageChars;
    // Returns whether the text was accepted (false: no room, empty or too long); every accepted
    // text is a message of its own. Its command goes at least ConversationsArea::kSendSpacingMs
    // after the one before; until then, and while no link is ready, it waits as an unsent local
    // message (`ChatMessage::unsent`), in typed order, and goes after the next hello.
    Q_INVOKABLE bool sendMessage(const QString& text);
    // The local messages not echoed yet, in typed order: unsent ones, ones handed to the link,
    // and failed ones (`ChatMessage::failure`), which go out again only through retryMessage.
    QList<ChatMessagePtr> outbox() const { return m_conversations.outbox(); }
    // Whether the server echoes the "clientId" of a message command (its hello says so).
    bool serverEchoesClientIds() const { return hasFeature(QStringLiteral("client-ids")); }
    // A failed local message: sent again, as a new attempt with the same client id, at the end of
    // its conversation; or dropped from this device only. False when no such failed message.
    Q_INVOKABLE bool retryMessage(const QString& localId) { return m_conversations.retry(localId); }
    Q_INVOKABLE bool discardMessage(const QString& localId) { return m_conversations.discard(localId); }
    Q_INVOKABLE bool recallMessage(const QString& messageId);
    // What is typed in a room and not sent (type and id as openRoom takes them), with the caret;
    // an empty text drops it. Kept per account across runs (the caret for this run only).
    Q_INVOKABLE void setDraft(const QString& type, const QString& id, const QString& text, int caret);
    Q_INVOKABLE QString draftText(const QString& type, const QString& id) const;
    // Where the caret was; the end of the text when unknown.
    Q_INVOKABLE int draftCaret(const QString& type, const QString& id) const;

    // ---- social and administration ----
    Q_INVOKABLE bool isOnline(const QString& userId) const { return m_social.onlineUsers().contains(userId); }
    UserPtr userById(const QString& id) const override;
    // Every command below goes out only when the link is ready; otherwise nothing is sent, a
    // toast says so and it returns false (the caller keeps what was typed). Those awaiting an
    // answer ignore a repeat while one is under way.
    Q_INVOKABLE bool sendFriendRequest(const QString& username) { return m_social.sendFriendRequest(username); }
    // The request stays listed until the server confirms the answer.
    Q_INVOKABLE bool respondRequest(const QString& requestId, const QString& action)
    {
        return m_social.respondRequest(requestId, action);
    }
    // Whether an answer to this friend request is under way.
    Q_INVOKABLE bool isResponding(const QString& requestId) const { return m_social.isResponding(requestId); }
    Q_INVOKABLE bool applyToGroup(const QString& gid) { return m_groupsArea.apply(gid); }
    QCoro::Task<void> searchGroups(QString keyword) { return m_groupsArea.search(std::move(keyword)); }
    Q_INVOKABLE void startSearch(const QString& keyword);  // fire-and-forget form for QML
    // The results of `keyword` asked for again, quietly (GroupsArea::refreshSearch).
    void refreshSearch(const QString& keyword);
    Q_INVOKABLE bool groupRename(const QString& gid, const QString& name) { return m_groupsArea.rename(gid, name); }
    Q_INVOKABLE bool groupLeave(const QString& gid) { return m_groupsArea.leave(gid); }
    Q_INVOKABLE bool groupDissolve(const QString& gid) { return m_groupsArea.dissolve(gid); }
    Q_INVOKABLE bool groupAddMembers(const QString& gid, const QStringList& userIds)
    {
        return m_groupsArea.addMembers(gid, userIds);
    }
    Q_INVOKABLE bool groupRemoveMember(const QString& gid, const QString& userId)
    {
        return m_groupsArea.removeMember(gid, userId);
    }
    Q_INVOKABLE bool momentLike(const QString& mid) { return m_momentsArea.like(mid); }
    Q_INVOKABLE bool momentComment(const QString& mid, const QString& text)
    {
        return m_momentsArea.comment(mid, text);
    }
    Q_INVOKABLE bool momentDelete(const QString& mid) { return m_momentsArea.remove(mid); }
    Q_INVOKABLE bool announce(const QString& text) { return m_admin.announce(text); }
    Q_INVOKABLE bool clearHall() { return m_admin.clearHall(); }

    // ---- older messages (the "history" extension; app_state_history.cpp) ----
    // How many older messages one request asks for.
    static constexpr int kHistoryPage = ConversationsArea::kHistoryPage;
    // Asks the server for the page before the oldest message of this room (type "global", "dm" or
    // "group"; id "" for the hall, the peer's id, the group id). False, and nothing goes out, when
    // the server offers no history, the link is not ready, a request for the room is under way or
    // the server said there is nothing older.
    Q_INVOKABLE bool loadOlder(const QString& type, const QString& id);
    // A request for this room's older messages is under way.
    Q_INVOKABLE bool loadingOlder(const QString& type, const QString& id) const;
    // Older messages may exist: the server offers history and has not said the room has no more.
    Q_INVOKABLE bool hasOlder(const QString& type, const QString& id) const;

    // ---- join applications to the user's groups (answering them: the "apply-respond" extension) ----
    // The unanswered applications to this group, oldest first.
    QList<GroupRequestPtr> groupApplications(const QString& gid) const { return m_groupsArea.applicationsTo(gid); }
    Q_INVOKABLE int applicationCount(const QString& gid) const { return m_groupsArea.applicationCount(gid); }
    int pendingApplications() const { return m_groupsArea.pendingApplications(myId()); }
    // The owner may answer applications in the app (the server offers it).
    bool canAnswerApplications() const { return m_groupsArea.canAnswerApplications(); }
    // Accepts or rejects ("accept" | "reject") an application. The application stays listed until
    // the server says it was handled; a refusal is kept as the application's failure text. False
    // when it cannot go out (no such application, not offered, not ready, an answer under way).
    Q_INVOKABLE bool respondGroupApply(const QString& rid, const QString& action)
    {
        return m_groupsArea.respondApply(rid, action);
    }
    Q_INVOKABLE bool isAnsweringApply(const QString& rid) const { return m_groupsArea.isAnsweringApply(rid); }
    // The server's text refusing the last answer to this application ("" when none).
    Q_INVOKABLE QString applyFailure(const QString& rid) const { return m_groupsArea.applyFailure(rid); }

    // ---- helpers for the screens ----
    // A stored group as a map (id, name, owner, avatar, members, memberNames, memberAvatars,
    // isOwner), or an empty map.
    Q_INVOKABLE QVariantMap groupInfo(const QString& gid) const;
    // userById as a map (id, username, avatar, role), or an empty map.
    Q_INVOKABLE QVariantMap userInfo(const QString& id) const;
    Q_INVOKABLE QString dmKeyWith(const QString& peerId) const { return dmRoomKey(myId(), peerId); }

    // ---- unread counts, mute, desktop notices ----
    // Messages from others that arrived in the room since it was last read.
    Q_INVOKABLE int unreadCount(const QString& type, const QString& roomId) const;
    int totalUnread() const { return m_conversations.totalUnread(); }
    QString windowTitle() const;
    Q_INVOKABLE bool isMuted(const QString& type, const QString& roomId) const;
    // Mutes or unmutes a room for this account (kept across runs); notifies.
    Q_INVOKABLE void setMuted(const QString& type, const QString& roomId, bool muted);
    // Pinned rooms lead the session list (after the hall, which is never pinned); kept per
    // account across runs; notifies.
    Q_INVOKABLE bool isPinned(const QString& type, const QString& roomId) const;
    Q_INVOKABLE void setPinned(const QString& type, const QString& roomId, bool pinned);
    // 标为已读 without opening the room: its count goes and its read mark is sent (after the next
    // hello when the link is down); notifies.
    Q_INVOKABLE void markRead(const QString& type, const QString& roomId);
    bool windowActive() const override { return m_windowActive; }
    void setWindowActive(bool active);
    // The room the user is reading now: open, on the messages page, in the active window.
    bool isReading(const QString& type, const QString& roomId) const;
    // Opens what a desktop notice was about (its `target`: a room key, or "requests" for the
    // friend requests); true when there was something to open. Either ends with homeShown.
    Q_INVOKABLE bool openNoticeTarget(const QString& target);

Q_SIGNALS:
    // The one change notification, at the end of every operation or event that changed a field.
    void changed();
    // One per area, each emitted only when a field of its area changed, just before `changed()`.
    void accountChanged();  // token, user (name, avatar, role, 2-step state), isAdmin, myId, myName
    void linkChanged();  // helloReceived, helloEverReceived
    void toastChanged();
    void navigationChanged();  // tabIndex, currentRoom
    void socialChanged();  // friends, presence, friend requests, groups, join applications, search
    void hallChanged();  // hallName, announcement
    void momentsChanged();
    void serverChanged();  // baseUrl
    // Finer signals for the list models; each is followed by `changed()` at the end of the
    // operation or handler that caused it.
    void presenceChanged();  // onlineUsers replaced
    // The server took this user's friend request to `username`.
    void friendRequestSent(const QString& username);
    void sentApplicationsChanged();  // hasSentApplication
    // Just before presenceChanged: the ids that went online or offline.
    void presenceFlipped(const QSet<QString>& ids);
    void currentRoomChanged();  // openRoom, logout, ban/kick
    // After openRoom or openNoticeTarget: the user asked for something on the home screen, so the
    // pages pushed over it go and an opened room's input takes the keys.
    void homeShown();
    void hallNameChanged();
    // Conversation lists were removed or the maps replaced (or myId changed): models that follow a
    // room look their list up again, and every preview may differ.
    void conversationsChanged();
    // A list was created for a conversation that had none (its first message follows).
    void conversationCreated(const QString& type, const QString& key);
    // The messages of one conversation changed (type "global", "dm" or "group"; key "" for the hall,
    // the dmRoomKey or the group id).
    void messagesChanged(const QString& type, const QString& key);
    // loadingOlder or hasOlder of a room may have changed (type and id as loadOlder takes them).
    void historyChanged(const QString& type, const QString& id);
    void unreadChanged();  // totalUnread, windowTitle
    void windowActiveChanged();
    void savedGeometryChanged();
    // The draft text of one room changed (type and room id as openRoom takes them).
    void draftChanged(const QString& type, const QString& roomId);
    // The count or the mute of one room changed (type and room id as openRoom takes them).
    void roomUnreadChanged(const QString& type, const QString& roomId);
    // A room was pinned or unpinned (also when an account's pins load or go).
    void roomPinnedChanged(const QString& type, const QString& roomId);
    // Something arrived that the user should be told of outside the window (the window is not
    // active; never for the hall or a muted room). `target` is for openNoticeTarget.
    void desktopNotice(const QString& summary, const QString& body, const QString& target);

private:
    friend class AppStateTestAccess;  // defined by the tests only

    // ---- fields, in declaration order ----
    std::shared_ptr<const ServerConfig> m_config;
    std::unique_ptr<ApiService> m_api;  // created on first use
    std::unique_ptr<WsService> m_ws;  // created by the event wiring at the end of construction
    std::optional<QString> m_toast;
    std::optional<Room> m_currentRoom;
    int m_tabIndex = 0;

    // Commands awaiting their answer, oldest first ("friend-request", "respond:<id>", "apply:<gid>").
    QStringList m_awaiting;

    WsTiming m_timing;
    Clock m_clock;
    std::chrono::milliseconds m_toastDuration{2000};

    // The areas of the store, each a class of its own with its fields, events and commands.
    SessionArea m_session{*this};
    SocialArea m_social{*this};
    GroupsArea m_groupsArea{*this};
    ConversationsArea m_conversations;
    MomentsArea m_momentsArea{*this};
    Administration m_admin{*this};

    // What the areas share (StateHub).
    WsService& link() override { return ws(); }
    ApiService& rest() override { return api(); }
    quint64 sessionEpoch() const override { return m_session.sessionEpoch(); }
    bool serverOffers(const QString& feature) const override { return hasFeature(feature); }
    bool dropAnswer(const QString& key) override { return m_awaiting.removeOne(key); }
    unsigned dropGroupRoom(const QString& gid) override;

    bool readyOrToast() override { return _readyOrToast(); }
    unsigned raiseToast(const QString& text) override { return _toast(text); }
    void notify(unsigned areas) override { _notify(areas); }
    bool awaitAnswer(const QString& key) override { return _await(key); }
    bool isAwaitingAnswer(const QString& key) const override { return m_awaiting.contains(key); }
    QString settleAnswer(const QString& prefix) override { return _settle(prefix); }

    // What the conversations read of the session besides the public getters (ConversationsHub).
    quint64 linkEpoch() const override { return m_session.linkEpoch(); }
    std::optional<RoomKey> openRoomKey() const override { return _currentKey(); }
    bool onMessagesPage() const override { return m_tabIndex == HomeTab::Messages; }

    // Ends an operation or an event: the signal of every area in `areas`, then `changed()`.
    void _notify(unsigned areas = 0);
    // Shows a toast without notifying, for a handler that notifies once at its end; returns kToast
    // when the text differs.
    unsigned _toast(const QString& text);

    void _setupCallbacks();
    void _handleHello(const HelloMessagePtr& hello);

    // Session
    void _onDisconnected();
    void _onBannedOrKicked(const QString& text);
    // What logout clears, without the REST call; returns the areas that changed.
    unsigned _endSession();

    // Conversations
    // The open room as a key; nullopt when none is open or its type is none of the three.
    std::optional<RoomKey> _currentKey() const;
    void _onError(const QString& text, const std::optional<QString>& clientId);
    // The one readiness rule of every command; shows the toast when not ready.
    bool _readyOrToast();
    // Starts awaiting an answer; false when one for `key` is under way already.
    bool _await(const QString& key);
    // Ends the oldest awaited answer starting with `prefix`; returns its key ("" when none).
    QString _settle(const QString& prefix);
    // Closes the chat pane on a group this user is no longer in; returns the areas that changed.
    unsigned _closeGroupRoom(const QString& gid);
    void _onLoginEnded(const QString& text);
    // Returns whether the room differs from the one before.
    bool _setCurrentRoom(std::optional<Room> room);

    // Social
    // Rebuilds the strangers from the direct conversations and the friends; returns the areas.
    unsigned _updateStrangers();

    bool m_windowActive = false;
    std::optional<EndedLogin> m_endedLogin;

    // Kept across runs (app_state_kept.cpp).
    bool m_remembering = false;
    bool m_restoring = false;
    QString m_keyringNotice;
    std::unique_ptr<TokenKeyring> m_keyring;
    std::unique_ptr<LocalCache> m_cache;
    bool m_cacheLoading = false;  // the home screen waits with the link until the cache is shown
    bool m_connectWanted = false;
    QRect m_savedGeometry;
    void sessionStarted() override;
    // Opens (and loads) the cache of this account on the current server.
    void _openCache(const QString& userId);
    void _applyCached(const CachedState& cached);
    // The end of a login: its keyring entry and the last account go; the cache is kept or deleted.
    void _forgetLogin(bool keepLocalCopy);
    // Writes what changed in `areas` to the cache.
    void _cacheAreas(unsigned areas);
    // Wraps the link's callbacks whose events may also need a desktop notice.
    void _setupNoticeCallbacks();
};
