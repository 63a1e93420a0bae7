/*
 * Keeps messages in order in a ring where a removal leaves a gap instead of shifting later
 * messages. Each stored message gets a growing sequence number; the window runs from m_head up to
 * m_tail, and a Fenwick tree counting live slots converts between sequences and gap-free rows. The
 * id index and the list of local sequences refer to the same numbers, so they must change together
 * with the ring. Row changes are announced before and after the storage changes, whereas
 * compaction renumbers sequences but keeps every row, so it emits nothing.
 */
#include "conversation.h"

#include <algorithm>
#include <bit>

namespace {
constexpr qsizetype kMinCapacity = 16;

// Leaves at least half the ring free after a rebuild: 20 messages give bit_ceil(40) = 64 slots, 8
// or fewer give the minimum of 16.
qsizetype capacityFor(qsizetype count)
{
    return std::max<qsizetype>(kMinCapacity, qsizetype(std::bit_ceil(quint64(count) * 2)));
}
}  // namespace

Conversation::Conversation() : m_notifier(std::make_unique<ListNotifier>())
{
    rebuild(kMinCapacity, {});
}

Conversation::Conversation(const QList<ChatMessagePtr>& messages) : m_notifier(std::make_unique<ListNotifier>())
{
    std::vector<ChatMessagePtr> live;
    live.reserve(size_t(messages.size()));
    for (const auto& m : messages)
        if (m)
            live.push_back(m);
    const qsizetype capacity = capacityFor(qsizetype(live.size()));
    rebuild(capacity, std::move(live));
}

Conversation::~Conversation() = default;

// ---- Fenwick tree over ring positions ----

int Conversation::prefix(qsizetype pos) const
{
    // Counts live slots before pos, excluding pos itself. Node i is stored at index i - 1, so pos
    // 6 adds nodes 6 and 4.
    int sum = 0;
    for (qsizetype i = pos; i > 0; i -= i & -i)
        sum += m_tree[size_t(i - 1)];
    return sum;
}

void Conversation::treeAdd(qsizetype pos, int delta)
{
    const auto n = qsizetype(m_tree.size());
    for (qsizetype i = pos + 1; i <= n; i += i & -i)
        m_tree[size_t(i - 1)] += delta;
}

qsizetype Conversation::findKth(int k) const
{
    // Smallest position p with prefix(p + 1) > k.
    const auto n = qsizetype(m_tree.size());
    // k counts from zero and must be below the live total. With 16 slots, live ones at 2, 5 and 6,
    // and k = 1: node 4 holds one, so pos becomes 4 and rest 0; node 6 holds too many; node 5
    // holds none, so pos ends at 5.
    qsizetype pos = 0;
    int rest = k;
    for (qsizetype step = qsizetype(std::bit_floor(quint64(n))); step > 0; step >>= 1) {
        const qsizetype next = pos + step;
        if (next <= n && m_tree[size_t(next - 1)] <= rest) {
            pos = next;
            rest -= m_tree[size_t(next - 1)];
        }
    }
    return pos;
}

int Conversation::rankOf(qint64 seq) const
{
    if (m_tail - m_head == m_live)  // no gaps: rows and sequences line up
        return int(seq - m_head);
    // Needed once there are gaps: with s equal to h, the wrapped formula below would give m_live
    // instead of 0.
    if (seq == m_head)
        return 0;
    const qsizetype h = slotOf(m_head);
    const qsizetype s = slotOf(seq);
    if (s > h)
        return prefix(s) - prefix(h);
    return (m_live - prefix(h)) + prefix(s);
}

qint64 Conversation::seqAt(int row) const
{
    if (m_tail - m_head == m_live)
        return m_head + row;
    const qsizetype h = slotOf(m_head);
    const int before = prefix(h);           // live slots that wrapped to the start of the ring
    const int fromHead = m_live - before;   // live slots from the head to the end of the ring
    qsizetype pos;
    qint64 seq;
    // Example with 16 slots, the head at slot 14, two live slots from there and three wrapped: row
    // 3 is the wrapped slot with k = 1, and its sequence is m_head + 2 + pos.
    if (row < fromHead) {
        pos = findKth(before + row);
        seq = m_head + (pos - h);
    } else {
        pos = findKth(row - fromHead);
        seq = m_head + (qsizetype(m_ring.size()) - h) + pos;
    }
    return seq;
}

