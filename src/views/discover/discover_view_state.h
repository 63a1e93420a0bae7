#pragma once
// The discover page's rules: the groups header, the live group search (every change of the field,
// untrimmed; asked again quietly when the page is shown again), opening a group's conversation and
// applying to a found group. The page's QML binds to this, to AppModels.groups /
// AppModels.searchResults and to AppState.searching.

#include "store_view_state.h"

#include <QString>

class DiscoverViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // "我的群聊 (N)".
    Q_PROPERTY(QString groupsHeader READ groupsHeader NOTIFY countsChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY countsChanged)
    // A search for the field's text finished and found nothing (not: failed, under way, or empty).
    Q_PROPERTY(bool noResults READ noResults NOTIFY searchStateChanged)

public:
    using StoreViewState::StoreViewState;

    int groupCount() const;
    QString groupsHeader() const;
    bool noResults() const;

    // Searches for the field's whole text as it stands (an empty text clears the results).
    Q_INVOKABLE void search(const QString& text);
    // Opens the group's conversation (the messages page then shows it).
    Q_INVOKABLE void openGroup(const QString& groupId, const QString& name);
    // Applies to join a found group.
    Q_INVOKABLE void apply(const QString& groupId);

Q_SIGNALS:
    void countsChanged();
    void searchStateChanged();

protected:
    void storeSet(AppState* previous) override;

private:
    QString m_searchText;
    bool m_shown = false;  // the discover page is the one shown
};
