#pragma once
// A small list model for a screen's own rows (a group's members, the friends that can be added):
// each row is a map of role values with one key role. apply() brings the rows to a new list with
// exact removals, moves, inserts and row changes (keyed_diff.h), so a view keeps its delegates and
// its scroll position; nothing is ever reset.

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantMap>

class KeyedRowsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // `roles` name the role values of a row; `keyRole` is one of them.
    KeyedRowsModel(QByteArray keyRole, QList<QByteArray> roles, QObject* parent = nullptr);

    int count() const { return int(m_rows.size()); }
    const QList<QVariantMap>& rows() const { return m_rows; }
    void apply(const QList<QVariantMap>& next);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QString key(const QVariantMap& row) const { return row.value(m_keyName).toString(); }

    QString m_keyName;
    QList<QByteArray> m_roles;
    QList<QVariantMap> m_rows;
};