// ---- storage ----

void Conversation::rebuild(qsizetype capacity, std::vector<ChatMessagePtr> live)
{
    // Callers move the live messages out first, because this empties the ring. Sequences restart
    // at 0, so none held from before stays valid.
    m_ring.assign(size_t(capacity), nullptr);
    m_tree.assign(size_t(capacity), 0);
    m_head = 0;
    m_tail = 0;
    m_live = 0;
    m_ids.clear();
    m_locals.clear();
    for (auto& message : live)
        storeAtTail(std::move(message));
}

void Conversation::storeAtTail(ChatMessagePtr message)
{
    const qint64 seq = m_tail++;
    const qsizetype slot = slotOf(seq);
    // The id and the local flag must be read before the message is moved into the ring. Sequences
    // only grow here, so both lists stay in ascending order.
    if (message->isLocal())
        m_locals.push_back(seq);
    m_ids[message->id].append(seq);
    m_ring[size_t(slot)] = std::move(message);
    treeAdd(slot, 1);
    ++m_live;
}

void Conversation::eraseFromIndex(const QString& id, qint64 seq)
{
    auto it = m_ids.find(id);
    if (it == m_ids.end())
        return;
    SeqList& seqs = it.value();
    const auto pos = std::find(seqs.begin(), seqs.end(), seq);
    if (pos != seqs.end())
        seqs.erase(pos);
    if (seqs.isEmpty())
        m_ids.erase(it);
}

void Conversation::trimEnds()
{
    // Keeps both ends of a non-empty window on live slots; last() reads m_tail - 1 without looking
    // for gaps.
    while (m_head < m_tail && !m_ring[size_t(slotOf(m_head))])
        ++m_head;
    while (m_tail > m_head && !m_ring[size_t(slotOf(m_tail - 1))])
        --m_tail;
    if (m_head == m_tail) {  // empty: start again at the start of the ring
        m_head = 0;
        m_tail = 0;
    }
}

void Conversation::maybeCompact()
{
    const qint64 gaps = (m_tail - m_head) - m_live;
    // With 100 live messages it takes 101 gaps to compact; with 10 it takes 65, so small
    // conversations are not rebuilt constantly.
    if (gaps > 64 && gaps > m_live) {
        std::vector<ChatMessagePtr> live;
        live.reserve(size_t(m_live));
        for (qint64 s = m_head; s < m_tail; ++s)
            if (auto& m = m_ring[size_t(slotOf(s))])
                live.push_back(std::move(m));
        const qsizetype capacity = capacityFor(qsizetype(live.size()));
        rebuild(capacity, std::move(live));
    }
}

void Conversation::removeSeq(qint64 seq)
{
    // The row must be worked out while the slot still counts as live and before trimEnds moves the
    // head. Callers take the sequence out of the id index and m_locals themselves.
    const int row = rankOf(seq);
    Q_EMIT m_notifier->aboutToRemove(row, row);
    const qsizetype slot = slotOf(seq);
    m_ring[size_t(slot)].reset();
    treeAdd(slot, -1);
    --m_live;
    trimEnds();
    Q_EMIT m_notifier->removed();
}

// ---- reading ----

const ChatMessagePtr& Conversation::at(int row) const
{
    return m_ring[size_t(slotOf(seqAt(row)))];
}

ChatMessagePtr Conversation::last() const
{
    return m_live == 0 ? nullptr : m_ring[size_t(slotOf(m_tail - 1))];
}

int Conversation::rowOfId(const QString& id) const
{
    const auto it = m_ids.constFind(id);
    if (it == m_ids.cend() || it->isEmpty())
        return -1;
    // append accepts repeated ids, so this is the oldest message with that id.
    return rankOf(it->front());
}

QList<ChatMessagePtr> Conversation::toList() const
{
    QList<ChatMessagePtr> out;
    out.reserve(m_live);
    for (qint64 s = m_head; s < m_tail; ++s)
        if (const auto& m = m_ring[size_t(slotOf(s))])
            out.append(m);
    return out;
}

