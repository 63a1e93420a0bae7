#pragma once
// The messages of one conversation (the hall, one direct conversation or one group), oldest first.
//
// Storing an arriving message, dropping a duplicate, removing a recalled one and removing the local
// "temp_" copies cost about the same at 10 or 100 000 messages: messages sit in a ring of slots
// numbered by an ever-growing sequence, an index maps each id to the sequences that hold it (ids may
// repeat in a hello snapshot), removed messages leave an empty slot, and live flags with a Fenwick
// tree of their counts per block turn a sequence into a row and back in O(log n). The ring is compacted (and grown)
// only when it is full, so that work is amortised. Dropping the oldest messages (the hall limit) just advances the
// start of the window; nothing is copied.
//
// Every change is reported through notifier() (see observable_list.h) with exact row numbers.

#include "records.h"
#include "observable_list.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVarLengthArray>
#include <memory>
#include <vector>

// Told about every change of a conversation where it happens, without a signal dispatch: a model
// on the hall sees an insert and a removal for every arriving message, so this is the hot path.
// The notifier's signals carry the same changes, in the same protocol, for everyone else.
class ConversationObserver {
public:
    virtual void aboutToInsert(int first, int last) = 0;
    virtual void inserted() = 0;
    virtual void aboutToRemove(int first, int last) = 0;
    virtual void removed() = 0;
    virtual void aboutToReset() = 0;
    virtual void reset() = 0;
    // Rows changed in place (a local copy handed to the link, for example).
    virtual void rowsChanged(int first, int last) = 0;

protected:
    ~ConversationObserver() = default;
};

class Conversation {
public:
    Conversation();
    explicit Conversation(const QList<ChatMessagePtr>& messages);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    ListNotifier* notifier() const { return m_notifier.get(); }
    // Observers are told before the notifier's signals; each must be removed before it goes.
    void addObserver(ConversationObserver* observer);
    void removeObserver(ConversationObserver* observer);

    int size() const { return m_live; }
    bool isEmpty() const { return m_live == 0; }
    // The message in row `row` (0 = oldest). Precondition: 0 <= row < size().
    const ChatMessagePtr& at(int row) const;
    // The newest message, or null when empty.
    ChatMessagePtr last() const;
    bool containsId(const QString& id) const;
    // Row of the first message with this id, or -1.
    int rowOfId(const QString& id) const;
    // Every stored message with this id, oldest first.
    QList<ChatMessagePtr> withId(const QString& id) const;
    int localCount() const { return int(m_locals.size()); }
    // The local ("temp_") messages, in their order in the list.
    QList<ChatMessagePtr> locals() const;
    QList<ChatMessagePtr> toList() const;

    // Appends at the end, even when the id is already stored.
    void append(ChatMessagePtr message);
    // Appends unless a message with the same id is stored; returns whether it was appended.
    bool appendUnique(ChatMessagePtr message);
    // Puts older messages (oldest first) above row 0 with one insert of rows 0..k-1, leaving out
    // those whose id is stored already or came earlier in `older`. Returns k. Costs O(k) while the
    // ring has room in front of the window, as it usually has.
    int prepend(const QList<ChatMessagePtr>& older);
    // Removes every message with this id; returns how many went.
    int removeId(const QString& id);
    // Removes every local ("temp_") message; returns how many went.
    int removeLocal();
    // Drops the oldest messages until at most `maxSize` remain (one removal of rows 0..k-1).
    int trimTo(int maxSize);
    // Empties the conversation with one removal of every row.
    void clear();
    // Replaces the whole content: one reset.
    void replace(const QList<ChatMessagePtr>& messages);
    // Tells the models that the message with this id changed in place (nothing when not stored).
    void notifyChanged(const QString& id) const;

private:
    // Open-addressing index from an id's hash to the sequences that hold it. Entries keep the full
    // hash, so a probe reads the message's id only when the hashes match: looking up an id that is
    // not stored touches one cache line at any size. Linear probing, deletion by backward shift.
    struct IdEntry {
        size_t hash = 0;  // 0: empty
        qint64 seq = 0;
    };
    static size_t hashOf(const QString& id);
    bool idMatches(const IdEntry& e, size_t hash, const QString& id) const;
    void indexInsert(size_t hash, qint64 seq);
    void indexErase(size_t hash, qint64 seq);
    QVarLengthArray<qint64, 4> indexFind(const QString& id) const;  // ascending
    void indexReset(qsizetype expected);

    qsizetype slotOf(qint64 seq) const { return qsizetype(seq & qint64(m_ring.size() - 1)); }
    int rankOf(qint64 seq) const;  // row of a live sequence
    qint64 seqAt(int row) const;
    int prefix(qsizetype pos) const;  // live slots in ring positions [0, pos)
    void treeAdd(qsizetype pos, int delta);
    qsizetype findKth(int k) const;  // ring position of the k-th (0-based) live slot
    void rebuild(qsizetype capacity, std::vector<ChatMessagePtr> live);
    void removeSeq(qint64 seq);  // one row, with its signals; index entries handled by the caller
    void trimEnds();
    void maybeCompact();
    void storeAtTail(ChatMessagePtr message, size_t hash);
    void growIfFull();
    bool containsId(const QString& id, size_t hash) const;
    void appendHashed(ChatMessagePtr message, size_t hash);  // `hash` is hashOf(message->id)
    // Each tells the observers, then emits the notifier's signal of the same name.
    void notifyAboutToInsert(int first, int last);
    void notifyInserted();
    void notifyAboutToRemove(int first, int last);
    void notifyRemoved();
    void notifyAboutToReset();
    void notifyReset();

    std::vector<ChatMessagePtr> m_ring;  // power-of-two size
    std::vector<quint64> m_bits;  // live flag per ring position
    std::vector<int> m_blockTree;  // Fenwick tree of live counts per 64 positions
    qint64 m_head = 0;  // sequence of the first slot of the window
    qint64 m_tail = 0;  // one past the last slot of the window
    int m_live = 0;
    std::vector<IdEntry> m_index;  // power-of-two size, at most half full
    qsizetype m_indexed = 0;
    std::vector<qint64> m_locals;  // sequences of "temp_" messages, ascending
    std::unique_ptr<ListNotifier> m_notifier;
    QVarLengthArray<ConversationObserver*, 2> m_observers;
};

using ConversationPtr = std::shared_ptr<Conversation>;
