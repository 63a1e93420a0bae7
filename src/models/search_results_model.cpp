/*
 * Shows the groups a search returned as list rows, reading each value straight from the state's
 * search results and keeping no rows of its own. Changes of that list arrive through follow().
 * Membership and pending applications come from two other sources, the user's own groups and the
 * sent applications, so signals from either make the shown rows reread the four roles that depend
 * on them.
 */
#include "search_results_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

SearchResultsModel::SearchResultsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->searchResults().notifier());
    // Any change of the own groups may join, leave or resize a shown result; the results are few.
    const auto refresh = [this] {
        // With no rows, index(n - 1) would be index(-1), an invalid index that dataChanged must
        // not carry.
        if (const int n = count(); n > 0)
            Q_EMIT dataChanged(index(0), index(n - 1), {MemberCountRole, SubtitleRole, JoinedRole, AppliedRole});
    };
    const ListNotifier* groups = m_state->groups().notifier();
    connect(groups, &ListNotifier::inserted, this, refresh);
    connect(groups, &ListNotifier::removed, this, refresh);
    connect(groups, &ListNotifier::rowsChanged, this, refresh);
    connect(groups, &ListNotifier::reset, this, refresh);
    connect(groups, &ListNotifier::replaced, this, refresh);
    connect(m_state, &AppState::sentApplicationsChanged, this, refresh);
}

ChatGroupPtr SearchResultsModel::joinedGroup(const QString& id) const
{
    const auto& groups = m_state->groups();
    for (int i = 0; i < groups.size(); ++i)
        if (groups.at(i)->id == id)
            return groups.at(i);
    return nullptr;
}

int SearchResultsModel::count() const
{
    return m_state->searchResults().size();
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SearchGroupPtr& g = m_state->searchResults().at(index.row());
    switch (role) {
    case GroupIdRole:
        return g->id;
    case Qt::DisplayRole:
    case NameRole:
        return g->name;
    case OwnerNameRole:
        return orEmpty(g->ownerName);
    case MemberCountRole:
        if (const ChatGroupPtr own = joinedGroup(g->id))
            return QVariant::fromValue(qint64(own->members.size()));
        // A group that is not joined and came without a count gives -1 here, while its subtitle
        // falls back to 0 and reads "0 人".
        return g->memberCount ? QVariant::fromValue(*g->memberCount) : QVariant::fromValue(qint64(-1));
    case SubtitleRole: {
        const ChatGroupPtr own = joinedGroup(g->id);
        const qint64 members = own ? qint64(own->members.size()) : g->memberCount.value_or(0);
        return QString::number(members) + QStringLiteral(" 人 · 群主: ")
            + g->ownerName.value_or(QStringLiteral("未知"));
    }
    case JoinedRole:
        return joinedGroup(g->id) != nullptr;
    case AppliedRole:
        // Membership wins: once the group is among the user's own, an application still on record
        // no longer shows.
        return !joinedGroup(g->id) && m_state->hasSentApplication(g->id);
    default:
        return {};
    }
}

QHash<int, QByteArray> SearchResultsModel::roleNames() const
{
    return {{GroupIdRole, "groupId"},         {NameRole, "name"},         {OwnerNameRole, "ownerName"},
            {MemberCountRole, "memberCount"}, {SubtitleRole, "subtitle"}, {JoinedRole, "joined"},
            {AppliedRole, "applied"}};
}
