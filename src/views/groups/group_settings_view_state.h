#pragma once
// The rules of the group settings page: which group it shows (the stored record of its id, else
// the last one seen, else the record it was opened for), the member rows with their names,
// pictures, owner badge and remove buttons, what the owner and the members may do, and the texts
// of its confirmations. GroupSettingsView.qml binds to this; tests drive it directly. The page only
// sends commands: the server's group events change the store, and the page follows it.

#include "records.h"
#include "store_view_state.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class AppState;
class KeyedRowsModel;
class QAbstractListModel;

class GroupSettingsViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The record the page is opened for, as the chat pane gives it (id, name, owner, avatar,
    // members, memberNames, memberAvatars). Reading gives the group shown now, in the same form.
    Q_PROPERTY(QVariantMap group READ groupRecord WRITE setGroup NOTIFY changed)
    Q_PROPERTY(QString groupId READ groupId NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
    // "3 人".
    Q_PROPERTY(QString memberCountText READ memberCountText NOTIFY changed)
    // The user owns the group: management instead of leaving, remove buttons on the other rows.
    Q_PROPERTY(bool isOwner READ isOwner NOTIFY changed)
    // One row per member, in order. Roles: userId, name, avatar, isOwner (the owner's row: the
    // badge), removable (the user may remove this member).
    Q_PROPERTY(QAbstractListModel* members READ members CONSTANT)
    // The owner's view of the join applications waiting for this group, oldest first. Roles: rid,
    // fromName, fromAvatar, timeText, answering (an answer is on its way: buttons disabled),
    // failure (the server's text refusing the last answer, "").
    Q_PROPERTY(QAbstractListModel* applications READ applications CONSTANT)
    Q_PROPERTY(int applicationCount READ applicationCount NOTIFY changed)
    // The owner may answer them here (the server offers it); otherwise they are only listed.
    Q_PROPERTY(bool canAnswer READ canAnswer NOTIFY changed)

public:
    explicit GroupSettingsViewState(QObject* parent = nullptr);
    ~GroupSettingsViewState() override;

    QVariantMap groupRecord() const;
    void setGroup(const QVariantMap& record);

    // The group to show: the stored group with the page's id, or, once it has left the store, the
    // last record seen (the one given at opening when it never was stored).
    ChatGroupPtr _group() const;
    QString groupId() const;
    QString name() const;
    QString avatar() const;
    QString memberCountText() const;
    bool isOwner() const;
    QAbstractListModel* members() const;
    KeyedRowsModel* memberRows() const { return m_members; }
    QAbstractListModel* applications() const;
    KeyedRowsModel* applicationRows() const { return m_applications; }
    int applicationCount() const;
    bool canAnswer() const;
    // 同意 / 拒绝 on an application row; true when the answer went out.
    Q_INVOKABLE bool accept(const QString& rid);
    Q_INVOKABLE bool reject(const QString& rid);
    // When an application was made: "09:05" today, else "3月2日 09:05" (local time).
    static QString applicationTime(qint64 msecsSinceEpoch, const QDateTime& now);

    // The display name and picture of member `m` at position `i`: the group's parallel lists first,
    // then the user the store knows by that id, then the id itself (name) or none (picture).
    Q_INVOKABLE QString _memberName(int i, const QString& m) const;
    Q_INVOKABLE QString _memberAvatar(int i, const QString& m) const;

    // The rename dialog's "确定": sends the trimmed name unless it is empty (the same name is sent
    // too). True when sent.
    Q_INVOKABLE bool rename(const QString& typed);
    Q_INVOKABLE void removeMember(const QString& userId);
    Q_INVOKABLE void leave();
    Q_INVOKABLE void dissolve();
    // The confirmation messages.
    Q_INVOKABLE QString removeMessage(const QString& memberName) const;
    Q_INVOKABLE QString leaveMessage() const;
    Q_INVOKABLE QString dissolveMessage() const;

Q_SIGNALS:
    void changed();

protected:
    void storeSet(AppState* previous) override;

private:
    void refresh();
    ChatGroupPtr stored() const;
    QVariantMap _buildMemberRow(const ChatGroupPtr& group, int i) const;

    QMetaObject::Connection m_social;
    QMetaObject::Connection m_account;
    QMetaObject::Connection m_link;
    QString m_id;
    ChatGroupPtr m_last;
    KeyedRowsModel* m_members;
    KeyedRowsModel* m_applications;
};
