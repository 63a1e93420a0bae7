#include "conversation.h"

#include <QSet>
#include <algorithm>
#include <bit>

namespace {
constexpr qsizetype kMinCapacity = 16;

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

// ---- live flags: one bit per ring position, and a Fenwick tree of the counts per 64 positions ----
// Both stay small (about 24 KB at 100 000 messages), so ranks and selects mostly hit the cache.

int Conversation::prefix(qsizetype pos) const
{
    const qsizetype block = pos >> 6;
    int sum = 0;
    for (qsizetype i = block; i > 0; i -= i & -i)
        sum += m_blockTree[size_t(i - 1)];
    const int bit = int(pos & 63);
    if (bit)
        sum += std::popcount(m_bits[size_t(block)] & ((quint64(1) << bit) - 1));
    return sum;
}

void Conversation::treeAdd(qsizetype pos, int delta)
{
    const qsizetype block = pos >> 6;
    const quint64 mask = quint64(1) << (pos & 63);
    if (delta > 0)
        m_bits[size_t(block)] |= mask;
    else
        m_bits[size_t(block)] &= ~mask;
    const auto n = qsizetype(m_blockTree.size());
    for (qsizetype i = block + 1; i <= n; i += i & -i)
        m_blockTree[size_t(i - 1)] += delta;
}

qsizetype Conversation::findKth(int k) const
{
    // The block: the smallest b with (live in blocks [0, b]) > k.
    const auto n = qsizetype(m_blockTree.size());
    qsizetype block = 0;
    int rest = k;
    for (qsizetype step = qsizetype(std::bit_floor(quint64(n))); step > 0; step >>= 1) {
        const qsizetype next = block + step;
        if (next <= n && m_blockTree[size_t(next - 1)] <= rest) {
            block = next;
            rest -= m_blockTree[size_t(next - 1)];
        }
    }
    // The rest-th set bit of that block.
    quint64 word = m_bits[size_t(block)];
    for (; rest > 0; --rest)
        word &= word - 1;
    return (block << 6) + std::countr_zero(word);
}

int Conversation::rankOf(qint64 seq) const
{
    if (m_tail - m_head == m_live)  // no gaps: rows and sequences line up
        return int(seq - m_head);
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
    const int before = prefix(h);  // live slots that wrapped to the start of the ring
    const int fromHead = m_live - before;  // live slots from the head to the end of the ring
    qsizetype pos;
    qint64 seq;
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
    m_ring.assign(size_t(capacity), nullptr);
    const size_t blocks = size_t(std::max<qsizetype>(1, capacity >> 6));
    m_bits.assign(blocks, 0);
    m_blockTree.assign(blocks, 0);
    m_head = 0;
    m_tail = 0;
    m_live = 0;
    m_locals.clear();
    indexReset(qsizetype(live.size()));
    for (auto& message : live) {
        const size_t h = hashOf(message->id);
        storeAtTail(std::move(message), h);
    }
}

void Conversation::storeAtTail(ChatMessagePtr message, size_t hash)
{
    const qint64 seq = m_tail++;
    const qsizetype slot = slotOf(seq);
    if (message->isLocal())
        m_locals.push_back(seq);
    indexInsert(hash, seq);
    m_ring[size_t(slot)] = std::move(message);
    treeAdd(slot, 1);
    ++m_live;
}

// ---- id index ----

void Conversation::addObserver(ConversationObserver* observer)
{
    if (observer && !m_observers.contains(observer))
        m_observers.append(observer);
}

void Conversation::removeObserver(ConversationObserver* observer)
{
    m_observers.removeAll(observer);
}

// Observers are copied first: one may add or remove observers while it is told.
void Conversation::notifyAboutToInsert(int first, int last)
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->aboutToInsert(first, last);
    Q_EMIT m_notifier->aboutToInsert(first, last);
}

void Conversation::notifyInserted()
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->inserted();
    Q_EMIT m_notifier->inserted();
}

void Conversation::notifyAboutToRemove(int first, int last)
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->aboutToRemove(first, last);
    Q_EMIT m_notifier->aboutToRemove(first, last);
}

void Conversation::notifyRemoved()
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->removed();
    Q_EMIT m_notifier->removed();
}

void Conversation::notifyAboutToReset()
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->aboutToReset();
    Q_EMIT m_notifier->aboutToReset();
}

void Conversation::notifyReset()
{
    for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
        o->reset();
    Q_EMIT m_notifier->reset();
}

size_t Conversation::hashOf(const QString& id)
{
    const size_t h = qHash(id);
    return h ? h : 1;  // 0 marks an empty entry
}

bool Conversation::idMatches(const IdEntry& e, size_t hash, const QString& id) const
{
    return e.hash == hash && m_ring[size_t(slotOf(e.seq))]->id == id;
}

