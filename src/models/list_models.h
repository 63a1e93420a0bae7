#pragma once
// List models the screens bind to. They follow the store's lists with exact inserts, removals,
// moves and dataChanged: lists the server sends whole (hello snapshot, friend update, moments
// event, search result) are replaced by id in the store, so only the rows that differ change. The
// only reset left is a conversation's hello snapshot.
//
// Long-lived models are CONSTANT properties of AppModels (app_models.h), one per store:
//
//   AppModels.sessions        SessionListModel     the session list: row 0 the hall, then one row
//                                                  per friend, then one per group
//       roles: kind ("global" | "dm" | "group"), roomId ("" for the hall, the friend's id, the group
//              id), title (hall name, user name, group name), preview (last message: "我: " for own
//              messages, "[图片]" for empty content, "" when none), avatar (text, "" when none),
//              online (bool, friends only), selected (bool: the entry is the open room)
//   AppModels.friends         FriendsModel         friends, in the server's order
//       roles: userId, username, avatar, role, online, isBot
//   AppModels.friendRequests  FriendRequestsModel  incoming friend requests
//       roles: requestId, fromName
//   AppModels.groups          GroupsModel          the user's groups
//       roles: groupId, name, owner, avatar, members (QStringList), memberNames (QStringList),
//              subtitle ("N 人", N the number of members),
//              memberAvatars (QStringList), memberCount (int), isOwner (bool)
//   AppModels.searchResults   SearchResultsModel   the last group search result
//       roles: groupId, name, ownerName ("" when absent), memberCount (int, -1 when absent),
//              subtitle ("N 人 · 群主: name", 0 and "未知" for missing values)
//   AppModels.moments         MomentsModel         the moments feed, newest first (a sorted view: the
//                                                  store keeps the server's order)
//       roles: momentId, author, authorName (authorName, else author), displayName (authorName,
//              else "未知"), avatarName (authorName, else "?"), authorAvatar, text,
//              images (QStringList), time (qint64 ms), likes (QStringList), likeCount, likedByMe,
//              comments (list of {authorName ("" when absent), displayName (else "未知"), text}),
//              commentCount, isMine
//
// Made per room view in C++ (the chat pane's ChatViewState owns one and hands it to QML as
// `chatState.messages`); it is not a QML type:
//
//   ConversationModel(state, roomType, roomId)
//       the messages of one room, oldest first; follows the store when the room's list is created
//       or replaced, and the room it is set to. Properties: appState, roomType ("global" | "dm" |
//       "group"), roomId, count.
//       roles: messageId, from, displayName (fromName, else from), fromAvatar ("" when none),
//              fromRole, content, images (QStringList), time (qint64 ms), isMine, isBot (fromBot
//              true, else fromRole == "bot"), isLocal (a "temp_" copy not yet echoed), unsent (a local
//              copy whose command waits for the link to come back)
//
// Role names avoid "id" alone (QML delegates reserve it); every role is also reachable by name in
// a delegate through `model.<role>`.

#include "app_state.h"
#include "conversation.h"
#include "observable_list.h"

#include <QAbstractListModel>
#include <QPointer>
#include <functional>

// Applies a ListNotifier's signals to this model as begin/end pairs. Subclasses give the row count
// and the data.
class NotifiedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;

protected:
    virtual int count() const = 0;
    // Follows `notifier` (nullptr: none). `rowOffset` shifts its rows (the session list shows
    // friends after the hall row, for example).
    void follow(ListNotifier* notifier, std::function<int()> rowOffset = {});
    void followMore(ListNotifier* notifier, std::function<int()> rowOffset);
    void unfollow(ListNotifier* notifier);
    // dataChanged for `rows` (ascending), one signal per run of neighbouring rows.
    void emitRowsChanged(const QList<int>& rows, const QList<int>& roles);
};

class ConversationModel : public NotifiedListModel, private ConversationObserver {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString roomType READ roomType WRITE setRoomType NOTIFY roomChanged)
    Q_PROPERTY(QString roomId READ roomId WRITE setRoomId NOTIFY roomChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        FromRole,
        DisplayNameRole,
        FromAvatarRole,
        FromRoleRole,
        ContentRole,
        ImagesRole,
        TimeRole,
        IsMineRole,
        IsBotRole,
        IsLocalRole,
        UnsentRole,
        // "sending" (a local copy on its way), "sent" (the server's copy) or "failed".
        DeliveryRole,
        FailureRole,  // why a failed message failed ("" otherwise)
    };
    Q_ENUM(Role)

    explicit ConversationModel(QObject* parent = nullptr);
    ConversationModel(AppState* state, const QString& roomType, const QString& roomId, QObject* parent = nullptr);
    ~ConversationModel() override;

    AppState* appState() const { return m_state; }
    void setAppState(AppState* state);
    QString roomType() const { return m_roomType; }
    void setRoomType(const QString& type);
    QString roomId() const { return m_roomId; }
    void setRoomId(const QString& id);
    int count() const override;
    // The message shown in `row`, or null.
    ChatMessagePtr messageAt(int row) const;
    const ConversationPtr& conversation() const { return m_conversation; }

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void appStateChanged();
    void roomChanged();
    void countChanged();

