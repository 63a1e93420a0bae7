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
};