void Conversation::indexReset(qsizetype expected)
{
    m_index.assign(size_t(std::max<qsizetype>(16, qsizetype(std::bit_ceil(quint64(expected) * 2 + 1)))), IdEntry{});
    m_indexed = 0;
}

void Conversation::indexInsert(size_t hash, qint64 seq)
{
    if ((m_indexed + 1) * 2 > qsizetype(m_index.size())) {
        std::vector<IdEntry> old = std::move(m_index);
        m_index.assign(old.size() * 2, IdEntry{});
        m_indexed = 0;
        for (const IdEntry& e : old)
            if (e.hash)
                indexInsert(e.hash, e.seq);
    }
    const size_t mask = m_index.size() - 1;
    size_t i = hash & mask;
    while (m_index[i].hash)
        i = (i + 1) & mask;
    m_index[i] = IdEntry{hash, seq};
    ++m_indexed;
}

void Conversation::indexErase(size_t hash, qint64 seq)
{
    const size_t mask = m_index.size() - 1;
    size_t i = hash & mask;
    while (m_index[i].hash && !(m_index[i].hash == hash && m_index[i].seq == seq))
        i = (i + 1) & mask;
    if (!m_index[i].hash)
        return;
    // Backward shift: pull later entries of the cluster into the hole when their home allows it.
    size_t hole = i;
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (!m_index[j].hash)
            break;
        const size_t home = m_index[j].hash & mask;
        // The entry may move to the hole unless its home lies cyclically in (hole, j].
        const bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!homeBetween) {
            m_index[hole] = m_index[j];
            hole = j;
        }
    }
    m_index[hole] = IdEntry{};
    --m_indexed;
}

QVarLengthArray<qint64, 4> Conversation::indexFind(const QString& id) const
{
    QVarLengthArray<qint64, 4> seqs;
    const size_t hash = hashOf(id);
    const size_t mask = m_index.size() - 1;
    for (size_t i = hash & mask; m_index[i].hash; i = (i + 1) & mask)
        if (idMatches(m_index[i], hash, id))
            seqs.append(m_index[i].seq);
    std::sort(seqs.begin(), seqs.end());
    return seqs;
}

bool Conversation::containsId(const QString& id) const
{
    return containsId(id, hashOf(id));
}

bool Conversation::containsId(const QString& id, size_t hash) const
{
    const size_t mask = m_index.size() - 1;
    for (size_t i = hash & mask; m_index[i].hash; i = (i + 1) & mask)
        if (idMatches(m_index[i], hash, id))
            return true;
    return false;
}

void Conversation::trimEnds()
{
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
    const int row = rankOf(seq);
    notifyAboutToRemove(row, row);
    const qsizetype slot = slotOf(seq);
    m_ring[size_t(slot)].reset();
    treeAdd(slot, -1);
    --m_live;
    trimEnds();
    notifyRemoved();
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
    const auto seqs = indexFind(id);
    return seqs.isEmpty() ? -1 : rankOf(seqs.front());
}

QList<ChatMessagePtr> Conversation::withId(const QString& id) const
{
    QList<ChatMessagePtr> out;
    for (const qint64 seq : indexFind(id))
        out.append(m_ring[size_t(slotOf(seq))]);
    return out;
}

