/*
 * Presents one group's settings: its members, the applications to join it, and the owner's and
 * members' actions. The group is looked up in the store by id on each use, with the last known
 * record as the fallback, so the getters and the rows follow the store's current data. The store's
 * social, account and link signals all lead to refresh, which rebuilds both row models and then
 * sends changed. Actions only pass a request to the store; the page changes when the store
 * signals.
 */
#include "group_settings_view_state.h"

#include "app_state.h"
#include "keyed_rows_model.h"

namespace {

QStringList strings(const QVariant& v)
{
    return v.toStringList();
}

// The page's own copy of a record it was given and the store does not hold.
ChatGroupPtr recordFrom(const QVariantMap& map)
{
    auto g = std::make_shared<ChatGroup>();
    g->id = map.value(QStringLiteral("id")).toString();
    g->name = map.value(QStringLiteral("name")).toString();
    g->owner = map.value(QStringLiteral("owner")).toString();
    g->members = strings(map.value(QStringLiteral("members")));
    // The optional lists stay unset when the map lacks them. An empty list that is present is set,
    // but the index checks in _memberName and _memberAvatar send it to the same fallback.
    if (map.contains(QStringLiteral("memberNames")))
        g->memberNames = strings(map.value(QStringLiteral("memberNames")));
    if (map.contains(QStringLiteral("memberAvatars")))
        g->memberAvatars = strings(map.value(QStringLiteral("memberAvatars")));
    // An empty string becomes "no picture", leaving the optional unset.
    const QString avatar = map.value(QStringLiteral("avatar")).toString();
    if (!avatar.isEmpty())
        g->avatar = avatar;
    return g;
}

}  // namespace

GroupSettingsViewState::GroupSettingsViewState(QObject* parent) :
    StoreViewState(parent),
    m_members(new KeyedRowsModel("userId", {"userId", "name", "avatar", "isOwner", "removable"}, this)),
    m_applications(
        new KeyedRowsModel("rid", {"rid", "fromName", "fromAvatar", "timeText", "answering", "failure"}, this))
{ }

GroupSettingsViewState::~GroupSettingsViewState() = default;

void GroupSettingsViewState::storeSet(AppState* previous)
{
    Q_UNUSED(previous);
    // The three connections are held one by one, so these calls cut the links to the previous
    // store without using its pointer.
    QObject::disconnect(m_social);
    QObject::disconnect(m_account);
    QObject::disconnect(m_link);
    if (AppState* s = store()) {
        // Groups and friends (names, pictures) are the social area; the user's own id the account.
        m_social = connect(s, &AppState::socialChanged, this, &GroupSettingsViewState::refresh);
        m_account = connect(s, &AppState::accountChanged, this, &GroupSettingsViewState::refresh);
        // A hello names the extensions: whether applications can be answered here.
        m_link = connect(s, &AppState::linkChanged, this, &GroupSettingsViewState::refresh);
    }
    refresh();
}

void GroupSettingsViewState::setGroup(const QVariantMap& record)
{
    // Must come before stored(), which searches by m_id.
    m_id = record.value(QStringLiteral("id")).toString();
    const ChatGroupPtr g = stored();
    // The store's record is preferred because it stays current; the copy built from the map serves
    // only when the store has no group with this id.
    m_last = g ? g : recordFrom(record);
    refresh();
}

ChatGroupPtr GroupSettingsViewState::stored() const
{
    // An empty id is turned away first, so it cannot match a record that has an empty id itself.
    if (!store() || m_id.isEmpty())
        return nullptr;
    for (const ChatGroupPtr& g : store()->groups())
        if (g && g->id == m_id)
            return g;
    return nullptr;
}

ChatGroupPtr GroupSettingsViewState::_group() const
{
    const ChatGroupPtr g = stored();
    // Once a group is gone from the store, the page goes on showing the record it last had instead
    // of turning blank.
    return g ? g : m_last;
}

void GroupSettingsViewState::refresh()
{
    // Remembers the newest stored record at each refresh, ready for when the store no longer holds
    // it.
    if (const ChatGroupPtr g = stored())
        m_last = g;
    const ChatGroupPtr g = _group();
    QList<QVariantMap> rows;
    if (g) {
        rows.reserve(g->members.size());
        // The index is needed, not just the id, because names and pictures are looked up by the
        // member's position.
        for (int i = 0; i < g->members.size(); ++i)
            rows.append(_buildMemberRow(g, i));
    }
    m_members->apply(rows);
    QList<QVariantMap> applications;
    // For anyone but the owner the list stays empty, and applying it below removes rows shown
    // earlier, for example after ownership moved.
    if (store() && isOwner()) {
        // Read once, so that all rows are measured against the same day even around midnight.
        const QDateTime now = QDateTime::currentDateTime();
        for (const GroupRequestPtr& r : store()->groupApplications(groupId()))
            applications.append({{QStringLiteral("rid"), r->id},
                                 {QStringLiteral("fromName"), r->fromName.value_or(r->from)},
                                 {QStringLiteral("fromAvatar"), r->fromAvatar.value_or(QString())},
                                 {QStringLiteral("timeText"), applicationTime(r->time, now)},
                                 {QStringLiteral("answering"), store()->isAnsweringApply(r->id)},
                                 {QStringLiteral("failure"), store()->applyFailure(r->id)}});
    }
    m_applications->apply(applications);
    Q_EMIT changed();
}

QVariantMap GroupSettingsViewState::groupRecord() const
{
    const ChatGroupPtr g = _group();
    // The user's own id is passed along, or an empty string without a store; with no group the map
    // is empty.
    return g ? g->toVariantMap(store() ? store()->myId() : QString()) : QVariantMap{};
}

