#pragma once
// Moving between rooms from the keyboard. The quick switcher (Ctrl+K): a field and every room whose
// name holds the typed text (the hall, direct conversations, groups), in the session list's order
// with names that start with the text first; Up/Down choose, Enter opens. And the neighbours of the
// open room in the session list (Alt+Up / Alt+Down) and the next room with unread messages
// (Alt+Shift+Down). The shell binds its popup and its keys to this; tests drive it directly.

#include "store_view_state.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class KeyedRowsModel;
class QAbstractListModel;
class SessionListModel;

class QuickSwitcherState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The session list whose rooms and order are used (QML hands over AppModels.sessions).
    Q_PROPERTY(SessionListModel* sessions READ sessions WRITE setSessions NOTIFY sessionsChanged)
    // What is typed in the switcher's field.
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    // The rooms matching it. Roles: key (the room key), kind, roomId, title, avatar, unread, muted.
    Q_PROPERTY(QAbstractListModel* results READ results CONSTANT)
    Q_PROPERTY(int resultCount READ resultCount NOTIFY resultsChanged)
    // The result Enter opens; -1 when there is none.
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
    // The switcher is shown: its results follow the session list while it is.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit QuickSwitcherState(QObject* parent = nullptr);
    ~QuickSwitcherState() override;

    SessionListModel* sessions() const { return m_sessions.data(); }
    void setSessions(SessionListModel* sessions);
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    QAbstractListModel* results() const;
    KeyedRowsModel* resultRows() const { return m_results; }
    int resultCount() const;
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    bool active() const { return m_active; }
    void setActive(bool active);

    // A fresh start as the switcher opens: nothing typed, the first room chosen.
    Q_INVOKABLE void start();
    // Up (-1) / Down (+1): the chosen result moves, stopping at the ends.
    Q_INVOKABLE void move(int delta);
    // Opens the chosen result (or result `row`); false when there is none.
    Q_INVOKABLE bool openCurrent() { return openResult(m_current); }
    Q_INVOKABLE bool openResult(int row);
    // Opens the room before (-1) or after (+1) the open one in the session list; with none open,
    // the first. False when there is no such room.
    Q_INVOKABLE bool openAdjacent(int delta);
    // Opens the next room after the open one, going round the list, with unread messages that is not
    // muted (the rooms the rail's count counts). False when there is none.
    Q_INVOKABLE bool openNextUnread();

Q_SIGNALS:
    void sessionsChanged();
    void queryChanged();
    void resultsChanged();
    void currentIndexChanged();
    void activeChanged();

private:
    // The rows of the session list matching the query.
    void refresh();
    bool openSessionRow(int row);

    QPointer<SessionListModel> m_sessions;
    QString m_query;
    KeyedRowsModel* m_results;
    int m_current = -1;
    bool m_active = false;
};