private:
    void relink();
    // The conversation's changes, told directly (see ConversationObserver).
    void aboutToInsert(int first, int last) override;
    void inserted() override;
    void aboutToRemove(int first, int last) override;
    void removed() override;
    void aboutToReset() override;
    void reset() override;
    void rowsChanged(int first, int last) override;

    QPointer<AppState> m_state;
    QString m_roomType;
    QString m_roomId;
    ConversationPtr m_conversation;
    QMetaObject::Connection m_stateConnection;
    QMetaObject::Connection m_createdConnection;
};

class SessionListModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        RoomIdRole,
        TitleRole,
        PreviewRole,
        AvatarRole,
        OnlineRole,
        SelectedRole,
        StrangerRole,  // a direct conversation with someone who is not a friend
    };
    Q_ENUM(Role)

    explicit SessionListModel(AppState* state, QObject* parent = nullptr);

    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // `_lastMsg`: the preview text of a conversation.
    static QString previewOf(const ChatMessagePtr& last);

private:
    int friendRow(int i) const { return 1 + i; }
    int groupRow(int j) const { return 1 + m_state->friends().size() + j; }
    int strangerRow(int k) const { return 1 + m_state->friends().size() + m_state->groups().size() + k; }
    // Rows whose entry stands for this room (none, one, or several when a group repeats).
    QList<int> rowsFor(const QString& type, const QString& id) const;
    void onMessagesChanged(const QString& type, const QString& key);
    void onSelectionChanged();
    void onPresenceFlipped(const QSet<QString>& ids);

    AppState* m_state;
    std::optional<Room> m_selected;  // the room shown as selected
};

class FriendsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role { UserIdRole = Qt::UserRole + 1, UsernameRole, AvatarRole, UserRoleRole, OnlineRole, IsBotRole };
    Q_ENUM(Role)
    explicit FriendsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    AppState* m_state;
};

class FriendRequestsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role { RequestIdRole = Qt::UserRole + 1, FromNameRole };
    Q_ENUM(Role)
    explicit FriendRequestsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    AppState* m_state;
};

class GroupsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        GroupIdRole = Qt::UserRole + 1,
        NameRole,
        OwnerRole,
        AvatarRole,
        MembersRole,
        MemberNamesRole,
        MemberAvatarsRole,
        MemberCountRole,
        IsOwnerRole,
        SubtitleRole,
    };
    Q_ENUM(Role)
    explicit GroupsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    AppState* m_state;
};

class SearchResultsModel : public NotifiedListModel {
    Q_OBJECT
public:
    // `joined`: the user's own groups hold the result; its member count is then the stored group's,
    // which follows joins and removals, rather than the one the search returned.
    enum Role { GroupIdRole = Qt::UserRole + 1, NameRole, OwnerNameRole, MemberCountRole, SubtitleRole, JoinedRole };
    Q_ENUM(Role)
    explicit SearchResultsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // The user's stored group with this id, or null.
    ChatGroupPtr joinedGroup(const QString& id) const;
    AppState* m_state;
};

class MomentsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        MomentIdRole = Qt::UserRole + 1,
        AuthorRole,
        AuthorNameRole,
        DisplayNameRole,
        AvatarNameRole,
        AuthorAvatarRole,
        TextRole,
        ImagesRole,
        TimeRole,
        LikesRole,
        LikeCountRole,
        LikedByMeRole,
        CommentsRole,
        CommentCountRole,
        IsMineRole,
    };
    Q_ENUM(Role)
    explicit MomentsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    // The moment shown in `row`, or null.
    MomentPtr momentAt(int row) const;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<MomentPtr> sortedFeed() const;
    // Brings the rows to the store's feed, newest first, with precise steps.
    void sync();

    AppState* m_state;
    QList<MomentPtr> m_rows;  // the feed as shown
    bool m_replacing = false;
    QString m_myId;
};
