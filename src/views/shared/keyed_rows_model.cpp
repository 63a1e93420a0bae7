#include "keyed_rows_model.h"

KeyedRowsModel::KeyedRowsModel(QByteArray keyRole, QList<QByteArray> roles, QObject* parent) :
    QAbstractListModel(parent),
    m_keyName(QString::fromUtf8(keyRole)),
    m_roles(std::move(roles))
{ }

int KeyedRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant KeyedRowsModel::data(const QModelIndex& index, int role) const
{
    const int r = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() >= count() || r < 0 || r >= m_roles.size())
        return {};
    return m_rows.at(index.row()).value(QString::fromUtf8(m_roles.at(r)));
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int r = 0; r < m_roles.size(); ++r)
        names.insert(Qt::UserRole + 1 + r, m_roles.at(r));
    return names;
}

void KeyedRowsModel::apply(const QList<QVariantMap>& next)
{
    const int before = count();
    // Whether `k` is still wanted at position `from` or later.
    const auto wantedFrom = [&](const QVariant& k, int from) {
        for (int n = from; n < next.size(); ++n)
            if (key(next.at(n)) == k)
                return true;
        return false;
    };
    int i = 0;
    while (i < next.size()) {
        const QVariant k = key(next.at(i));
        if (i < count() && key(m_rows.at(i)) == k) {
            if (m_rows.at(i) != next.at(i)) {
                m_rows[i] = next.at(i);
                Q_EMIT dataChanged(index(i), index(i));
            }
            ++i;
            continue;
        }
        if (i < count() && !wantedFrom(key(m_rows.at(i)), i)) {
            beginRemoveRows({}, i, i);
            m_rows.removeAt(i);
            endRemoveRows();
            continue;
        }
        int j = -1;
        for (int n = i + 1; n < count(); ++n)
            if (key(m_rows.at(n)) == k) {
                j = n;
                break;
            }
        if (j >= 0) {
            beginMoveRows({}, j, j, {}, i);
            m_rows.move(j, i);
            endMoveRows();
            continue;  // compared again, values included
        }
        beginInsertRows({}, i, i);
        m_rows.insert(i, next.at(i));
        endInsertRows();
        ++i;
    }
    if (count() > next.size()) {
        beginRemoveRows({}, int(next.size()), count() - 1);
        m_rows.resize(next.size());
        endRemoveRows();
    }
    if (count() != before)
        Q_EMIT countChanged();
}
