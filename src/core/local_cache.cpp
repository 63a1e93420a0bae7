/*
 * Keeps chat state in an SQLite file that one worker thread owns, so disk work stays off the
 * caller's thread. A setter collects a step in m_pending; the steps of one event loop turn reach
 * the worker's queue together and run there in one transaction. Loads and flushes take the pending
 * writes along and run after them, and their results come back as queued calls on the owner's
 * thread. A file that cannot be used is set aside for an empty one, or the cache goes off and
 * drops further writes.
 */
#include "local_cache.h"

#include "json_read.h"
#include "logging.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QThread>
#include <QWaitCondition>
#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace json = boost::json;

namespace localcache {

// The layout this build reads and writes (PRAGMA user_version). A newer file is set aside.
constexpr int kSchemaVersion = 1;

// messages: a row per room key and message id, the ChatMessage's JSON; seq (the order first stored)
//   breaks ties in time.
// records: the lists (kind "friend", "group", "friendRequest", "groupRequest") in order (pos), as JSON.
// read_marks, muted, drafts: by room key. outbox: in typed order (seq), the refusal apart from the JSON.
// items: "openRoom" (JSON type/id/title) and "geometry" (bytes). kv: setValue's pairs.
constexpr const char* kSchema = R"sql(
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  id TEXT NOT NULL,
  time INTEGER NOT NULL,
  json TEXT NOT NULL,
  UNIQUE(room, id));
CREATE INDEX messages_by_time ON messages(room, time, seq);
CREATE INDEX messages_by_id ON messages(id);
CREATE TABLE records(kind TEXT NOT NULL, pos INTEGER NOT NULL, json TEXT NOT NULL,
  PRIMARY KEY(kind, pos)) WITHOUT ROWID;
