#include "groups_area.h"

#include "api_service.h"
#include "error_text.h"
#include "logging.h"
#include "same_record.h"
#include "state_hub.h"
#include "ws_service.h"

#include <algorithm>
#include <utility>

namespace {

const QString kApplyAwait = QStringLiteral("apply:");
const QString kAnswerAwait = QStringLiteral("apply-respond:");

}  // namespace

void GroupsArea::wire(WsService& ws)
{
    ws.onGroupCreated = [this](ChatGroupPtr g) { _onCreated(g); };
    ws.onGroupRemoved = [this](QString gid, QString text) { _onRemoved(gid, text); };
    ws.onGroupRenamed = [this](QString gid, ChatGroupPtr g) { _onRenamed(gid, g); };
    ws.onGroupMemberRemoved = [this](QString gid, ChatGroupPtr g, QString /*userId*/) { _onMembersChanged(gid, g); };
    ws.onGroupAvatarUpdated = [this](QString gid, QString avatar) { _onAvatarUpdated(gid, avatar); };
    ws.onGroupApplySent = [this](QString gid) { _onApplySent(gid); };
    ws.onGroupApplyRequest = [this](GroupRequestPtr r) { _onApplyRequest(r); };
    ws.onGroupApplyAccepted = [this](QString gid, ChatGroupPtr g) { _onApplyAccepted(gid, g); };
    ws.onGroupApplyRejected = [this](QString gid) { _onApplyRejected(gid); };
    ws.onGroupApplyHandled = [this](QString rid) { _onApplyHandled(rid); };
}

int GroupsArea::groupIndex(const QString& gid) const
{
    return m_groups.indexOf([&](const ChatGroupPtr& g) { return g->id == gid; });
}

unsigned GroupsArea::applyHello(const HelloMessage& hello)
{
    // By id, so a reconnection changes only the rows that differ.
    unsigned areas = StateHub::kNone;
    if (same::replaceById(m_groups, hello.groups.value_or(QList<ChatGroupPtr>())))
        areas |= StateHub::kSocial;
    if (same::replaceById(m_groupRequests, hello.groupApplyRequests.value_or(QList<GroupRequestPtr>())))
        areas |= StateHub::kSocial;
    return areas;
}

unsigned GroupsArea::clear()
{
    m_applyFailures.clear();
    m_answerActions.clear();
    unsigned areas = StateHub::kNone;
    // Nothing of this user may show to the next one: the last group search goes too, and a search
    // still under way drops its result.
    if (!m_groups.isEmpty() || !m_groupRequests.isEmpty() || !m_searchResults.isEmpty() || m_searching)
        areas |= StateHub::kSocial;
    m_groups.clear();
    m_groupRequests.clear();
    if (!m_sentApplications.isEmpty()) {
        m_sentApplications.clear();
        Q_EMIT sentApplicationsChanged();
        areas |= StateHub::kSocial;
    }
    m_searchResults.clear();
    m_searching = false;
    return areas;
}

bool GroupsArea::_add(const ChatGroupPtr& group)
{
    // A repeated event (or one for a group the hello already listed) adds no second row.
    if (!group || groupIndex(group->id) >= 0)
        return false;
    m_groups.append(group);
    // However the user got in, an application to the group waits for nothing any more.
    _setApplicationSent(group->id, false);
    return true;
}

void GroupsArea::_onCreated(const ChatGroupPtr& group)
{
    if (!group)
        return;
    _add(group);
    m_hub.notify(m_hub.raiseToast(QStringLiteral("群聊「") + group->name + QStringLiteral("」已创建")));
    m_hub.notify(StateHub::kSocial);
}

void GroupsArea::_onRemoved(const QString& gid, const QString& text)
{
    const int removed = m_groups.removeIf([&](const ChatGroupPtr& g) { return g->id == gid; });
    const unsigned closed = m_hub.dropGroupRoom(gid);
    m_hub.notify((removed > 0 ? StateHub::kSocial : StateHub::kNone) | closed | m_hub.raiseToast(text));
}

void GroupsArea::_onRenamed(const QString& gid, const ChatGroupPtr& group)
{
    const int i = groupIndex(gid);
    if (i < 0 || !group)
        return;
    m_groups.at(i)->name = group->name;
    m_groups.notifyChanged(i);
    // A search result showing the group takes the new name in its row.
    QList<SearchGroupPtr> results = m_searchResults.items();
    for (SearchGroupPtr& r : results)
        if (r && r->id == gid && r->name != group->name) {
            auto renamed = std::make_shared<SearchGroup>(*r);
            renamed->name = group->name;
            r = std::move(renamed);
        }
    same::replaceById(m_searchResults, results);
    m_hub.notify(StateHub::kSocial);
}

