#pragma once
// Turns one list into another by key, as a sequence of precise steps: removals, moves, inserts and
// in-place changes. Rows whose key stays keep their place in the sequence of steps (a view keeps
// their delegates); only the differences are reported.
//
// Keys may repeat: the n-th old element with a key is matched with the n-th new one.
//
// The sink is told about every step while `items` is being edited, in this order:
//   beginRemove(first, last) .. endRemove()   rows first..last go (runs, last run first)
//   beginMove(from, to) .. endMove()          one row goes from `from` so that it ends at `to`
//   beginInsert(first, last) .. endInsert()   rows first..last come
//   changed(first, last)                      rows whose key stayed but whose value differs
// Between a begin and its end `items` changes exactly as announced, so a list model can call its
// own begin*/end* around them. Moves are few: the longest run of rows already in order stays.
//
// An unchanged element keeps the old object (equal records stay the same record); a changed one
// becomes the new element.

#include <QHash>
#include <QList>
#include <algorithm>
#include <vector>

namespace keyed {

namespace detail {

// Flags the elements of `seq` that belong to one longest strictly increasing subsequence.
inline std::vector<bool> longestIncreasing(const std::vector<int>& seq)
{
    const int n = int(seq.size());
    std::vector<int> tailIndex;  // tailIndex[k]: index of the smallest tail of a run of length k+1
    std::vector<int> previous(size_t(n), -1);
    tailIndex.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const auto pos = std::lower_bound(tailIndex.begin(), tailIndex.end(), seq[size_t(i)],
                                          [&](int idx, int value) { return seq[size_t(idx)] < value; });
        if (pos != tailIndex.begin())
            previous[size_t(i)] = *(pos - 1);
        if (pos == tailIndex.end())
            tailIndex.push_back(i);
        else
            *pos = i;
    }
    std::vector<bool> in(size_t(n), false);
    for (int i = tailIndex.empty() ? -1 : tailIndex.back(); i >= 0; i = previous[size_t(i)])
        in[size_t(i)] = true;
    return in;
}

inline int positionOf(const std::vector<int>& targets, int target)
{
    const auto it = std::find(targets.begin(), targets.end(), target);
    return it == targets.end() ? -1 : int(it - targets.begin());
}

}  // namespace detail

template <class T, class KeyFn, class SameFn, class Sink>
void apply(QList<T>& items, const QList<T>& next, KeyFn key, SameFn same, Sink& sink)
{
    const int n = int(next.size());

    // Common case: the same keys in the same order (a like, a comment, a presence-free update).
    bool sameKeys = items.size() == next.size();
    for (int i = 0; sameKeys && i < n; ++i)
        sameKeys = key(items.at(i)) == key(next.at(i));

    if (!sameKeys) {
        // Match the n-th old occurrence of a key with its n-th new occurrence.
        using Key = std::decay_t<decltype(key(next.at(0)))>;
        QHash<Key, std::vector<int>> wanted;
        wanted.reserve(n);
        for (int i = n - 1; i >= 0; --i)
            wanted[key(next.at(i))].push_back(i);  // reversed: pop_back gives the first
        std::vector<int> targets;  // for every current row, its row in `next`, -1 when it goes
        targets.reserve(size_t(items.size()));
        for (const T& item : std::as_const(items)) {
            auto it = wanted.find(key(item));
            if (it == wanted.end() || it->empty()) {
                targets.push_back(-1);
            } else {
                targets.push_back(it->back());
                it->pop_back();
            }
        }

        // Removals, one per run, the last run first so row numbers stay those of the moment.
        for (int i = int(targets.size()) - 1; i >= 0;) {
            if (targets[size_t(i)] >= 0) {
                --i;
                continue;
            }
            const int last = i;
            while (i - 1 >= 0 && targets[size_t(i - 1)] < 0)
                --i;
            const int first = i;
            sink.beginRemove(first, last);
            items.remove(first, last - first + 1);
            targets.erase(targets.begin() + first, targets.begin() + last + 1);
            sink.endRemove();
            --i;
        }

        // Rows in the longest run already in order stay; every other row, and every new one, is put
        // right after the row that precedes it in `next`, in the order of `next`.
        const std::vector<bool> stays = detail::longestIncreasing(targets);
        std::vector<bool> staysByTarget(size_t(n), false);
        std::vector<bool> present(size_t(n), false);
        for (size_t i = 0; i < targets.size(); ++i) {
            present[size_t(targets[i])] = true;
            staysByTarget[size_t(targets[i])] = stays[i];
        }
        for (int t = 0; t < n;) {
            if (present[size_t(t)] && staysByTarget[size_t(t)]) {
                ++t;
                continue;
            }
            const int after = t == 0 ? -1 : detail::positionOf(targets, t - 1);
            if (!present[size_t(t)]) {
                // A run of new rows goes in as one insert.
                int end = t;
                while (end + 1 < n && !present[size_t(end + 1)])
                    ++end;
                const int first = after + 1;
                const int count = end - t + 1;
                sink.beginInsert(first, first + count - 1);
                items.insert(first, count, T());
                for (int k = 0; k < count; ++k)
                    items[first + k] = next.at(t + k);
                targets.insert(targets.begin() + first, size_t(count), 0);
                for (int k = 0; k < count; ++k)
                    targets[size_t(first + k)] = t + k;
                sink.endInsert();
                t = end + 1;
                continue;
            }
            const int from = detail::positionOf(targets, t);
            const int to = from < after ? after : after + 1;
            if (from != to) {
                sink.beginMove(from, to);
                items.move(from, to);
                const int moved = targets[size_t(from)];
                targets.erase(targets.begin() + from);
                targets.insert(targets.begin() + to, moved);
                sink.endMove();
            }
            ++t;
        }
    }

    // In-place changes, one report per run of changed rows.
    int runStart = -1;
    for (int i = 0; i <= n; ++i) {
        const bool differs = i < n && !same(items.at(i), next.at(i));
        if (differs) {
            items[i] = next.at(i);
            if (runStart < 0)
                runStart = i;
        } else if (runStart >= 0) {
            sink.changed(runStart, i - 1);
            runStart = -1;
        }
    }
}

}  // namespace keyed
