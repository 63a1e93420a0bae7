/*
 * Drives the discover page: the group count, the live search and the actions on a group. The last
 * searched text is kept in m_searchText, which both noResults and the repeat search on return to
 * the page depend on. Search progress and results stay in the store, whose socialChanged is passed
 * on as searchStateChanged.
 */
#include "discover_view_state.h"

#include "app_state.h"

#include <utility>

void DiscoverViewState::storeSet(AppState* previous)
{
    if (previous) {
        // The groups' notifier is a sender of its own, so disconnecting from the store alone would
        // leave its links in place.
        previous->groups().notifier()->disconnect(this);
        disconnect(previous, nullptr, this, nullptr);
    }
    if (AppState* s = store()) {
        connect(s, &AppState::socialChanged, this, &DiscoverViewState::searchStateChanged);
        // Back on the page: the results are asked for again, so a group renamed meanwhile (the
        // server tells only its members) shows its new name.
        m_shown = s->tabIndex() == HomeTab::Discover;
        connect(s, &AppState::navigationChanged, this, [this] {
            const bool shown = store() && store()->tabIndex() == HomeTab::Discover;
            // The exchange runs only when the page is shown, and yields the old flag while setting
            // it. Hidden to shown gives false, so the search is repeated; further navigation
            // signals while the page stays shown give true and do nothing.
            if (shown && !std::exchange(m_shown, true) && !m_searchText.isEmpty())
                store()->refreshSearch(m_searchText);
            // Resets the flag when the page is left, which arms the next repeat search.
            m_shown = shown;
        });
        const ListNotifier* n = s->groups().notifier();
        const auto changed = [this] { Q_EMIT countsChanged(); };
        connect(n, &ListNotifier::inserted, this, changed);
        connect(n, &ListNotifier::removed, this, changed);
        connect(n, &ListNotifier::reset, this, changed);
    }
    Q_EMIT countsChanged();
    Q_EMIT searchStateChanged();
}

bool DiscoverViewState::noResults() const
{
    const AppState* s = store();
    // Each condition excludes another reason for an empty list: no store, nothing typed, a search
    // under way, or a failed one.
    return s && !m_searchText.isEmpty() && !s->searching() && !s->searchFailed() && s->searchResults().size() == 0;
}

int DiscoverViewState::groupCount() const
{
    return store() ? store()->groups().size() : 0;
}

QString DiscoverViewState::groupsHeader() const
{
    return QStringLiteral("我的群聊 (%1)").arg(groupCount());
}

void DiscoverViewState::search(const QString& text)
{
    // As typed: spaces are part of a group name.
    m_searchText = text;
    if (store())
        store()->startSearch(text);
    // Sent here too because noResults depends on m_searchText, which has just changed whatever the
    // store does.
    Q_EMIT searchStateChanged();
}

void DiscoverViewState::openGroup(const QString& groupId, const QString& name)
{
    if (store())
        store()->openRoom(QStringLiteral("group"), groupId, name);
}

void DiscoverViewState::apply(const QString& groupId)
{
    if (store())
        store()->applyToGroup(groupId);
}
