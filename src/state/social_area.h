#pragma once
// The people around this user: friends, strangers (who share a direct conversation with them and
// are no friends), the friend requests to them and who is online; and the friend-request commands.

#include "conversation.h"
#include "observable_list.h"
#include "records.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

class StateHub;
class WsService;

class SocialArea : public QObject {
    Q_OBJECT
public:
    explicit SocialArea(StateHub& hub, QObject* parent = nullptr) : QObject(parent), m_hub(hub) { }

    const ObservableList<UserPtr>& friends() const { return m_friends; }
    const ObservableList<UserPtr>& strangers() const { return m_strangers; }
    const ObservableList<FriendRequestPtr>& friendRequests() const { return m_friendRequests; }
    const QSet<QString>& onlineUsers() const { return m_onlineUsers; }
    // The names this user sent a friend request to that are not answered yet, oldest first. The
    // server lists none in its hello and tells the sender only of an acceptance (the new friend),
    // so the list is this client's: kept for the session and in the cache.
    const QStringList& sentRequests() const { return m_sentRequests; }
    // Adds names kept from before (the cache) to the list; returns the areas.
    unsigned restoreSentRequests(const QStringList& names);
    // The unanswered requests to this user.
    bool hasSentRequestTo(const QString& username) const { return m_sentRequests.contains(username); }
    bool isStranger(const QString& userId) const;
    UserPtr friendById(const QString& id) const;
    // The title a direct room with this peer was opened with ("" when none).
    QString dmTitle(const QString& peerId) const { return m_dmTitles.value(peerId); }
    void setDmTitle(const QString& peerId, const QString& title) { m_dmTitles.insert(peerId, title); }

    // Hands the link's presence, friend-request, request-respond and request-sent events to this area.
    void wire(WsService& ws);
    // Replacements by id (the hello's lists, a "friend-update"); each returns the areas that changed.
    unsigned replaceFriends(const QList<UserPtr>& friends);
    unsigned replaceFriendRequests(const QList<FriendRequestPtr>& requests);
    // Rebuilds the strangers from the direct conversations (under their dmRoomKey) and the friends;
    // returns the areas.
    unsigned updateStrangers(const QHash<QString, ConversationPtr>& directRooms, const QString& myId);
    // Who is online is unknown while the link is down; returns the areas.
    unsigned forgetPresence();
    // What the end of a session clears; returns the areas.
    unsigned clear();

    bool sendFriendRequest(const QString& username);
    // The request stays listed until the server confirms the answer.
    bool respondRequest(const QString& requestId, const QString& action);
    bool isResponding(const QString& requestId) const;

Q_SIGNALS:
    void presenceChanged();
    void presenceFlipped(const QSet<QString>& ids);
    // The server took a friend request to this name.
    void friendRequestSent(const QString& username);

private:
    void _onPresence(const QStringList& ids);
    void _onFriendRequest(const FriendRequestPtr& request);
    void _onRequestRespond(bool ok, const QString& action, const QString& fromName);
    void _onRequestSent(bool ok, const std::optional<QString>& error);

    StateHub& m_hub;
    ObservableList<UserPtr> m_friends;
    ObservableList<UserPtr> m_strangers;
    QHash<QString, QString> m_dmTitles;  // peer id -> the title a direct room was opened with
    ObservableList<FriendRequestPtr> m_friendRequests;
    QSet<QString> m_onlineUsers;
    QStringList m_sentRequests;
    QString m_requesting;  // the name of the request awaiting "request-sent"
    // Drops the sent requests that the friends answer; true when one went.
    bool _dropAnsweredSent();
};