QString GroupSettingsViewState::groupId() const
{
    const ChatGroupPtr g = _group();
    // Before any record is known this is the id given to setGroup, or empty if there was none.
    return g ? g->id : m_id;
}

QString GroupSettingsViewState::name() const
{
    const ChatGroupPtr g = _group();
    return g ? g->name : QString();
}

QString GroupSettingsViewState::avatar() const
{
    const ChatGroupPtr g = _group();
    return g ? g->avatar.value_or(QString()) : QString();
}

QString GroupSettingsViewState::memberCountText() const
{
    const ChatGroupPtr g = _group();
    return QString::number(g ? g->members.size() : 0) + QStringLiteral(" 人");
}

bool GroupSettingsViewState::isOwner() const
{
    const ChatGroupPtr g = _group();
    // A record without an owner (the chat pane's placeholder) is nobody's, whatever myId holds.
    return g && store() && !g->owner.isEmpty() && g->owner == store()->myId();
}

QAbstractListModel* GroupSettingsViewState::members() const
{
    return m_members;
}

QString GroupSettingsViewState::_memberName(int i, const QString& m) const
{
    const ChatGroupPtr g = _group();
    // The record's names run parallel to its members. If the list is absent or too short for this
    // position, the store's user record is asked, and the bare id is the last resort.
    if (g && g->memberNames && i >= 0 && i < g->memberNames->size())
        return g->memberNames->at(i);
    if (store())
        if (const UserPtr u = store()->userById(m))
            return u->username;
    return m;
}

QString GroupSettingsViewState::_memberAvatar(int i, const QString& m) const
{
    const ChatGroupPtr g = _group();
    // A picture entry at this position is returned even when it is empty; the store is asked only
    // when there is no entry.
    if (g && g->memberAvatars && i >= 0 && i < g->memberAvatars->size())
        return g->memberAvatars->at(i);
    if (store())
        if (const UserPtr u = store()->userById(m))
            return u->avatar.value_or(QString());
    return {};
}

QVariantMap GroupSettingsViewState::_buildMemberRow(const ChatGroupPtr& group, int i) const
{
    const QString& m = group->members.at(i);
    // Whether the member in this row is the owner, unlike isOwner(), which asks about the current
    // user. The owner sees every row removable but their own; others see none.
    const bool rowIsOwner = m == group->owner;
    return {{QStringLiteral("userId"), m},
            {QStringLiteral("name"), _memberName(i, m)},
            {QStringLiteral("avatar"), _memberAvatar(i, m)},
            {QStringLiteral("isOwner"), rowIsOwner},
            {QStringLiteral("removable"), isOwner() && !rowIsOwner}};
}

QAbstractListModel* GroupSettingsViewState::applications() const
{
    return m_applications;
}

int GroupSettingsViewState::applicationCount() const
{
    return m_applications->count();
}

bool GroupSettingsViewState::canAnswer() const
{
    // Besides ownership, the store must report that applications can be answered. accept and
    // reject check this again themselves, so a stale button sends nothing and returns false.
    return store() && isOwner() && store()->canAnswerApplications();
}

bool GroupSettingsViewState::accept(const QString& rid)
{
    return canAnswer() && store()->respondGroupApply(rid, QStringLiteral("accept"));
}

bool GroupSettingsViewState::reject(const QString& rid)
{
    return canAnswer() && store()->respondGroupApply(rid, QStringLiteral("reject"));
}

QString GroupSettingsViewState::applicationTime(qint64 msecsSinceEpoch, const QDateTime& now)
{
    // Built by hand: a format string would follow the locale's digits.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime);
    const QString clock = QStringLiteral("%1:%2")
                              .arg(t.time().hour(), 2, 10, QLatin1Char('0'))
                              .arg(t.time().minute(), 2, 10, QLatin1Char('0'));
    // Both dates are in local time, so "today" means the user's calendar day. With now at 3 May
    // 2024, an application from 09:05 that day gives "09:05".
    if (t.date() == now.toLocalTime().date())
        return clock;
    const QString day = QStringLiteral("%1月%2日 ").arg(t.date().month()).arg(t.date().day());
    // The year is added only when it differs from the current one. With the same now, 2 May 2024
    // gives "5月2日 09:05" and 2 May 2023 gives "2023年5月2日 09:05".
    if (t.date().year() != now.toLocalTime().date().year())
        return QString::number(t.date().year()) + QStringLiteral("年") + day + clock;
    return day + clock;
}

bool GroupSettingsViewState::rename(const QString& typed)
{
    // Spaces around the name are dropped, and a name of spaces alone is refused before the store
    // is asked.
    const QString text = typed.trimmed();
    if (text.isEmpty() || !store())
        return false;
    return store()->groupRename(groupId(), text);
}

void GroupSettingsViewState::removeMember(const QString& userId)
{
    if (store())
        store()->groupRemoveMember(groupId(), userId);
}

void GroupSettingsViewState::leave()
{
    // No local state is changed here; m_last keeps the group's name available to the page
    // afterwards.
    if (store())
        store()->groupLeave(groupId());
}

void GroupSettingsViewState::dissolve()
{
    if (store())
        store()->groupDissolve(groupId());
}

QString GroupSettingsViewState::removeMessage(const QString& memberName) const
{
    return QStringLiteral("确定要移除「") + memberName + QStringLiteral("」吗？");
}

QString GroupSettingsViewState::leaveMessage() const
{
    // Uses the current name from _group(), so a rename made meanwhile shows in the question.
    return QStringLiteral("确定要退出「") + name() + QStringLiteral("」吗？");
}

QString GroupSettingsViewState::dissolveMessage() const
{
    return QStringLiteral("确定要解散「") + name() + QStringLiteral("」吗？此操作不可撤销。");
}