QList<ChatMessagePtr> Conversation::locals() const
{
    QList<ChatMessagePtr> out;
    out.reserve(qsizetype(m_locals.size()));
    for (const qint64 seq : m_locals)
        out.append(m_ring[size_t(slotOf(seq))]);
    return out;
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

void Conversation::growIfFull()
{
    if (m_tail - m_head < qint64(m_ring.size()))
        return;
    // The window fills the ring: compact, and grow when more than half of it is live.
    std::vector<ChatMessagePtr> live;
    live.reserve(size_t(m_live) + 1);
    for (qint64 s = m_head; s < m_tail; ++s)
        if (auto& m = m_ring[size_t(slotOf(s))])
            live.push_back(std::move(m));
    const auto cap = qsizetype(m_ring.size());
    const qsizetype capacity = qsizetype(live.size()) + 1 > cap / 2 ? cap * 2 : cap;
    rebuild(capacity, std::move(live));
}

void Conversation::append(ChatMessagePtr message)
{
    if (!message)
        return;
    const size_t hash = hashOf(message->id);
    appendHashed(std::move(message), hash);
}

void Conversation::appendHashed(ChatMessagePtr message, size_t hash)
{
    growIfFull();
    const int row = m_live;
    notifyAboutToInsert(row, row);
    storeAtTail(std::move(message), hash);
    notifyInserted();
}

bool Conversation::appendUnique(ChatMessagePtr message)
{
    if (!message)
        return false;
    const size_t hash = hashOf(message->id);
    if (containsId(message->id, hash))
        return false;
    appendHashed(std::move(message), hash);
    return true;
}

int Conversation::prepend(const QList<ChatMessagePtr>& older)
{
    // The new rows, with their hashes; ids repeated within the page count once.
    std::vector<std::pair<ChatMessagePtr, size_t>> fresh;
    fresh.reserve(size_t(older.size()));
    QSet<QString> seen;
    for (const ChatMessagePtr& m : older) {
        if (!m)
            continue;
        const size_t hash = hashOf(m->id);
        if (containsId(m->id, hash) || seen.contains(m->id))
            continue;
        seen.insert(m->id);
        fresh.emplace_back(m, hash);
    }
    const int k = int(fresh.size());
    if (k == 0)
        return 0;
    if ((m_tail - m_head) + k > qint64(m_ring.size())) {
        // No room in front: compact into a ring with room for both.
        std::vector<ChatMessagePtr> live;
        live.reserve(size_t(m_live));
        for (qint64 s = m_head; s < m_tail; ++s)
            if (auto& m = m_ring[size_t(slotOf(s))])
                live.push_back(std::move(m));
        const qsizetype capacity = capacityFor(qsizetype(live.size()) + k);  // before `live` is moved
        rebuild(capacity, std::move(live));
    }
    notifyAboutToInsert(0, k - 1);
    // Sequences below the head: the slots wrap around to the end of the ring, which is free.
    std::vector<qint64> locals;
    for (int i = k - 1; i >= 0; --i) {
        const qint64 seq = --m_head;
        const qsizetype slot = slotOf(seq);
        auto& [message, hash] = fresh[size_t(i)];
        if (message->isLocal())
            locals.push_back(seq);
        indexInsert(hash, seq);
        m_ring[size_t(slot)] = std::move(message);
        treeAdd(slot, 1);
        ++m_live;
    }
    if (!locals.empty()) {
        std::reverse(locals.begin(), locals.end());
        m_locals.insert(m_locals.begin(), locals.begin(), locals.end());
    }
    notifyInserted();
    return k;
}

int Conversation::removeId(const QString& id)
{
    const auto seqs = indexFind(id);
    if (seqs.isEmpty())
        return 0;
    const size_t hash = hashOf(id);
    // Newest first, so each reported row is the row at that moment and the rows above stay put.
    for (auto s = seqs.rbegin(); s != seqs.rend(); ++s) {
        indexErase(hash, *s);
        if (id.startsWith(QLatin1String("temp_")))
            m_locals.erase(std::remove(m_locals.begin(), m_locals.end(), *s), m_locals.end());
        removeSeq(*s);
    }
    maybeCompact();
    return int(seqs.size());
}

int Conversation::removeLocal()
{
    const std::vector<qint64> locals = std::move(m_locals);
    m_locals.clear();
    for (auto s = locals.rbegin(); s != locals.rend(); ++s) {
        indexErase(hashOf(m_ring[size_t(slotOf(*s))]->id), *s);
        removeSeq(*s);
    }
    maybeCompact();
    return int(locals.size());
}

int Conversation::trimTo(int maxSize)
{
    const int k = m_live - std::max(0, maxSize);
    if (k <= 0)
        return 0;
    notifyAboutToRemove(0, k - 1);
    int dropped = 0;
    while (dropped < k) {
        const qsizetype slot = slotOf(m_head);
        if (auto& m = m_ring[size_t(slot)]) {
            indexErase(hashOf(m->id), m_head);
            if (m->isLocal())
                m_locals.erase(std::remove(m_locals.begin(), m_locals.end(), m_head), m_locals.end());
            m.reset();
            treeAdd(slot, -1);
            --m_live;
            ++dropped;
        }
        ++m_head;
    }
    trimEnds();
    notifyRemoved();
    return k;
}

void Conversation::clear()
{
    if (m_live == 0)
        return;
    notifyAboutToRemove(0, m_live - 1);
    rebuild(kMinCapacity, {});
    notifyRemoved();
}

void Conversation::replace(const QList<ChatMessagePtr>& messages)
{
    notifyAboutToReset();
    std::vector<ChatMessagePtr> live;
    live.reserve(size_t(messages.size()));
    for (const auto& m : messages)
        if (m)
            live.push_back(m);
    const qsizetype capacity = capacityFor(qsizetype(live.size()));
    rebuild(capacity, std::move(live));
    notifyReset();
}

void Conversation::notifyChanged(const QString& id) const
{
    for (const qint64 seq : indexFind(id)) {
        const int row = rankOf(seq);
        for (ConversationObserver* o : QVarLengthArray<ConversationObserver*, 2>(m_observers))
            o->rowsChanged(row, row);
        Q_EMIT m_notifier->rowsChanged(row, row);
    }
}