void GroupsArea::_onMembersChanged(const QString& gid, const ChatGroupPtr& group)
{
    const int i = groupIndex(gid);
    if (i < 0 || !group)
        return;
    // The three lists go together, so the i-th id, name and avatar keep belonging together.
    const ChatGroupPtr& stored = m_groups.at(i);
    stored->members = group->members;
    stored->memberNames = group->memberNames;
    stored->memberAvatars = group->memberAvatars;
    m_groups.notifyChanged(i);
    m_hub.notify(StateHub::kSocial);
}

void GroupsArea::_onAvatarUpdated(const QString& gid, const QString& avatar)
{
    const int i = groupIndex(gid);
    if (i < 0)
        return;
    m_groups.at(i)->avatar = avatar;
    m_groups.notifyChanged(i);
    m_hub.notify(StateHub::kSocial);
}

template <typename Send>
bool GroupsArea::_command(Send&& send)
{
    if (!m_hub.readyOrToast())
        return false;
    send(m_hub.link());
    return true;
}

bool GroupsArea::rename(const QString& gid, const QString& name)
{
    return _command([&](WsService& ws) { ws.groupRename(gid, name); });
}
bool GroupsArea::leave(const QString& gid)
{
    return _command([&](WsService& ws) { ws.groupLeave(gid); });
}
bool GroupsArea::dissolve(const QString& gid)
{
    return _command([&](WsService& ws) { ws.groupDissolve(gid); });
}
bool GroupsArea::addMembers(const QString& gid, const QStringList& userIds)
{
    return _command([&](WsService& ws) { ws.groupAddMembers(gid, userIds); });
}
bool GroupsArea::removeMember(const QString& gid, const QString& userId)
{
    return _command([&](WsService& ws) { ws.groupRemoveMember(gid, userId); });
}

// ---- this user's join applications ----

bool GroupsArea::apply(const QString& gid)
{
    const QString key = kApplyAwait + gid;
    if (m_hub.isAwaitingAnswer(key) || !m_hub.readyOrToast())
        return false;
    m_hub.awaitAnswer(key);
    m_hub.link().sendGroupApply(gid);
    return true;
}

void GroupsArea::_onApplySent(const QString& gid)
{
    if (!m_hub.dropAnswer(kApplyAwait + gid))
        m_hub.settleAnswer(kApplyAwait);
    const bool changed = _setApplicationSent(gid, true);
    m_hub.notify(m_hub.raiseToast(QStringLiteral("申请已发送，请等待群主审批"))
                 | (changed ? StateHub::kSocial : StateHub::kNone));
}

bool GroupsArea::_setApplicationSent(const QString& gid, bool sent)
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

void GroupsArea::_onApplyAccepted(const QString& gid, const ChatGroupPtr& group)
{
    const bool answered = _setApplicationSent(gid.isEmpty() && group ? group->id : gid, false);
    const bool added = _add(group);
    m_hub.notify(m_hub.raiseToast(QStringLiteral("你已成功加入群聊")));
    m_hub.notify(added || answered ? StateHub::kSocial : StateHub::kNone);
}

void GroupsArea::_onApplyRejected(const QString& gid)
{
    const bool answered = _setApplicationSent(gid, false);
    m_hub.notify(m_hub.raiseToast(QStringLiteral("你的入群申请被拒绝了"))
                 | (answered ? StateHub::kSocial : StateHub::kNone));
}

// ---- applications to this user's groups ----

void GroupsArea::_onApplyRequest(const GroupRequestPtr& request)
{
    if (!request)
        return;
    if (m_groupRequests.indexOf([&](const GroupRequestPtr& r) { return r->id == request->id; }) >= 0)
        return;
    m_groupRequests.append(request);
    m_hub.notify(m_hub.raiseToast(QStringLiteral("收到新的入群申请")));
    m_hub.notify(StateHub::kSocial);
}

QList<GroupRequestPtr> GroupsArea::applicationsTo(const QString& gid) const
{
    QList<GroupRequestPtr> out;
    for (const GroupRequestPtr& r : m_groupRequests)
        if (r && r->gid == gid && r->isUnanswered())
            out.append(r);
    return out;
}

int GroupsArea::applicationCount(const QString& gid) const
{
    return int(applicationsTo(gid).size());
}

int GroupsArea::pendingApplications(const QString& myId) const
{
    return int(std::count_if(m_groupRequests.begin(), m_groupRequests.end(), [&](const GroupRequestPtr& r) {
        const int i = r && r->isUnanswered() ? groupIndex(r->gid) : -1;
        return i >= 0 && !myId.isEmpty() && m_groups.at(i)->owner == myId;
    }));
}