CREATE TABLE read_marks(room TEXT PRIMARY KEY, message_id TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE muted(room TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE drafts(room TEXT PRIMARY KEY, text TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE outbox(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  room TEXT NOT NULL,
  failure TEXT,
  json TEXT NOT NULL);
CREATE TABLE items(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// The kinds of the records table.
constexpr std::string_view kFriend = "friend";
constexpr std::string_view kGroup = "group";
constexpr std::string_view kFriendRequest = "friendRequest";
constexpr std::string_view kGroupRequest = "groupRequest";
// The keys of the items table.
constexpr std::string_view kOpenRoom = "openRoom";
constexpr std::string_view kGeometry = "geometry";

// The file holds messages and drafts, so neither group nor others get a bit.
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;
// On a folder the execute bit is what lets the owner enter it.
constexpr QFile::Permissions kOwnerDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Another process keeps the file: its content is fine, so it is never set aside for this.
bool isBusy(int rc)
{
    // The connection is opened with extended result codes, which keep the primary code in the low
    // byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff = 5, SQLITE_BUSY.
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The content itself is unusable. At run time these are the codes that make giveUp replace the
// file; after other failures it leaves the file where it is and goes off.
bool isDamaged(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Makes the missing folders of `dir`, each for the owner only.
bool makeOwnerFolders(const QString& dir)
{
    QStringList missing;
    QString at = QDir::cleanPath(dir);
    // Climbs to the nearest existing ancestor, collecting what is missing with the outermost
    // first: for /a/b/c where just /a exists, the list becomes /a/b, /a/b/c. The root is its own
    // parent, which ends the climb there.
    while (!at.isEmpty() && !QFileInfo(at).exists()) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    // The climb can end at a plain file, under which no folder can be made.
    if (!at.isEmpty() && QFileInfo(at).exists() && !QFileInfo(at).isDir())
        return false;
    const QDir root;
    // One mkdir per level, so that each new folder gets the owner-only mode; folders that already
    // existed keep theirs.
    for (const QString& folder : std::as_const(missing)) {
        if (!root.mkdir(folder, kOwnerDir))
            return false;
    }
    return true;
}

std::string serialized(const json::object& o)
{
    return json::serialize(o);
}

}  // namespace localcache

// What both threads touch. Each side holds it by shared_ptr, so it outlives the cache for a worker
// that the destructor had to leave behind. `mutex` guards queue, stop and owner; `off` is atomic
// because the caller's thread reads it without the lock.
struct LocalCache::Shared {
    struct Task {
        bool write = true;  // a write joins the batch's transaction; a load, flush or removal does not
        Step step;
    };
    QMutex mutex;
    QWaitCondition wake;
    std::vector<Task> queue;
    bool stop = false;
    LocalCache* owner = nullptr;  // null once the cache is gone: results are dropped then
    std::atomic<bool> off{false};  // writes are dropped before they are even copied

    // Runs `f` on the owner's thread, if the owner is still there.
    void deliver(std::function<void(LocalCache&)> f)
    {
        // The lock is held across the post, so the destructor cannot clear `owner` and let the
        // object die between the test and the call. A call already queued for a QObject that is
        // then destroyed is discarded by Qt. Since the mutex is not recursive, deliver must not be
        // called with it held.
        const QMutexLocker lock(&mutex);
        if (LocalCache* o = owner)
            QMetaObject::invokeMethod(
                o, [o, f = std::move(f)] { f(*o); }, Qt::QueuedConnection);
    }
};

// The worker's side: the connection and every statement. Lives and dies on the worker thread.
class LocalCache::Store {
public:
    Store(QString path, Shared& shared) : m_path(std::move(path)), m_shared(shared) { }
    ~Store() { close(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void start();
    void begin();
    void commit();

    void putMessages(const QString& room, const std::vector<ChatMessage>& messages);
    void removeMessages(const QStringList& ids);
    void clearRoom(const QString& room);
    void trimRoom(const QString& room, int keepNewest);
    void setRecords(std::string_view kind, const std::vector<std::string>& jsons);
    void setReadMarks(const ReadMarks& marks);
    void setMuted(const QSet<QString>& rooms);
    void setDraft(const QString& room, const QString& text);
    void setItem(std::string_view key, const QByteArray& value);
    void putOutbox(const QString& room, const ChatMessage& message);
    void removeOutbox(const QString& localId);
    void setValue(const QString& key, const QString& value);

    CachedState load();
    void remove();

    Shared& shared() { return m_shared; }

private:
    // Open: statements run. Off: nothing is stored for the rest of the run, and a load reports a
    // reset. Removed: the file was deleted on request, so an empty load is not reported as a
    // reset.
    enum class Mode { Open, Off, Removed };

    // One statement, prepared once and reset after each use.
    class Query {
    public:
        // The statement is null without a connection, after an earlier failure or when preparing
        // fails. Binds, run() and next() then do nothing, so a chain of calls needs no checks
        // between its links.
        Query(Store& store, const char* sql) : m_store(store), m_stmt(store.prepared(sql)) { }
        ~Query()
        {
            if (m_stmt) {
                // An unfinished SELECT would hold its read snapshot open past the COMMIT, and a
                // binding left behind would carry over into the statement's next use.
                sqlite3_reset(m_stmt);
                sqlite3_clear_bindings(m_stmt);
            }
        }
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        Query& text(const QString& s)
        {
            // This buffer dies on return, which is why the bind below asks SQLite for its own copy
            // (SQLITE_TRANSIENT). Each bind advances m_n, so values must be given in the order of
            // the placeholders.
            const QByteArray utf8 = s.toUtf8();
            return text(std::string_view(utf8.constData(), size_t(utf8.size())));
        }
        Query& text(std::string_view s)
        {
            if (m_stmt)
                sqlite3_bind_text(m_stmt, ++m_n, s.data(), int(s.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Query& optText(const std::optional<QString>& s)
        {
            // An absent text is stored as NULL, distinct from an empty one; load tells them apart
            // with isNull.
            if (s)
                return text(*s);
            if (m_stmt)
                sqlite3_bind_null(m_stmt, ++m_n);
            return *this;
        }
        Query& int64(qint64 v)
        {
            if (m_stmt)
                sqlite3_bind_int64(m_stmt, ++m_n, v);
            return *this;
        }
        Query& blob(const QByteArray& b)
        {
            if (m_stmt)
                sqlite3_bind_blob(m_stmt, ++m_n, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            return *this;
        }
        // Runs a statement without rows.
        void run()
        {
            if (!m_stmt)
                return;
            const int rc = sqlite3_step(m_stmt);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW)
                m_store.failed(rc);
        }
        // The next row; false at the end or on a failure.
        bool next()
        {
            if (!m_stmt)
                return false;
            const int rc = sqlite3_step(m_stmt);
            if (rc == SQLITE_ROW)
                return true;
            if (rc != SQLITE_DONE)
                m_store.failed(rc);
            return false;
        }
        // The view points into SQLite's row buffer and is valid until the next step or reset of
        // this statement: copy what must live longer. An empty value may come back as a null
        // pointer, replaced here by "".
        std::string_view bytes(int column) const
        {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
            return {data ? data : "", size_t(sqlite3_column_bytes(m_stmt, column))};
        }
        QString string(int column) const
        {
            const std::string_view b = bytes(column);
            return QString::fromUtf8(b.data(), qsizetype(b.size()));
        }
        bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

    private:
        Store& m_store;
        sqlite3_stmt* m_stmt;
        int m_n = 0;
    };

    // False from the first failure of a batch on, so the remaining steps fall through without
    // touching the file and commit() rolls the whole batch back.
    bool writing() const { return m_mode == Mode::Open && !m_error; }
    sqlite3_stmt* prepared(const char* sql);
    // Just records the code; the reaction waits for commit() or the end of load(). Closing the
    // connection here would finalize statements that a live Query still resets in its destructor.
    // The first code is kept because later ones tend to be consequences of it.
    void failed(int rc)
    {
        if (!m_error)
            m_error = rc;
    }
    int exec(const char* sql);
    // Opens the file and brings its layout up to date: SQLITE_OK, or why it cannot be used
    // (`why` says more for a layout this build does not know).
    int tryOpen(QString& why);
    void setAside();
    void close();
    // A failure met while writing or reading at run time.
    void giveUp(int rc, const char* doing);
    // Sets both sides: m_mode stops the worker's statements, and the shared flag lets the caller's
    // thread drop writes before queueing them.
    void goOff() { m_mode = Mode::Off, m_shared.off = true; }
    void announceReset();

    // Confines damage to one row: text that fails with DecodeError is counted and yields an empty
    // result (a null pointer or nullopt), which the caller leaves out.
    template <typename Decode> auto decoded(std::string_view text, Decode decode) -> decltype(decode({}))
    {
        try {
            return decode(jsonread::parseObject(text));
        } catch (const DecodeError&) {
            ++m_damaged;
            return {};
        }
    }

    QString m_path;
    Shared& m_shared;
    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // by the SQL literal's address
    Mode m_mode = Mode::Off;
    int m_error = SQLITE_OK;  // the first failure of the current batch or load
    bool m_resetUnread = false;  // a reset the next load reports
    int m_damaged = 0;
};

// Looks the statement up by pointer, not by text, so `sql` must be a string literal or something
// else that stays put with the same content. Two live Query objects on one literal would share a
// statement and disturb each other. A recorded error also yields null, which keeps the rest of a
// failed batch from running.
sqlite3_stmt* LocalCache::Store::prepared(const char* sql)
{
    if (!m_db || m_error)
        return nullptr;
    const auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        failed(rc);
        return nullptr;
    }
    m_statements.emplace(sql, stmt);
    return stmt;
}

int LocalCache::Store::exec(const char* sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

// Statements are finalized first: with some still alive, sqlite3_close_v2 would merely mark the
// connection and keep the file open. Clearing the map also matters for a reopen, where the old
// pointers would belong to a dead connection. Calling it twice is harmless.
void LocalCache::Store::close()
{
    for (const auto& [sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    m_statements.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

int LocalCache::Store::tryOpen(QString& why)
{
    close();
    // An error left from the previous connection would make prepared() refuse every statement on
    // the new one.
    m_error = SQLITE_OK;
    if (!localcache::makeOwnerFolders(QFileInfo(m_path).path()))
        return SQLITE_CANTOPEN;
    // Created owner-only before SQLite writes anything; its journal files take the same mode.
    QFile file(m_path);
    // SQLite is opened below without SQLITE_OPEN_CREATE, so the file must exist by then. An empty
    // file counts as an empty database with user_version 0, which leads to the schema step.
    // NewOnly makes the open fail if the file has appeared in between.
    if (!file.exists()) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, localcache::kOwnerFile))
            return SQLITE_CANTOPEN;
        file.close();
    } else {
        QFile::setPermissions(m_path, localcache::kOwnerFile);
    }
    // SQLite's own locking is left out (NOMUTEX) because the connection stays on the worker
    // thread. On failure m_db may still hold a handle, which the next close() releases.
    int rc = sqlite3_open_v2(m_path.toUtf8().constData(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    // A lock held by another process is waited for up to one second before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(m_db, 1000);
    // The first read of the file: a file that is no database fails here.
    int version = 0;
    {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &stmt, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            version = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW)
            return rc;
    }
    // SQLITE_NOTADB is no busy code, so start() sets the newer file aside and leaves its content
    // intact under the other name.
    if (version > localcache::kSchemaVersion) {
        why = QStringLiteral("written by a newer version, layout %1").arg(version);
        return SQLITE_NOTADB;
    }
    {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt);
        const bool wal = rc == SQLITE_ROW
            && std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "wal";
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW)
            return rc;
        if (!wal)
            return SQLITE_CANTOPEN;
    }
    // Only the last write of a crash can be lost, never the file.
    if ((rc = exec("PRAGMA synchronous=NORMAL")) != SQLITE_OK)
        return rc;
    // Version 0 means a file without our tables. The schema sets user_version inside the same
    // transaction, so an interrupted creation leaves version 0 and no tables, and the next start
    // can begin again.
    if (version == 0) {
        if ((rc = exec("BEGIN IMMEDIATE")) != SQLITE_OK)
            return rc;
        if ((rc = exec(localcache::kSchema)) != SQLITE_OK || (rc = exec("COMMIT")) != SQLITE_OK) {
            exec("ROLLBACK");
            return rc;
        }
    }
    return SQLITE_OK;
}

// Frees m_path for a fresh file. The connection must be closed first, as the renames would
// otherwise act on open files. The stamp goes down to the millisecond to keep the names of
// successive incidents apart, and a file that cannot be renamed is deleted instead.
void LocalCache::Store::setAside()
{
    close();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    const QString aside = m_path + QStringLiteral(".broken-") + stamp;
    if (QFile::exists(m_path) && !QFile::rename(m_path, aside))
        QFile::remove(m_path);
    // A journal left beside the fresh file would be replayed into it.
    const QString wal = m_path + QStringLiteral("-wal");
    // The journal keeps the name SQLite expects next to the renamed database, so what it holds
    // stays readable with it. The -shm file is an index SQLite rebuilds from the journal and is
    // not worth keeping.
    if (QFile::exists(wal) && !QFile::rename(wal, aside + QStringLiteral("-wal")))
        QFile::remove(wal);
    QFile::remove(m_path + QStringLiteral("-shm"));
}

// A reset is told twice: by the signal, queued to the owner's thread, and by wasReset in the next
// load, for a caller that reads the state only then.
void LocalCache::Store::announceReset()
{
    m_resetUnread = true;
    m_shared.deliver([](LocalCache& cache) { Q_EMIT cache.reset(); });
}

// Settles the mode before the first step runs. A usable file ends in Open; a busy one in Off with
// the file untouched; for anything else a second attempt is made on an empty file, and the mode
// depends on that attempt.
void LocalCache::Store::start()
{
    QString why;
    int rc = tryOpen(why);
    if (rc == SQLITE_OK) {
        m_mode = Mode::Open;
        return;
    }
    // tryOpen words just the layout case itself; the other failures get SQLite's description of
    // the code.
    if (why.isEmpty())
        why = QString::fromUtf8(sqlite3_errstr(rc));
    if (localcache::isBusy(rc)) {
        close();
        goOff();
        qCWarning(lcCache, "local cache %s is held by another process (%s): working without it this run",
                  qUtf8Printable(m_path), qUtf8Printable(why));
        return;
    }
    setAside();
    QString again;
    rc = tryOpen(again);
    if (rc == SQLITE_OK) {
        m_mode = Mode::Open;
        qCWarning(lcCache, "local cache %s could not be used (%s): set aside, starting empty", qUtf8Printable(m_path),
                  qUtf8Printable(why));
    } else {
        close();
        goOff();
        qCWarning(lcCache, "local cache %s could not be used (%s) nor made again: working without it this run",
                  qUtf8Printable(m_path), qUtf8Printable(why));
    }
    announceReset();
}

// Ends the current connection, so no Query may be alive and the caller must have dealt with its
// transaction. Damage leads to an empty file and, if that opens, further writing; other codes,
// such as a full disk, leave the file as it is for the next run and switch the cache off.
void LocalCache::Store::giveUp(int rc, const char* doing)
{
    // Taken from the code itself, since the connection that could say more is closed below.
    const QString why = QString::fromUtf8(sqlite3_errstr(rc));
    if (localcache::isDamaged(rc)) {
        // The file went bad under us: what it still held is lost, so start again with an empty one.
        setAside();
        QString again;
        if (tryOpen(again) == SQLITE_OK) {
            m_mode = Mode::Open;
            qCWarning(lcCache, "%s local cache %s failed (%s): set aside, starting empty", doing,
                      qUtf8Printable(m_path), qUtf8Printable(why));
        } else {
            close();
            goOff();
            qCWarning(lcCache, "%s local cache %s failed (%s): working without it this run", doing,
                      qUtf8Printable(m_path), qUtf8Printable(why));
        }
        announceReset();
        return;
    }
    close();
    goOff();
    qCWarning(lcCache, "%s local cache %s failed (%s): working without it for the rest of this run", doing,
              qUtf8Printable(m_path), qUtf8Printable(why));
}

void LocalCache::Store::begin()
{
    if (m_mode != Mode::Open)
        return;
    m_error = SQLITE_OK;
    // IMMEDIATE takes the write lock at once, so a lock held by another process shows up here,
    // before any step has run, and not halfway through the batch.
    const int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        giveUp(rc, "writing");
}

void LocalCache::Store::commit()
{
    if (m_mode != Mode::Open)
        return;
    // A failure recorded by any step takes precedence over the COMMIT: the batch is stored whole
    // or not at all. The error is cleared before giveUp, which may go on with a new file.
    int rc = m_error;
    if (rc == SQLITE_OK)
        rc = exec("COMMIT");
    if (rc == SQLITE_OK)
        return;
    exec("ROLLBACK");
    m_error = SQLITE_OK;
    giveUp(rc, "writing");
}

// Updating on conflict keeps the row's seq, so a message stored again stays in its first place
// among those with the same time. INSERT OR REPLACE would give it a new seq and move it behind
// them.
void LocalCache::Store::putMessages(const QString& room, const std::vector<ChatMessage>& messages)
{
    for (const ChatMessage& m : messages) {
        if (!writing())
            return;
        Query(*this,
              "INSERT INTO messages(room, id, time, json) VALUES(?, ?, ?, ?) "
              "ON CONFLICT(room, id) DO UPDATE SET time = excluded.time, json = excluded.json")
            .text(room)
            .text(m.id)
            .int64(m.time)
            .text(localcache::serialized(m.toJson()))
            .run();
    }
}

// Matches by id alone, so the message goes from every room that has it; messages_by_id keeps this
// from scanning the table.
void LocalCache::Store::removeMessages(const QStringList& ids)
{
    for (const QString& id : ids) {
        if (!writing())
            return;
        Query(*this, "DELETE FROM messages WHERE id = ?").text(id).run();
    }
}

void LocalCache::Store::clearRoom(const QString& room)
{
    if (writing())
        Query(*this, "DELETE FROM messages WHERE room = ?").text(room).run();
}

// Keeps the rows that sort last in load's order. With times 10, 20, 20 stored as seq 1, 2, 3 and
// keepNewest 1, seq 3 stays and the other two go. SQLite reads a negative LIMIT as no limit, which
// would keep everything, so negative counts become 0, and 0 empties the room.
void LocalCache::Store::trimRoom(const QString& room, int keepNewest)
{
    if (!writing())
        return;
    Query(*this,
          "DELETE FROM messages WHERE room = ?1 AND seq NOT IN "
          "(SELECT seq FROM messages WHERE room = ?1 ORDER BY time DESC, seq DESC LIMIT ?2)")
        .text(room)
        .int64(std::max(keepNewest, 0))
        .run();
}

// Replaces the whole list of one kind: the old rows go, then positions count from 0 again, so
// three friends get 0, 1, 2. The batch's transaction is what keeps a failure between the two from
// losing the old list.
void LocalCache::Store::setRecords(std::string_view kind, const std::vector<std::string>& jsons)
{
    if (!writing())
        return;
    Query(*this, "DELETE FROM records WHERE kind = ?").text(kind).run();
    qint64 pos = 0;
    for (const std::string& j : jsons) {
        if (!writing())
            return;
        Query(*this, "INSERT INTO records(kind, pos, json) VALUES(?, ?, ?)").text(kind).int64(pos++).text(j).run();
    }
}

// The given marks replace the stored ones entirely; a room that is not among them loses its mark.
// An empty map leaves the table empty.
void LocalCache::Store::setReadMarks(const ReadMarks& marks)
{
    if (!writing())
        return;
    Query(*this, "DELETE FROM read_marks").run();
    for (auto it = marks.cbegin(); it != marks.cend() && writing(); ++it)
        Query(*this, "INSERT INTO read_marks(room, message_id) VALUES(?, ?)").text(it.key()).text(it.value()).run();
}

void LocalCache::Store::setMuted(const QSet<QString>& rooms)
{
    if (!writing())
        return;
    Query(*this, "DELETE FROM muted").run();
    for (const QString& room : rooms) {
        if (!writing())
            return;
        Query(*this, "INSERT INTO muted(room) VALUES(?)").text(room).run();
    }
}

void LocalCache::Store::setDraft(const QString& room, const QString& text)
{
    if (!writing())
        return;
    if (text.isEmpty())
        Query(*this, "DELETE FROM drafts WHERE room = ?").text(room).run();
    else
        Query(*this, "INSERT OR REPLACE INTO drafts(room, text) VALUES(?, ?)").text(room).text(text).run();
}

// Empty bytes stand for "no item", so load finds no row and leaves the field at its default.
void LocalCache::Store::setItem(std::string_view key, const QByteArray& value)
{
    if (!writing())
        return;
    if (value.isEmpty())
        Query(*this, "DELETE FROM items WHERE key = ?").text(key).run();
    else
        Query(*this, "INSERT OR REPLACE INTO items(key, value) VALUES(?, ?)").text(key).blob(value).run();
}

// An update keeps seq, and with it the place in typed order: if a has seq 1 and b has 2, storing a
// again with a refusal leaves it ahead of b. The refusal goes into its own column, where a message
// without one has NULL.
void LocalCache::Store::putOutbox(const QString& room, const ChatMessage& message)
{
    if (!writing())
        return;
    Query(*this,
          "INSERT INTO outbox(id, room, failure, json) VALUES(?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
          "room = excluded.room, failure = excluded.failure, json = excluded.json")
        .text(message.id)
        .text(room)
        .optText(message.failure)
        .text(localcache::serialized(message.toJson()))
        .run();
}

void LocalCache::Store::removeOutbox(const QString& localId)
{
    if (writing())
        Query(*this, "DELETE FROM outbox WHERE id = ?").text(localId).run();
}

void LocalCache::Store::setValue(const QString& key, const QString& value)
{
    if (!writing())
        return;
    // Null, not empty, asks for removal here, unlike in setDraft and setItem: an empty text is a
    // value of its own and is stored.
    if (value.isNull())
        Query(*this, "DELETE FROM kv WHERE key = ?").text(key).run();
    else
        Query(*this, "INSERT OR REPLACE INTO kv(key, value) VALUES(?, ?)").text(key).text(value).run();
}

// Reads every table inside one transaction. Damaged rows are skipped and counted, while an SQLite
// failure discards the whole result. Each Query sits in its own block so that it is reset before
// the COMMIT, and gone before giveUp closes the connection.
CachedState LocalCache::Store::load()
{
    CachedState state;
    if (m_mode != Mode::Open) {
        // Being off means earlier content could not be read, which the caller should know; after a
        // requested removal an empty state is what was asked for.
        state.wasReset = m_mode == Mode::Off;
        m_resetUnread = false;
        return state;
    }
    m_error = SQLITE_OK;
    m_damaged = 0;
    // Sender names and avatars repeat in every row: one QString each.
    RepeatedTexts texts(4096);
    const RepeatedTexts::Scope scope(texts);
    // One snapshot of the whole file, should another process write meanwhile.
    if (const int rc = exec("BEGIN"); rc != SQLITE_OK)
        failed(rc);
    {
        Query q(*this, "SELECT room, json FROM messages ORDER BY room, time, seq");
        std::string room;
        QString roomKey;
        while (q.next()) {
            // The ordering puts a room's rows next to each other, so its key is converted once and
            // then shared: rows in r1, r1, r2 make two conversions. `room` is a copy because the
            // view ends with the next step.
            if (q.bytes(0) != room) {
                room = q.bytes(0);
                roomKey = q.string(0);
            }
            if (ChatMessagePtr m = decoded(q.bytes(1), &ChatMessage::fromJson))
                state.rooms[roomKey].append(std::move(m));
        }
    }
    {
        Query q(*this, "SELECT kind, json FROM records ORDER BY kind, pos");
        while (q.next()) {
            const std::string_view kind = q.bytes(0);
            const std::string_view text = q.bytes(1);
            // Rows come ordered by pos within a kind, so appending restores each list's order. A
            // kind not named here is passed over.
            if (kind == localcache::kFriend) {
                if (UserPtr u = decoded(text, &User::fromJson))
                    state.friends.append(std::move(u));
            } else if (kind == localcache::kGroup) {
                if (ChatGroupPtr g = decoded(text, &ChatGroup::fromJson))
                    state.groups.append(std::move(g));
            } else if (kind == localcache::kFriendRequest) {
                if (FriendRequestPtr r = decoded(text, &FriendRequest::fromJson))
                    state.friendRequests.append(std::move(r));
            } else if (kind == localcache::kGroupRequest) {
                if (GroupRequestPtr r = decoded(text, &GroupRequest::fromJson))
                    state.groupRequests.append(std::move(r));
            }
        }
    }
    {
        Query q(*this, "SELECT room, message_id FROM read_marks");
        while (q.next())
            state.readMarks.insert(q.string(0), q.string(1));
    }
    {
        Query q(*this, "SELECT room FROM muted");
        while (q.next())
            state.muted.insert(q.string(0));
    }
    {
        Query q(*this, "SELECT room, text FROM drafts");
        while (q.next())
            state.drafts.insert(q.string(0), q.string(1));
    }
    {
        Query q(*this, "SELECT room, failure, json FROM outbox ORDER BY seq");
        while (q.next()) {
            if (ChatMessagePtr m = decoded(q.bytes(2), &ChatMessage::fromJson)) {
                // NULL means the message was not refused and leaves `failure` as decoded; any
                // text, even an empty one, counts as a refusal.
                if (!q.isNull(1))
                    m->failure = q.string(1);
                state.outbox.append(CachedOutboxItem{q.string(0), std::move(m)});
            }
        }
    }
    {
        Query q(*this, "SELECT key, value FROM items");
        while (q.next()) {
            const std::string_view key = q.bytes(0);
            if (key == localcache::kGeometry) {
                const std::string_view b = q.bytes(1);
                state.geometry = QByteArray(b.data(), qsizetype(b.size()));
            } else if (key == localcache::kOpenRoom) {
                // A member missing from the JSON becomes an empty text in the room, while
                // unreadable JSON leaves no open room at all.
                state.openRoom = decoded(q.bytes(1), [](const json::object& o) {
                    return std::optional<Room>(
                        Room{jsonread::string(o, "type"), jsonread::string(o, "id"), jsonread::string(o, "title")});
                });
            }
        }
    }
    {
        Query q(*this, "SELECT key, value FROM kv");
        while (q.next())
            state.values.insert(q.string(0), q.string(1));
    }
    // next() returns false both at the end and on a failure, so a loop above may have stopped
    // early. The partial state is therefore thrown away. This load reports the reset itself, so
    // the flag that giveUp may have set is cleared, or the next load would report it again.
    if (m_error) {
        const int rc = m_error;
        exec("ROLLBACK");
        m_error = SQLITE_OK;
        giveUp(rc, "reading");
        state = CachedState();
        state.wasReset = true;
        m_resetUnread = false;
        return state;
    }
    exec("COMMIT");
    if (m_damaged)
        qCWarning(lcCache, "local cache %s: %d damaged rows left out", qUtf8Printable(m_path), m_damaged);
    // Hands over a reset that happened since the last load, during start() or a write, and clears
    // the flag so that it is reported once.
    state.wasReset = m_resetUnread;
    m_resetUnread = false;
    return state;
}

// Closes first, as the files cannot be deleted everywhere while open. Afterwards the mode stays
// Removed: writes still in the queue do nothing, and no new file is made by this object.
void LocalCache::Store::remove()
{
    close();
    m_mode = Mode::Removed;
    m_shared.off = true;
    const QFileInfo info(m_path);
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(m_path + QLatin1String(suffix));
    const QDir dir = info.dir();
    // Deletes the copies setAside left too, since they hold the same user's messages. Their -wal
    // companions match the pattern as well, because their names begin the same way.
    const QStringList aside = dir.entryList({info.fileName() + QStringLiteral(".broken-*")}, QDir::Files);
    for (const QString& name : aside)
        QFile::remove(dir.filePath(name));
}

// The caller's side.

LocalCache::LocalCache(QString path, QObject* parent) :
    QObject(parent),
    m_path(std::move(path)),
    m_shared(std::make_shared<Shared>())
{
    // Set before the thread starts, so no lock is needed; start() may already deliver a reset to
    // it.
    m_shared->owner = this;
    m_thread = QThread::create([shared = m_shared, path = m_path] {
        Store store(path, *shared);
        store.start();
        std::vector<Shared::Task> batch;
        for (;;) {
            {
                // The loop repeats the test because a wait may wake without cause. Leaving
                // requires an empty queue, so whatever was queued before `stop` is still carried
                // out.
                QMutexLocker lock(&shared->mutex);
                while (shared->queue.empty() && !shared->stop)
                    shared->wake.wait(&shared->mutex);
                if (shared->queue.empty())
                    break;
                // Takes all waiting tasks in one move and runs them with the lock released.
                // Callers are then not held up by the disk, and a step can call deliver, which
                // takes the same mutex.
                batch.swap(shared->queue);
            }
            // Every write waiting by now goes into one transaction; loads and flushes run between.
            for (size_t i = 0; i < batch.size();) {
                // For a batch of write, write, load, write this gives a transaction with two
                // writes, the load, then a transaction with one. A load thus reads committed data,
                // and BEGIN is never nested.
                if (!batch[i].write) {
                    batch[i++].step(store);
                    continue;
                }
                store.begin();
                for (; i < batch.size() && batch[i].write; ++i)
                    batch[i].step(store);
                store.commit();
            }
            batch.clear();
        }
    });
    m_thread->setObjectName(QStringLiteral("halcyra-cache"));
    m_thread->start();
}

// Hands over what is still pending, as the queued _handOver will not run any more, then waits for
// the worker to finish it. With `owner` cleared, callbacks of loads and flushes that have not been
// delivered are never called.
LocalCache::~LocalCache()
{
    {
        const QMutexLocker lock(&m_shared->mutex);
        m_shared->owner = nullptr;
        for (Step& step : m_pending)
            m_shared->queue.push_back({true, std::move(step)});
        m_shared->stop = true;
    }
    m_pending.clear();
    m_shared->wake.wakeOne();
    // The wait is bounded so that a stuck disk cannot hang the program's exit. On a timeout the
    // QThread object is not deleted, because destroying a running QThread aborts the program.
    if (m_thread->wait(QDeadlineTimer(waitMs))) {
        delete m_thread;
    } else {
        // A thread cannot be stopped from outside; it ends on its own or with the process.
        qCWarning(lcCache, "local cache %s still busy after %d ms: left behind", qUtf8Printable(m_path), waitMs);
    }
}

// One file per server and user. The newline between the two parts keeps pairs apart that would
// join to the same text: "ab" with "c" and "a" with "bc" hash differently. The first 32 hex
// digits, 16 bytes of the hash, form the name, so characters of the address or id that a file name
// cannot hold do not matter.
QString LocalCache::pathFor(const QString& baseUrl, const QString& userId)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(baseUrl.toUtf8());
    hash.addData(QByteArrayView("\n", 1));
    hash.addData(userId.toUtf8());
    const QString name = QString::fromLatin1(hash.result().toHex().left(32));
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/cache/") + name
        + QStringLiteral(".sqlite");
}

// Must be called on the owner's thread, since m_pending has no lock. The first step of an event
// loop turn queues one _handOver and later ones just join the list, so a burst of setters costs
// one wake-up and one transaction.
void LocalCache::_post(Step step)
{
    if (m_shared->off)
        return;
    m_pending.push_back(std::move(step));
    if (!m_handOverQueued) {
        m_handOverQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { _handOver(); }, Qt::QueuedConnection);
    }
}

void LocalCache::_handOver()
{
    m_handOverQueued = false;
    // The list can be empty here: _postNow or remove may have taken or cleared it after this call
    // was queued.
    if (m_pending.empty())
        return;
    {
        const QMutexLocker lock(&m_shared->mutex);
        for (Step& step : m_pending)
            m_shared->queue.push_back({true, std::move(step)});
    }
    m_pending.clear();
    m_shared->wake.wakeOne();
}

// Queues the pending writes and then the step under one lock, so the step sees everything posted
// before it. `off` is not tested, because a load or flush has to answer even when nothing is
// stored any more.
void LocalCache::_postNow(Step step)
{
    {
        const QMutexLocker lock(&m_shared->mutex);
        for (Step& pending : m_pending)
            m_shared->queue.push_back({true, std::move(pending)});
        m_shared->queue.push_back({false, std::move(step)});
    }
    m_pending.clear();
    m_shared->wake.wakeOne();
}

// The callback stays in m_loads on this side and just a ticket number travels to the worker, so
// `done` is both run and destroyed on the owner's thread.
void LocalCache::load(std::function<void(CachedState)> done)
{
    const quint64 ticket = ++m_nextTicket;
    m_loads.insert(ticket, std::move(done));
    _postNow([ticket](Store& store) {
        // store.load() runs here on the worker, as the capture is made before deliver takes the
        // lock. That order matters: a failing load announces a reset through deliver itself and
        // would otherwise block on the mutex. The signal is also queued ahead of the result.
        store.shared().deliver([ticket, state = store.load()](LocalCache& cache) {
            if (const auto done = cache.m_loads.take(ticket))
                done(state);
        });
    });
}

// The step does no work of its own. The worker commits the writes before it reaches a non-write
// task, so when `done` runs, everything posted earlier has been committed or, after a failure,
// dropped.
void LocalCache::flush(std::function<void()> done)
{
    const quint64 ticket = ++m_nextTicket;
    m_flushes.insert(ticket, std::move(done));
    _postNow([ticket](Store& store) {
        store.shared().deliver([ticket](LocalCache& cache) {
            if (const auto done = cache.m_flushes.take(ticket))
                done();
        });
    });
}

void LocalCache::remove(std::function<void()> done)
{
    // Steps the worker's queue already holds still run ahead of the removal, which then deletes
    // their results with the file.
    m_pending.clear();  // nothing posted before matters now
    const quint64 ticket = ++m_nextTicket;
    if (done)
        m_flushes.insert(ticket, std::move(done));
    _postNow([ticket](Store& store) {
        store.remove();
        store.shared().deliver([ticket](LocalCache& cache) {
            if (const auto done = cache.m_flushes.take(ticket))
                done();
        });
    });
}

// The records are copied here: the store changes some of their fields in place on this thread.

void LocalCache::putMessages(const QString& roomKey, const QList<ChatMessagePtr>& messages)
{
    if (m_shared->off || messages.isEmpty())
        return;
    // The list is shared, not copied: the fields stored are never changed once a message is stored
    // (isMine, unsent and failure, which the store does change, are not part of a message's row), so
    // the worker may read them while this thread goes on. This thread pays one list copy per call.
    _post([roomKey, messages](Store& store) {
        std::vector<ChatMessage> copies;
        copies.reserve(size_t(messages.size()));
        for (const ChatMessagePtr& m : messages) {
            if (m)
                copies.push_back(*m);
        }
        store.putMessages(roomKey, copies);
    });
}

void LocalCache::removeMessages(const QStringList& ids)
{
    _post([ids](Store& store) { store.removeMessages(ids); });
}

void LocalCache::clearRoom(const QString& roomKey)
{
    _post([roomKey](Store& store) { store.clearRoom(roomKey); });
}

// Both steps sit side by side in m_pending and are handed over together, so they share a
// transaction and no crash can leave the room emptied but not refilled. An empty list posts no
// second step, and the room just ends up empty.
void LocalCache::replaceRoom(const QString& roomKey, const QList<ChatMessagePtr>& messages)
{
    clearRoom(roomKey);
    putMessages(roomKey, messages);
}

void LocalCache::trimRoom(const QString& roomKey, int keepNewest)
{
    _post([roomKey, keepNewest](Store& store) { store.trimRoom(roomKey, keepNewest); });
}

namespace localcache {

// The lists' JSON rows: made on the worker for the const records, here for the groups.
template <typename Ptr> std::vector<std::string> jsonsOf(const QList<Ptr>& records)
{
    std::vector<std::string> out;
    out.reserve(size_t(records.size()));
    for (const Ptr& r : records) {
        if (r)
            out.push_back(serialized(r->toJson()));
    }
    return out;
}

}  // namespace localcache

// The captured list shares the records with the caller, and the worker serializes them later; they
// must not be changed after this call.
void LocalCache::setFriends(const QList<UserPtr>& friends)
{
    _post([friends](Store& store) { store.setRecords(localcache::kFriend, localcache::jsonsOf(friends)); });
}

// The rows are made before posting, so the worker gets finished text and never reads a group the
// caller may be changing. With the cache off, the early return saves that work.
void LocalCache::setGroups(const QList<ChatGroupPtr>& groups)
{
    if (m_shared->off)
        return;
    _post([jsons = localcache::jsonsOf(groups)](Store& store) { store.setRecords(localcache::kGroup, jsons); });
}

void LocalCache::setFriendRequests(const QList<FriendRequestPtr>& requests)
{
    _post([requests](Store& store) { store.setRecords(localcache::kFriendRequest, localcache::jsonsOf(requests)); });
}

void LocalCache::setGroupRequests(const QList<GroupRequestPtr>& requests)
{
    _post([requests](Store& store) { store.setRecords(localcache::kGroupRequest, localcache::jsonsOf(requests)); });
}

void LocalCache::setReadMarks(const ReadMarks& marks)
{
    _post([marks](Store& store) { store.setReadMarks(marks); });
}

void LocalCache::setMuted(const QSet<QString>& roomKeys)
{
    _post([roomKeys](Store& store) { store.setMuted(roomKeys); });
}

void LocalCache::setDraft(const QString& roomKey, const QString& text)
{
    _post([roomKey, text](Store& store) { store.setDraft(roomKey, text); });
}

// No room leaves `value` empty, which setItem turns into deleting the row. The member names here
// must match the ones load reads back.
void LocalCache::setOpenRoom(const std::optional<Room>& room)
{
    _post([room](Store& store) {
        QByteArray value;
        if (room) {
            json::object o;
            o.emplace("type", room->type.toStdString());
            o.emplace("id", room->id.toStdString());
            o.emplace("title", room->title.toStdString());
            value = QByteArray::fromStdString(localcache::serialized(o));
        }
        store.setItem(localcache::kOpenRoom, value);
    });
}

// Stored as opaque bytes and returned unchanged; an empty array deletes the row.
void LocalCache::setGeometry(const QByteArray& geometry)
{
    _post([geometry](Store& store) { store.setItem(localcache::kGeometry, geometry); });
}

// The message is copied on this thread, so a refusal set on the original later does not reach the
// queued step: call again to store the change.
void LocalCache::putOutbox(const QString& roomKey, const ChatMessagePtr& message)
{
    if (!message || m_shared->off)
        return;
    _post([roomKey, copy = *message](Store& store) { store.putOutbox(roomKey, copy); });
}

// An id without a row deletes nothing and is no error, so a message may be removed twice.
void LocalCache::removeOutbox(const QString& localId)
{
    _post([localId](Store& store) { store.removeOutbox(localId); });
}

void LocalCache::setValue(const QString& key, const QString& value)
{
    _post([key, value](Store& store) { store.setValue(key, value); });
}
