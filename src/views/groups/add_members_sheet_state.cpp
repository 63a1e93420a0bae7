/*
 * Lists the friends who can join a group and collects a selection of them. The settings page
 * supplies both the store and the group, and a change of either, a tap or the store's
 * socialChanged ends in refresh, which rebuilds the rows and signals once. Confirming hands the
 * selected ids to the store.
 */
#include "add_members_sheet_state.h"

#include "app_state.h"
#include "group_settings_view_state.h"
#include "keyed_rows_model.h"

AddMembersSheetState::AddMembersSheetState(QObject* parent) :
    StoreViewState(parent),
    m_friends(new KeyedRowsModel("userId", {"userId", "username", "avatar", "selected"}, this))
{ }

AddMembersSheetState::~AddMembersSheetState() = default;

void AddMembersSheetState::setSettings(GroupSettingsViewState* settings)
{
    if (settings == m_settings)
        return;
    m_settings = settings;
    // The group as it is now; a stored record keeps following the server's changes in place.
    m_group = settings ? settings->_group() : nullptr;
    // The selection was made for the former page's group. Group and selection are both set before
    // setStore, because the refresh it leads to reads them.
    m_selection.clear();
    AppState* s = settings ? settings->store() : nullptr;
    if (s != store())
        setStore(s);  // refreshes
    else
        refresh();
}

void AddMembersSheetState::storeSet(AppState* previous)
{
    Q_UNUSED(previous);
    // Drops just the one connection held in m_social; on the first call it is empty and this has
    // no effect.
    QObject::disconnect(m_social);
    if (AppState* s = store())
        m_social = connect(s, &AppState::socialChanged, this, &AddMembersSheetState::refresh);
    refresh();
}

QList<UserPtr> AddMembersSheetState::_availableFriends() const
{
    QList<UserPtr> out;
    if (!store())
        return out;
    // Without a group every non-null friend is listed. With friends A, B, C and members B, D the
    // result is A, C.
    for (const UserPtr& f : store()->friends())
        if (f && !(m_group && m_group->members.contains(f->id)))
            out.append(f);
    return out;
}

QAbstractListModel* AddMembersSheetState::friends() const
{
    return m_friends;
}

QString AddMembersSheetState::confirmLabel() const
{
    return QStringLiteral("确定添加 (%1)").arg(m_selection.size());
}

void AddMembersSheetState::refresh()
{
    QList<QVariantMap> rows;
    for (const UserPtr& f : _availableFriends())
        rows.append({{QStringLiteral("userId"), f->id},
                     {QStringLiteral("username"), f->username},
                     {QStringLiteral("avatar"), f->avatar.value_or(QString())},
                     {QStringLiteral("selected"), m_selection.contains(f->id)}});
    m_friends->apply(rows);
    // Set before changed is sent, as that signal tells bindings to read the flag again.
    m_empty = rows.isEmpty();
    Q_EMIT changed();
}

void AddMembersSheetState::toggle(const QString& userId)
{
    // removeOne returns false when the id was absent, and only then is it appended. An id
    // unselected and selected again therefore moves to the end.
    if (!m_selection.removeOne(userId))
        m_selection.append(userId);
    refresh();
}

bool AddMembersSheetState::confirm()
{
    // Stricter than canConfirm, which looks at the selection alone: a store and a group are needed
    // as well.
    if (m_selection.isEmpty() || !store() || !m_group)
        return false;
    // The selection is left as it is, and true means the request was handed to the store, not that
    // members were added.
    store()->groupAddMembers(m_group->id, m_selection);
    return true;
}
