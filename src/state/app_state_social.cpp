// AppState: contacts, the readiness rule and answers awaited, and what goes with a group the
// user is no longer in.

#include "app_state.h"
#include "same_record.h"

#include <algorithm>
#include <utility>

// ---- contacts ----

UserPtr AppState::userById(const QString& id) const
{
    if (UserPtr f = m_social.friendById(id))
        return f;
    if (user() && user()->id == id)
        return user();
    return nullptr;
}

unsigned AppState::_updateStrangers()
{
    return m_social.updateStrangers(dmMessages(), myId());
}

// ---- the readiness rule and answers awaited ----

bool AppState::_readyOrToast()
{
    if (linkReady())
        return true;
    showToast(QStringLiteral("连接未就绪，请稍后重试"));
    return false;
}

bool AppState::_await(const QString& key)
{
    if (m_awaiting.contains(key))
        return false;
    m_awaiting.append(key);
    return true;
}

QString AppState::_settle(const QString& prefix)
{
    for (qsizetype i = 0; i < m_awaiting.size(); ++i) {
        if (m_awaiting.at(i).startsWith(prefix))
            return m_awaiting.takeAt(i);
    }
    return QString();
}

// ---- groups the user is no longer in ----

unsigned AppState::_closeGroupRoom(const QString& gid)
{
    if (_currentKey() != RoomKey::group(gid))
        return kNone;
    return _setCurrentRoom(std::nullopt) ? kNavigation : kNone;
}

unsigned AppState::dropGroupRoom(const QString& gid)
{
    const unsigned closed = _closeGroupRoom(gid);
    m_conversations.dropGroup(gid);
    return closed;
}

void AppState::startSearch(const QString& keyword)
{
    // Fire and forget: the task runs on by itself and reports through the fields.
    [](AppState* self, QString k) -> QCoro::Task<void> { co_await self->searchGroups(std::move(k)); }(this, keyword);
}

void AppState::refreshSearch(const QString& keyword)
{
    [](AppState* self, QString k) -> QCoro::Task<void> {
        co_await self->m_groupsArea.refreshSearch(std::move(k));
    }(this, keyword);
}
