/*
 * Works out what the card shows from three plain fields and the store. Nothing derived is kept:
 * each getter asks the store again, and the one changed() signal makes bindings re-read them all,
 * whether a field or the store moved.
 */
#include "user_card_state.h"

#include "app_state.h"

void UserCardState::storeSet(AppState* previous)
{
    // Drops every connection from the old store, so its later signals no longer refresh this card.
    if (previous)
        disconnect(previous, nullptr, this, nullptr);
    if (AppState* s = store()) {
        connect(s, &AppState::socialChanged, this, &UserCardState::changed);
        connect(s, &AppState::presenceChanged, this, &UserCardState::changed);
        connect(s, &AppState::accountChanged, this, &UserCardState::changed);
    }
    Q_EMIT changed();
}

void UserCardState::setUserId(const QString& id)
{
    if (m_userId == id)
        return;
    m_userId = id;
    Q_EMIT changed();
}

void UserCardState::setUserName(const QString& name)
{
    if (m_userName == name)
        return;
    m_userName = name;
    Q_EMIT changed();
}

void UserCardState::setAvatar(const QString& avatar)
{
    if (m_avatar == avatar)
        return;
    m_avatar = avatar;
    Q_EMIT changed();
}

bool UserCardState::isSelf() const
{
    // The empty check keeps a card without an id from counting as oneself while myId() is empty
    // too.
    return store() && !m_userId.isEmpty() && m_userId == store()->myId();
}

bool UserCardState::isFriend() const
{
    if (!store())
        return false;
    for (const UserPtr& f : store()->friends())
        if (f && f->id == m_userId)
            return true;
    return false;
}

bool UserCardState::online() const
{
    return store() && store()->isOnline(m_userId);
}

QString UserCardState::presenceText() const
{
    return online() ? QStringLiteral("在线") : QStringLiteral("离线");
}

QString UserCardState::friendLabel() const
{
    if (isFriend())
        return QStringLiteral("已是好友");
    // Friends are matched by id but sent requests by name, so both fields must describe the same
    // person.
    if (store() && store()->hasSentRequestTo(m_userName))
        return QStringLiteral("待验证");
    return QStringLiteral("加好友");
}

bool UserCardState::canAddFriend() const
{
    // The name is what the request is sent with; the id is what isSelf() and isFriend() compare,
    // and without it neither could rule the person out.
    return store() && !m_userId.isEmpty() && !m_userName.isEmpty() && !isSelf() && !isFriend()
        && !store()->hasSentRequestTo(m_userName);
}

bool UserCardState::sendMessage()
{
    if (!store() || m_userId.isEmpty() || isSelf())
        return false;
    store()->openRoom(QStringLiteral("dm"), m_userId, m_userName);
    return true;
}

bool UserCardState::addFriend()
{
    // canAddFriend() also proves that the store exists, so it has to stand first.
    return canAddFriend() && store()->sendFriendRequest(m_userName);
}