// ---- changes ----

void Conversation::append(ChatMessagePtr message)
{
    if (!message)
        return;
    if (m_tail - m_head == qint64(m_ring.size())) {
        // The window fills the ring: compact, and grow when more than half of it is live.
        std::vector<ChatMessagePtr> live;
        live.reserve(size_t(m_live) + 1);
        for (qint64 s = m_head; s < m_tail; ++s)
            if (auto& m = m_ring[size_t(slotOf(s))])
                live.push_back(std::move(m));
        const auto cap = qsizetype(m_ring.size());
        // With 16 slots, 8 live messages double the ring to 32, while 7 only close the gaps.
        const qsizetype capacity = qsizetype(live.size()) + 1 > cap / 2 ? cap * 2 : cap;
        rebuild(capacity, std::move(live));
    }
    const int row = m_live;
    Q_EMIT m_notifier->aboutToInsert(row, row);
    storeAtTail(std::move(message));
    Q_EMIT m_notifier->inserted();
}

bool Conversation::appendUnique(ChatMessagePtr message)
{
    if (!message || m_ids.contains(message->id))
        return false;
    append(std::move(message));
    return true;
}

int Conversation::removeId(const QString& id)
{
    const auto it = m_ids.find(id);
    if (it == m_ids.end())
        return 0;
    const SeqList seqs = it.value();
    m_ids.erase(it);
    // Newest first, so each reported row is the row at that moment and the rows above stay put.
    for (auto s = seqs.rbegin(); s != seqs.rend(); ++s) {
        // A sequence left behind in m_locals would make removeLocal dereference an emptied slot.
        if (id.startsWith(QLatin1String("temp_")))
            m_locals.erase(std::remove(m_locals.begin(), m_locals.end(), *s), m_locals.end());
        removeSeq(*s);
    }
    // Only after the loop, since compacting renumbers the sequences still waiting in seqs.
    maybeCompact();
    return int(seqs.size());
}

int Conversation::removeLocal()
{
    const std::vector<qint64> locals = std::move(m_locals);
    m_locals.clear();
    for (auto s = locals.rbegin(); s != locals.rend(); ++s) {
        // Must precede removeSeq, which releases the message whose id is read here.
        eraseFromIndex(m_ring[size_t(slotOf(*s))]->id, *s);
        removeSeq(*s);
    }
    maybeCompact();
    return int(locals.size());
}

int Conversation::trimTo(int maxSize)
{
    // A negative maxSize counts as zero and drops everything. With 520 live and maxSize 500, k is
    // 20 and rows 0 to 19 go as one reported range.
    const int k = m_live - std::max(0, maxSize);
    if (k <= 0)
        return 0;
    Q_EMIT m_notifier->aboutToRemove(0, k - 1);
    int dropped = 0;
    while (dropped < k) {
        const qsizetype slot = slotOf(m_head);
        if (auto& m = m_ring[size_t(slot)]) {
            eraseFromIndex(m->id, m_head);
            if (m->isLocal())
                m_locals.erase(std::remove(m_locals.begin(), m_locals.end(), m_head), m_locals.end());
            m.reset();
            treeAdd(slot, -1);
            --m_live;
            ++dropped;
        }
        // Gaps are stepped over too, but only live messages count towards k.
        ++m_head;
    }
    trimEnds();
    Q_EMIT m_notifier->removed();
    return k;
}

void Conversation::clear()
{
    if (m_live == 0)
        return;
    Q_EMIT m_notifier->aboutToRemove(0, m_live - 1);
    rebuild(kMinCapacity, {});
    Q_EMIT m_notifier->removed();
}

void Conversation::replace(const QList<ChatMessagePtr>& messages)
{
    // Reported as a reset, not as row changes, since the old and new contents need not share any
    // rows. Null entries are skipped.
    Q_EMIT m_notifier->aboutToReset();
    std::vector<ChatMessagePtr> live;
    live.reserve(size_t(messages.size()));
    for (const auto& m : messages)
        if (m)
            live.push_back(m);
    const qsizetype capacity = capacityFor(qsizetype(live.size()));
    rebuild(capacity, std::move(live));
    Q_EMIT m_notifier->reset();
}