bool GroupsArea::canAnswerApplications() const
{
    return m_hub.serverOffers(QStringLiteral("apply-respond"));
}

bool GroupsArea::isAnsweringApply(const QString& rid) const
{
    return m_hub.isAwaitingAnswer(kAnswerAwait + rid);
}

QString GroupsArea::applyFailure(const QString& rid) const
{
    return m_applyFailures.value(rid);
}

bool GroupsArea::respondApply(const QString& rid, const QString& action)
{
    if (!canAnswerApplications() || (action != QLatin1String("accept") && action != QLatin1String("reject")))
        return false;
    const int row = m_groupRequests.indexOf([&](const GroupRequestPtr& r) { return r && r->id == rid; });
    if (row < 0 || isAnsweringApply(rid) || !m_hub.readyOrToast())
        return false;
    m_hub.awaitAnswer(kAnswerAwait + rid);
    m_answerActions.insert(rid, action);
    m_applyFailures.remove(rid);
    m_hub.link().groupApplyRespond(rid, action);
    m_groupRequests.notifyChanged(row);  // the row shows its answer under way
    m_hub.notify(StateHub::kSocial);
    return true;
}

void GroupsArea::_onApplyHandled(const QString& rid)
{
    const bool answered = m_hub.dropAnswer(kAnswerAwait + rid);
    const QString action = m_answerActions.take(rid);
    m_applyFailures.remove(rid);
    const int removed = m_groupRequests.removeIf([&](const GroupRequestPtr& r) { return r && r->id == rid; });
    // Only an answer given here is told: one from another device says nothing of what it was.
    unsigned toast = StateHub::kNone;
    if (answered)
        toast = m_hub.raiseToast(action == QLatin1String("accept") ? QStringLiteral("已同意入群申请")
                                                                   : QStringLiteral("已拒绝入群申请"));
    m_hub.notify((removed > 0 || answered ? StateHub::kSocial : StateHub::kNone) | toast);
}

unsigned GroupsArea::onRefused(const QString& key, const QString& text, bool& shown)
{
    shown = false;
    if (!key.startsWith(kAnswerAwait))
        return StateHub::kNone;
    const QString rid = key.mid(kAnswerAwait.size());
    m_answerActions.remove(rid);
    const int row = m_groupRequests.indexOf([&](const GroupRequestPtr& r) { return r && r->id == rid; });
    if (row >= 0) {
        m_applyFailures.insert(rid, text);
        m_groupRequests.notifyChanged(row);
        shown = true;
    }
    return StateHub::kSocial;
}

// ---- group search ----

QCoro::Task<void> GroupsArea::refreshSearch(QString keyword)
{
    if (keyword.isEmpty() || m_searching)
        co_return;
    const quint64 epoch = m_hub.sessionEpoch();
    const quint64 seq = ++m_searchSeq;
    try {
        QList<SearchGroupPtr> results = co_await m_hub.rest().searchGroups(keyword);
        // Only while no other search started since, in the same session.
        if (epoch != m_hub.sessionEpoch() || seq != m_searchSeq)
            co_return;
        m_hub.notify(same::replaceById(m_searchResults, results) ? StateHub::kSocial : StateHub::kNone);
    } catch (...) {
        // Quiet: the results shown stay as they were.
    }
}

QCoro::Task<void> GroupsArea::search(QString keyword)
{
    ++m_searchSeq;
    if (keyword.isEmpty()) {
        const bool failed = std::exchange(m_searchFailed, false);
        m_hub.notify(same::replaceById(m_searchResults, {}) || failed ? StateHub::kSocial : StateHub::kNone);
        co_return;
    }
    const bool wasSearching = m_searching;
    m_searching = true;
    m_hub.notify(wasSearching ? StateHub::kNone : StateHub::kSocial);
    const quint64 epoch = m_hub.sessionEpoch();
    std::optional<QString> failure;
    unsigned areas = 0;
    try {
        QList<SearchGroupPtr> results = co_await m_hub.rest().searchGroups(keyword);
        // A search of a session that has ended since is nobody's business any more.
        if (epoch != m_hub.sessionEpoch())
            co_return;
        // Overlapping searches: whichever reply arrives last wins.
        areas |= same::replaceById(m_searchResults, results) ? StateHub::kSocial : StateHub::kNone;
    } catch (...) {
        failure = failureText(std::current_exception(), QStringLiteral("搜索失败: "));
    }
    if (epoch != m_hub.sessionEpoch())
        co_return;
    if (failure)
        m_hub.notify(m_hub.raiseToast(*failure));
    if (m_searching || m_searchFailed != failure.has_value())
        areas |= StateHub::kSocial;
    m_searchFailed = failure.has_value();
    m_searching = false;
    m_hub.notify(areas);
}
