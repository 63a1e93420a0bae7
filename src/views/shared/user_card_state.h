#pragma once
// The small card a name or a picture opens (a hall or group message's sender, a group member):
// who it is, whether they are online, and the two ways on: "发消息" (their direct conversation)
// and "加好友" ("已是好友" for a friend, "待验证" while a request to them waits). UserCard.qml binds
// to this; tests drive it directly.

#include "store_view_state.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

class UserCardState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The person shown, as the opener knows them.
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY changed)
    Q_PROPERTY(QString userName READ userName WRITE setUserName NOTIFY changed)
    Q_PROPERTY(QString avatar READ avatar WRITE setAvatar NOTIFY changed)
    // The user themselves: no way on is offered.
    Q_PROPERTY(bool isSelf READ isSelf NOTIFY changed)
    Q_PROPERTY(bool isFriend READ isFriend NOTIFY changed)
    // "在线" or "离线".
    Q_PROPERTY(QString presenceText READ presenceText NOTIFY changed)
    Q_PROPERTY(bool online READ online NOTIFY changed)
    // The friend button: "加好友", "已是好友" or "待验证"; only "加好友" can be pressed.
    Q_PROPERTY(QString friendLabel READ friendLabel NOTIFY changed)
    Q_PROPERTY(bool canAddFriend READ canAddFriend NOTIFY changed)

public:
    using StoreViewState::StoreViewState;

    QString userId() const { return m_userId; }
    void setUserId(const QString& id);
    QString userName() const { return m_userName; }
    void setUserName(const QString& name);
    QString avatar() const { return m_avatar; }
    void setAvatar(const QString& avatar);

    bool isSelf() const;
    bool isFriend() const;
    bool online() const;
    QString presenceText() const;
    QString friendLabel() const;
    bool canAddFriend() const;

    // "发消息": opens the direct conversation (the messages page shows it). False for oneself.
    Q_INVOKABLE bool sendMessage();
    // "加好友": a friend request by the user's name. False when none can be sent (a friend, a request
    // waiting, oneself) or the link is down (a toast says so).
    Q_INVOKABLE bool addFriend();

Q_SIGNALS:
    void changed();

protected:
    void storeSet(AppState* previous) override;

private:
    QString m_userId;
    QString m_userName;
    QString m_avatar;
};
