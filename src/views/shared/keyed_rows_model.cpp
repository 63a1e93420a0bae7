/*
 * Turns a new list of rows into the smallest set of announcements a view needs, instead of a
 * reset. The diff works on a copy of the rows and reports each step to a local sink, which repeats
 * it on m_rows between Qt's begin and end calls. Views therefore see row counts and contents that
 * agree at each signal.
 */
#include "keyed_rows_model.h"

#include "keyed_diff.h"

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
    // Inverse of the numbering in roleNames(): Qt::UserRole + 1 gives 0, the first role. Built-in
    // roles such as Qt::DisplayRole come out negative and yield an empty value.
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
    // The diff edits a copy; each of its steps is then made on the rows between the model's
    // begin/end calls. New rows are announced one row at a time.
    struct Sink {
        KeyedRowsModel* m;
        const QList<QVariantMap>& work;
        int insertFirst = 0;
        int insertLast = -1;
        void beginRemove(int first, int last)
        {
            m->beginRemoveRows({}, first, last);
            m->m_rows.remove(first, last - first + 1);
        }
        void endRemove() { m->endRemoveRows(); }
        void beginMove(int from, int to)
        {
            // Qt names the row the moved one goes before, counted before the move.
            m->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
            // QList::move() wants the final index, so `to` is passed without the adjustment Qt's
            // model call needs.
            m->m_rows.move(from, to);
        }
        void endMove() { m->endMoveRows(); }
        void beginInsert(int first, int last)
        {
            insertFirst = first;
            insertLast = last;
        }
        void endInsert()
        {
            // Rows are read from `work`, which must hold them by now. Going upwards keeps each
            // index within the list: a range 2 to 4 is announced as 2, then 3, then 4.
            for (int r = insertFirst; r <= insertLast; ++r) {
                m->beginInsertRows({}, r, r);
                m->m_rows.insert(r, work.at(r));
                m->endInsertRows();
            }
        }
        void changed(int first, int last)
        {
            for (int r = first; r <= last; ++r)
                m->m_rows[r] = work.at(r);
            Q_EMIT m->dataChanged(m->index(first), m->index(last));
        }
    };
    const int before = count();
    QList<QVariantMap> work = m_rows;
    Sink sink{this, work};
    keyed::apply(
        work, next, [this](const QVariantMap& row) { return key(row); },
        [](const QVariantMap& a, const QVariantMap& b) { return a == b; }, sink);
    // Compared once after all steps, so replacing one row by another sends no countChanged.
    if (count() != before)
        Q_EMIT countChanged();
}
