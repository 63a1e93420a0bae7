#pragma once
// What the user saw, kept across restarts: one SQLite file per account and server.
//
// Every call returns at once. The SQLite work runs on one worker thread that LocalCache owns:
// the writes posted during one turn of the caller's event loop go to it together and land in one
// transaction (with whatever else is waiting by then), in the order they were posted. A load or
// a flush sees every write posted before it. Results come back on the caller's thread.
//
// A file that cannot be used (not a database, damaged, written by a newer build, or it cannot be
// opened or written when the cache starts) is renamed "<file>.broken-<UTC time>" and an empty one
// takes its place; reset() is emitted and the next load() says wasReset. A write that fails later
// (disk full, another process holding the file) ends the writing for the rest of the run: later
// calls do nothing and load() gives an empty state. Each of these logs one warning (halcyra.cache),
// never a message's text. A row whose JSON no longer decodes is left out of the load.
//
// Messages are keyed per room by the room's text key (RoomKey::toString()) and message id. Lists
// (friends, groups, requests, read marks, muted rooms) are replaced whole by their set* call.

#include "records.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

// A local message not confirmed by the server yet, in the order it was typed. Its `time` is when
// it was typed, `clientId`/`id` as they were, `failure` the server's refusal if any; isMine and
// unsent are the store's to set again.
struct CachedOutboxItem {
    QString roomKey;
    ChatMessagePtr message;
};

// Everything load() reads back; records are fresh objects.
struct CachedState {
    // Room key -> its messages, oldest first (by time, then by when they were first stored).
    QHash<QString, QList<ChatMessagePtr>> rooms;
    QList<UserPtr> friends;
    QList<ChatGroupPtr> groups;
    QList<FriendRequestPtr> friendRequests;
    QList<GroupRequestPtr> groupRequests;
    ReadMarks readMarks;
    QSet<QString> muted;
    QHash<QString, QString> drafts;  // room key -> the unsent text
    std::optional<Room> openRoom;
    QByteArray geometry;
    QList<CachedOutboxItem> outbox;  // in typed order
    QHash<QString, QString> values;
    // The file could not be used and was replaced (or the cache works without one this run):
    // this state is empty.
    bool wasReset = false;

    // The newest stored message of a room (the one to resume from), or null.
    ChatMessagePtr newest(const QString& roomKey) const
    {
        const auto it = rooms.constFind(roomKey);
        return it == rooms.constEnd() || it->isEmpty() ? nullptr : it->last();
    }
};

class LocalCache : public QObject {
    Q_OBJECT

public:
    // The file need not exist; missing folders are made (owner only), the file is owner-only.
    explicit LocalCache(QString path, QObject* parent = nullptr);
    // Hands the writes posted so far to the worker and waits for them up to `waitMs`; a worker
    // stuck longer (a hung disk) is left behind rather than holding the caller.
    ~LocalCache() override;
    LocalCache(const LocalCache&) = delete;
    LocalCache& operator=(const LocalCache&) = delete;

    // The file of the account `userId` on the server at `baseUrl`: a hash of both under the
    // application's data folder. No I/O.
    static QString pathFor(const QString& baseUrl, const QString& userId);

    QString path() const { return m_path; }

    // The stored state, decoded on the worker, given to `done` on this thread.
    void load(std::function<void(CachedState)> done);

    // Inserts or replaces by message id within the room. The records are read on the worker later:
    // the fields a message's row holds must not change once it is handed over.
    void putMessages(const QString& roomKey, const QList<ChatMessagePtr>& messages);
    // In any room.
    void removeMessages(const QStringList& ids);
    void clearRoom(const QString& roomKey);
    // The room's messages become exactly these.
    void replaceRoom(const QString& roomKey, const QList<ChatMessagePtr>& messages);
    // Keeps the room's `keepNewest` newest messages.
    void trimRoom(const QString& roomKey, int keepNewest);

    void setFriends(const QList<UserPtr>& friends);
    void setGroups(const QList<ChatGroupPtr>& groups);
    void setFriendRequests(const QList<FriendRequestPtr>& requests);
    void setGroupRequests(const QList<GroupRequestPtr>& requests);
    void setReadMarks(const ReadMarks& marks);
    void setMuted(const QSet<QString>& roomKeys);
    // An empty text removes the draft.
    void setDraft(const QString& roomKey, const QString& text);
    void setOpenRoom(const std::optional<Room>& room);
    void setGeometry(const QByteArray& geometry);
    // Inserts or updates by the message's id; an update keeps its place in the typed order.
    void putOutbox(const QString& roomKey, const ChatMessagePtr& message);
    void removeOutbox(const QString& localId);
    // A null value removes the key.
    void setValue(const QString& key, const QString& value);

    // `done` runs on this thread once every write posted before has been stored (or given up).
    void flush(std::function<void()> done);
    // Deletes the file with its journal files and any set-aside copies; the cache does nothing
    // afterwards. `done` (optional) runs on this thread when the files are gone.
    void remove(std::function<void()> done = {});

    // How long the destructor waits for the worker.
    static constexpr int waitMs = 3000;

Q_SIGNALS:
    // The file was replaced by an empty one (or given up at start): what was posted before is gone.
    void reset();

private:
    struct Shared;
    class Store;
    using Step = std::function<void(Store&)>;

    void _post(Step step);
    void _postNow(Step step);
    void _handOver();

    QString m_path;
    std::shared_ptr<Shared> m_shared;
    QThread* m_thread = nullptr;
    std::vector<Step> m_pending;  // this turn's writes, not yet with the worker
    bool m_handOverQueued = false;
    quint64 m_nextTicket = 0;
    QHash<quint64, std::function<void(CachedState)>> m_loads;
    QHash<quint64, std::function<void()>> m_flushes;
};
