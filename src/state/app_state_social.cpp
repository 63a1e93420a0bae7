// AppState: contacts, the readiness rule and answers awaited, groups, join applications and group
// search.

#include "app_state.h"
#include "same_record.h"

#include <algorithm>
#include <utility>

// ---- contacts ----

UserPtr AppState::userById(const QString& id) const
{
    if (UserPtr f = m_social.friendById(id))
        return f;
    if (m_user && m_user->id == id)
        return m_user;
    return nullptr;
}

unsigned AppState::_updateStrangers()
{
    return m_social.updateStrangers(m_dmMessages, m_myId);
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

// ---- groups ----

int AppState::_groupIndex(const QString& gid) const
{
    return m_groups.indexOf([&](const ChatGroupPtr& g) { return g->id == gid; });
}

bool AppState::_addGroup(const ChatGroupPtr& group)
{
    // A repeated event (or one for a group the hello already listed) adds no second row.
    if (!group || _groupIndex(group->id) >= 0)
        return false;
    m_groups.append(group);
    // However the user got in, an application to the group waits for nothing any more.
    _setApplicationSent(group->id, false);
    return true;
}

void AppState::_onGroupCreated(const ChatGroupPtr& group)
{
    if (!group)
        return;
    _addGroup(group);
    showToast(QStringLiteral("群聊「") + group->name + QStringLiteral("」已创建"));
    _notify(kSocial);
}

unsigned AppState::_closeGroupRoom(const QString& gid)
{
    if (_currentKey() != RoomKey::group(gid))
        return kNone;
    return _setCurrentRoom(std::nullopt) ? kNavigation : kNone;
}

void AppState::_onGroupRemoved(const QString& gid, const QString& text)
{
    const int removed = m_groups.removeIf([&](const ChatGroupPtr& g) { return g->id == gid; });
    const unsigned closed = _closeGroupRoom(gid);
    if (const ConversationPtr c = m_groupMessages.take(gid)) {
        c->clear();
        Q_EMIT conversationsChanged();
        _messagesChanged(RoomKey::group(gid));
    }
    _notify((removed > 0 ? kSocial : kNone) | closed | _toast(text));
}

void AppState::_onGroupRenamed(const QString& gid, const ChatGroupPtr& group)
{
    const int i = _groupIndex(gid);
    if (i < 0 || !group)
        return;
    m_groups.at(i)->name = group->name;
    m_groups.notifyChanged(i);
    _notify(kSocial);
}

void AppState::_onGroupMemberRemoved(const QString& gid, const ChatGroupPtr& group, const QString& /*userId*/)
{
    const int i = _groupIndex(gid);
    if (i < 0 || !group)
        return;
    // The three lists go together, so the i-th id, name and avatar keep belonging together.
    const ChatGroupPtr& stored = m_groups.at(i);
    stored->members = group->members;
    stored->memberNames = group->memberNames;
    stored->memberAvatars = group->memberAvatars;
    m_groups.notifyChanged(i);
    _notify(kSocial);
}

void AppState::_onGroupAvatarUpdated(const QString& gid, const QString& avatar)
{
    const int i = _groupIndex(gid);
    if (i < 0)
        return;
    m_groups.at(i)->avatar = avatar;
    m_groups.notifyChanged(i);
    _notify(kSocial);
}

bool AppState::groupRename(const QString& gid, const QString& name)
{
    if (!_readyOrToast())
        return false;
    ws().groupRename(gid, name);
    return true;
}
bool AppState::groupLeave(const QString& gid)
{
    if (!_readyOrToast())
        return false;
    ws().groupLeave(gid);
    return true;
}
bool AppState::groupDissolve(const QString& gid)
{
    if (!_readyOrToast())
        return false;
    ws().groupDissolve(gid);
    return true;
}
bool AppState::groupAddMembers(const QString& gid, const QStringList& userIds)
{
    if (!_readyOrToast())
        return false;
    ws().groupAddMembers(gid, userIds);
    return true;
}
bool AppState::groupRemoveMember(const QString& gid, const QString& userId)
{
    if (!_readyOrToast())
        return false;
    ws().groupRemoveMember(gid, userId);
    return true;
}

// ---- join applications ----

bool AppState::applyToGroup(const QString& gid)
{
    const QString key = QStringLiteral("apply:") + gid;
    if (m_awaiting.contains(key) || !_readyOrToast())
        return false;
    _await(key);
    ws().sendGroupApply(gid);
    return true;
}

void AppState::_onGroupApplySent(const QString& gid)
{
    if (!m_awaiting.removeOne(QStringLiteral("apply:") + gid))
        _settle(QStringLiteral("apply:"));
    const bool changed = _setApplicationSent(gid, true);
    _notify(_toast(QStringLiteral("申请已发送，请等待群主审批")) | (changed ? kSocial : kNone));
}

bool AppState::_setApplicationSent(const QString& gid, bool sent)
{
    if (gid.isEmpty() || m_sentApplications.contains(gid) == sent)
        return false;
    if (sent)
        m_sentApplications.insert(gid);
    else
        m_sentApplications.remove(gid);
    Q_EMIT sentApplicationsChanged();
    return true;
}

void AppState::_onGroupApplyRequest(const GroupRequestPtr& request)
{
    if (!request)
        return;
    if (m_groupRequests.indexOf([&](const GroupRequestPtr& r) { return r->id == request->id; }) >= 0)
        return;
    m_groupRequests.append(request);
    showToast(QStringLiteral("收到新的入群申请"));
    _notify(kSocial);
}

void AppState::_onGroupApplyAccepted(const QString& gid, const ChatGroupPtr& group)
{
    const bool answered = _setApplicationSent(gid.isEmpty() && group ? group->id : gid, false);
    const bool added = _addGroup(group);
    showToast(QStringLiteral("你已成功加入群聊"));
    _notify(added || answered ? kSocial : kNone);
}

void AppState::_onGroupApplyRejected(const QString& gid)
{
    const bool answered = _setApplicationSent(gid, false);
    _notify(_toast(QStringLiteral("你的入群申请被拒绝了")) | (answered ? kSocial : kNone));
}

// ---- group search ----

QCoro::Task<void> AppState::searchGroups(QString keyword)
{
    if (keyword.isEmpty()) {
        const bool failed = std::exchange(m_searchFailed, false);
        _notify(same::replaceById(m_searchResults, {}) || failed ? kSocial : kNone);
        co_return;
    }
    const bool wasSearching = m_searching;
    m_searching = true;
    _notify(wasSearching ? kNone : kSocial);
    const quint64 epoch = m_sessionEpoch;
    std::optional<QString> failure;
    unsigned areas = 0;
    try {
        QList<SearchGroupPtr> results = co_await api().searchGroups(keyword);
        // A search of a session that has ended since is nobody's business any more.
        if (epoch != m_sessionEpoch)
            co_return;
        // Overlapping searches: whichever reply arrives last wins.
        areas |= same::replaceById(m_searchResults, results) ? kSocial : kNone;
    } catch (...) {
        failure = failureText(std::current_exception(), QStringLiteral("搜索失败: "));
    }
    if (epoch != m_sessionEpoch)
        co_return;
    if (failure)
        showToast(*failure);
    if (m_searching || m_searchFailed != failure.has_value())
        areas |= kSocial;
    m_searchFailed = failure.has_value();
    m_searching = false;
    _notify(areas);
}

void AppState::startSearch(const QString& keyword)
{
    // Fire and forget: the task runs on by itself and reports through the fields.
    [](AppState* self, QString k) -> QCoro::Task<void> { co_await self->searchGroups(std::move(k)); }(this, keyword);
}
