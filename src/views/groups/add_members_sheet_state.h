#pragma once
// The rules of the add-members sheet: the friends that can be added to the group it was opened
// for (friends not among that group's members, in the friends' order), the selection in the order
// it was made, and the confirming button. AddGroupMembersSheet.qml binds to this; tests drive it.

#include "group_settings_view_state.h"
#include "records.h"
#include "store_view_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class AppState;
class KeyedRowsModel;
class QAbstractListModel;

// Its store is the settings page's, taken with the page.
class AddMembersSheetState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The settings page the sheet belongs to: its store, and its group as it is when set.
    Q_PROPERTY(GroupSettingsViewState* settings READ settings WRITE setSettings NOTIFY changed)
    // One row per available friend. Roles: userId, username, avatar, selected.
    Q_PROPERTY(QAbstractListModel* friends READ friends CONSTANT)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    // "确定添加 (N)".
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)

public:
    explicit AddMembersSheetState(QObject* parent = nullptr);
    ~AddMembersSheetState() override;

    GroupSettingsViewState* settings() const { return m_settings.data(); }
    void setSettings(GroupSettingsViewState* settings);

    // Friends whose id is not among the sheet's group's members, in the friends' order.
    QList<UserPtr> _availableFriends() const;
    QAbstractListModel* friends() const;
    KeyedRowsModel* friendRows() const { return m_friends; }
    bool empty() const { return m_empty; }
    int selectedCount() const { return int(m_selection.size()); }
    QString confirmLabel() const;
    bool canConfirm() const { return !m_selection.isEmpty(); }
    // The selected ids, in the order they were selected.
    QStringList selection() const { return m_selection; }

    // A tap on a row: selects the id, or unselects it.
    Q_INVOKABLE void toggle(const QString& userId);
    // The confirming button: adds the selection to the group. False (nothing sent) while nothing is
    // selected.
    Q_INVOKABLE bool confirm();

Q_SIGNALS:
    void changed();

protected:
    void storeSet(AppState* previous) override;

private:
    void refresh();

    QPointer<GroupSettingsViewState> m_settings;
    QMetaObject::Connection m_social;
    ChatGroupPtr m_group;
    QStringList m_selection;
    KeyedRowsModel* m_friends;
    bool m_empty = true;
};
