// AppState: contacts, presence, groups, join applications, group search, moments, hall and the
// administrator commands.

#include "app_state.h"
#include "same_record.h"

#include <utility>

// ---- contacts and presence ----

UserPtr AppState::userById(const QString& id) const
{
    for (const auto& f : m_friends)
        if (f && f->id == id)
            return f;
    if (m_user && m_user->id == id)
        return m_user;
    return nullptr;
}

void AppState::_onPresence(const QStringList& ids)
{
    QSet<QString> next(ids.begin(), ids.end());
    // Rows show who is online: only those whose state flipped need redrawing.
    QSet<QString> flipped = next;
    flipped.unite(m_onlineUsers);
    flipped.subtract(QSet<QString>(next).intersect(m_onlineUsers));
    m_onlineUsers = std::move(next);
    const bool differs = !flipped.isEmpty();
    Q_EMIT presenceFlipped(flipped);
    Q_EMIT presenceChanged();
    _notify(differs ? kSocial : kNone);
}

void AppState::_onFriendUpdate(const QList<UserPtr>& users)
{
    _notify(same::replaceById(m_friends, users) ? kSocial : kNone);
}

void AppState::_onFriendRequest(const FriendRequestPtr& request)
{
    if (!request)
        return;
    if (m_friendRequests.indexOf([&](const FriendRequestPtr& r) { return r->id == request->id; }) >= 0)
        return;
    m_friendRequests.append(request);
    _notify(kSocial);
}

void AppState::sendFriendRequest(const QString& username)
{
    ws().sendFriendRequest(username);
}

void AppState::_onRequestSent(bool ok, const std::optional<QString>& error)
{
    if (ok)
        showToast(QStringLiteral("验证请求已发送"));
    else
        showToast(error ? *error : QStringLiteral("发送失败"));
}

void AppState::respondRequest(const QString& requestId, const QString& action)
{
    ws().respondRequest(requestId, action);
    const int removed = m_friendRequests.removeIf([&](const FriendRequestPtr& r) { return r->id == requestId; });
    _notify(removed > 0 ? kSocial : kNone);
}

void AppState::_onRequestRespond(bool ok, const QString& action, const QString& fromName)
{
    if (!ok) {
        showToast(QStringLiteral("操作失败"));
        return;
    }
    const QString verb = action == QLatin1String("accept") ? QStringLiteral("接受") : QStringLiteral("拒绝");
    showToast(QStringLiteral("好友请求已") + verb + QStringLiteral("（来自 ") + fromName + QStringLiteral("）"));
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

void AppState::_onGroupRemoved(const QString& gid, const QString& text)
{
    const int removed = m_groups.removeIf([&](const ChatGroupPtr& g) { return g->id == gid; });
    if (const ConversationPtr c = m_groupMessages.take(gid)) {
        c->clear();
        Q_EMIT conversationsChanged();
        Q_EMIT messagesChanged(QStringLiteral("group"), gid);
    }
    showToast(text);
    _notify(removed > 0 ? kSocial : kNone);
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

void AppState::groupRename(const QString& gid, const QString& name)
{
    ws().groupRename(gid, name);
}
void AppState::groupLeave(const QString& gid)
{
    ws().groupLeave(gid);
}
void AppState::groupDissolve(const QString& gid)
{
    ws().groupDissolve(gid);
}
void AppState::groupAddMembers(const QString& gid, const QStringList& userIds)
{
    ws().groupAddMembers(gid, userIds);
}
void AppState::groupRemoveMember(const QString& gid, const QString& userId)
{
    ws().groupRemoveMember(gid, userId);
}

// ---- join applications ----

void AppState::applyToGroup(const QString& gid)
{
    if (ws().connected())
        ws().sendGroupApply(gid);
    else
        showToast(QStringLiteral("连接未就绪，请稍后重试"));
}

void AppState::_onGroupApplySent(const QString& /*gid*/)
{
    showToast(QStringLiteral("申请已发送，请等待群主审批"));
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

void AppState::_onGroupApplyAccepted(const QString& /*gid*/, const ChatGroupPtr& group)
{
    const bool added = _addGroup(group);
    showToast(QStringLiteral("你已成功加入群聊"));
    _notify(added ? kSocial : kNone);
}

void AppState::_onGroupApplyRejected(const QString& /*gid*/)
{
    showToast(QStringLiteral("你的入群申请被拒绝了"));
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
    } catch (const std::exception& e) {
        failure = QStringLiteral("搜索失败: ") + errorText(e);
    } catch (...) {
        failure = QStringLiteral("搜索失败: 未知错误");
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

// ---- moments ----

void AppState::_onMoments(const QList<MomentPtr>& moments)
{
    _notify(same::replaceById(m_moments, moments) ? kMoments : kNone);
}

void AppState::momentLike(const QString& mid)
{
    ws().momentLike(mid);
}
void AppState::momentComment(const QString& mid, const QString& text)
{
    ws().momentComment(mid, text);
}
void AppState::momentDelete(const QString& mid)
{
    ws().momentDelete(mid);
}

// ---- hall and administration ----

void AppState::_onHallRenamed(const QString& name)
{
    const bool differs = name != m_hallName;
    m_hallName = name;
    if (differs)
        Q_EMIT hallNameChanged();
    _notify(differs ? kHall : kNone);
}

void AppState::_onAnnouncement(const QString& text)
{
    const bool differs = !text.isEmpty() && text != m_announcement;
    if (differs)
        m_announcement = text;
    if (m_announcementAsked && *m_announcementAsked == text) {
        m_announcementAsked.reset();
        showToast(QStringLiteral("公告已发布"));
    }
    _notify(differs ? kHall : kNone);
}

void AppState::announce(const QString& text)
{
    m_announcementAsked = text;
    ws().announce(text);
}
void AppState::clearHall()
{
    m_clearHallAsked = true;
    ws().clearHall();
}
