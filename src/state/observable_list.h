#pragma once
// Lists of the store that report precisely what changed in them, so that list models can apply
// inserts, removals and row changes instead of resetting (which would move the scroll position).
//
// Protocol of ListNotifier: every insert is aboutToInsert(first, last) .. inserted(), every removal
// aboutToRemove(first, last) .. removed(), every move of one row aboutToMove(from, to) .. moved()
// (`to` is the row it has afterwards), a whole replacement aboutToReset() .. reset(); the list
// changes between the two signals of a pair, so a model can call begin*/end* around it. In-place
// changes of rows are rowsChanged(first, last), sent after the change. The steps of one keyed
// replacement come between replacing() and replaced(), so a view over the whole list (a sorted
// one, for example) can catch up once at the end.

#include "keyed_diff.h"

#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <utility>

class ListNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void aboutToInsert(int first, int last);
    void inserted();
    void aboutToRemove(int first, int last);
    void removed();
    void aboutToMove(int from, int to);
    void moved();
    void rowsChanged(int first, int last);
    void replacing();
    void replaced();
    void aboutToReset();
    void reset();
};

// A QList that tells its notifier about every change. Movable, not copyable (the notifier stays
// with the list object that was created first, so connected models keep working).
template <class T> class ObservableList {
public:
    ObservableList() : m_notifier(std::make_unique<ListNotifier>()) { }
    ObservableList(const ObservableList&) = delete;
    ObservableList& operator=(const ObservableList&) = delete;

    ListNotifier* notifier() const { return m_notifier.get(); }
    const QList<T>& items() const { return m_items; }
    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.isEmpty(); }
    const T& at(int i) const { return m_items.at(i); }
    typename QList<T>::const_iterator begin() const { return m_items.cbegin(); }
    typename QList<T>::const_iterator end() const { return m_items.cend(); }

    void append(T value)
    {
        const int row = size();
        Q_EMIT m_notifier->aboutToInsert(row, row);
        m_items.append(std::move(value));
        Q_EMIT m_notifier->inserted();
    }

    // Replaces the whole content: one reset.
    void replace(QList<T> items)
    {
        Q_EMIT m_notifier->aboutToReset();
        m_items = std::move(items);
        Q_EMIT m_notifier->reset();
    }

    // Replaces the whole content by key (see keyed_diff.h): rows that stay are not touched, only
    // the differences are reported, as removals, moves, inserts and changes. Returns whether
    // anything changed.
    template <class KeyFn, class SameFn> bool replaceKeyed(const QList<T>& next, KeyFn key, SameFn same)
    {
        struct Sink {
            ListNotifier* n;
            int steps = 0;
            void beginRemove(int first, int last)
            {
                ++steps;
                Q_EMIT n->aboutToRemove(first, last);
            }
            void endRemove() { Q_EMIT n->removed(); }
            void beginMove(int from, int to)
            {
                ++steps;
                Q_EMIT n->aboutToMove(from, to);
            }
            void endMove() { Q_EMIT n->moved(); }
            void beginInsert(int first, int last)
            {
                ++steps;
                Q_EMIT n->aboutToInsert(first, last);
            }
            void endInsert() { Q_EMIT n->inserted(); }
            void changed(int first, int last)
            {
                ++steps;
                Q_EMIT n->rowsChanged(first, last);
            }
        } sink{m_notifier.get()};
        Q_EMIT m_notifier->replacing();
        keyed::apply(m_items, next, key, same, sink);
        Q_EMIT m_notifier->replaced();
        return sink.steps > 0;
    }

    // Empties the list with one removal of every row (nothing when already empty).
    void clear()
    {
        if (m_items.isEmpty())
            return;
        Q_EMIT m_notifier->aboutToRemove(0, size() - 1);
        m_items.clear();
        Q_EMIT m_notifier->removed();
    }

    // Removes every element matching `pred`, one removal per contiguous run, last run first so that
    // the reported row numbers are those of the list at that moment. Returns how many went.
    int removeIf(const std::function<bool(const T&)>& pred)
    {
        int removedCount = 0;
        int i = size() - 1;
        while (i >= 0) {
            if (!pred(m_items.at(i))) {
                --i;
                continue;
            }
            const int last = i;
            while (i - 1 >= 0 && pred(m_items.at(i - 1)))
                --i;
            const int first = i;
            Q_EMIT m_notifier->aboutToRemove(first, last);
            m_items.remove(first, last - first + 1);
            Q_EMIT m_notifier->removed();
            removedCount += last - first + 1;
            --i;
        }
        return removedCount;
    }

    // Index of the first element matching `pred`, or -1.
    int indexOf(const std::function<bool(const T&)>& pred) const
    {
        for (int i = 0; i < size(); ++i)
            if (pred(m_items.at(i)))
                return i;
        return -1;
    }

    // Tells the models that row `row` changed in place.
    void notifyChanged(int row) const { Q_EMIT m_notifier->rowsChanged(row, row); }

private:
    QList<T> m_items;
    std::unique_ptr<ListNotifier> m_notifier;
};
