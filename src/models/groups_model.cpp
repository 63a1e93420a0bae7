/*
 * Shows the groups of the store, one row each, with data() reading the record in place. The
 * store's notifier drives the row signals; the member count, the subtitle and the ownership are
 * worked out on each call and stored nowhere.
 */
#include "groups_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

GroupsModel::GroupsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->groups().notifier());
}

int GroupsModel::count() const
{
    return m_state->groups().size();
}

QVariant GroupsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatGroupPtr& g = m_state->groups().at(index.row());
    switch (role) {
    case GroupIdRole:
        return g->id;
    case Qt::DisplayRole:
    case NameRole:
        return g->name;
    case OwnerRole:
        return g->owner;
    case AvatarRole:
        return orEmpty(g->avatar);
    case MembersRole:
        return g->members;
    case MemberNamesRole:
        // Absent names give an empty list even when the group has members.
        return g->memberNames.value_or(QStringList());
    case MemberAvatarsRole:
        return g->memberAvatars.value_or(QStringList());
    case MemberCountRole:
        // Cast so that the role carries a plain int, whatever the list's size type.
        return int(g->members.size());
    case IsOwnerRole:
        // Without the first test, an empty own id would match a group with an empty owner.
        return !m_state->myId().isEmpty() && g->owner == m_state->myId();
    case SubtitleRole:
        return QString::number(g->members.size()) + QStringLiteral(" 人");
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupsModel::roleNames() const
{
    return {{GroupIdRole, "groupId"},
            {NameRole, "name"},
            {OwnerRole, "owner"},
            {AvatarRole, "avatar"},
            {MembersRole, "members"},
            {MemberNamesRole, "memberNames"},
            {MemberAvatarsRole, "memberAvatars"},
            {MemberCountRole, "memberCount"},
            {IsOwnerRole, "isOwner"},
            {SubtitleRole, "subtitle"}};
}
