// The local copy on disk: what goes in comes back from a fresh instance on the same file, files
// that cannot be used are set aside (or the cache works without one), and nothing is lost or
// logged that should not be.

#include "local_cache.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <sqlite3.h>

namespace {

// Tests the cache by writing through one instance and reading through another on the same path, so
// that what is compared has really been on disk. A typical case posts writes, waits for a flush,
// lets that instance go out of scope, then loads a second one and compares the stored forms. Loads
// and flushes answer through callbacks, so small helpers turn them into blocking calls with a time
// limit. Other helpers damage or lock the file through plain SQLite and collect the cache's log
// lines. The test slots share one path, which is set again in a new folder before every run.
constexpr int kWaitMs = 30000;  // a safety net only: every wait ends on the event it waits for

// Leaving out the content gives "text", which roomsForm then drops from its output. A script entry
// without content therefore reads back as its bare id.
ChatMessagePtr message(const QString& id, qint64 time, const QString& content = QStringLiteral("text"))
{
    auto m = std::make_shared<ChatMessage>();
    m->id = id;
    m->from = QStringLiteral("u1");
    m->fromName = QStringLiteral("Ann");
    m->content = content;
    m->time = time;
    return m;
}

// A record's stored form, to compare what comes back with what went in.
template <typename R> QString form(const R& record)
{
    return QString::fromStdString(boost::json::serialize(record.toJson()));
}

QString form(const ChatMessage& m)
{
    return QString::fromStdString(boost::json::serialize(m.toJson())) + QStringLiteral(" failure=")
        + m.failure.value_or(QStringLiteral("<none>"));
}

// Keeps the list's order, so comparing two results checks the order of the records as well as
// their content.
template <typename P> QStringList forms(const QList<P>& records)
{
    QStringList out;
    for (const P& r : records)
        out << form(*r);
    return out;
}

// Runs the event loop until the load's callback has filled the result, and returns nothing when
// the time runs out. Callers check the optional before they look inside.
std::optional<CachedState> loaded(LocalCache& cache)
{
    // Shared with the callback because this function can return on a timeout while the load is
    // still pending. A late answer then writes to memory the callback keeps alive, not to a dead
    // stack variable.
    auto got = std::make_shared<std::optional<CachedState>>();
    cache.load([got](CachedState s) { *got = std::move(s); });
    if (!QTest::qWaitFor([&] { return got->has_value(); }, kWaitMs))
        return std::nullopt;
    return *got;
}

// True once the flush has called back, false on a timeout. It says nothing about whether the
// writes succeeded: the tests with an unusable or locked file expect true here too.
bool flushed(LocalCache& cache)
{
    // Owned jointly with the callback, for the same reason as the result in loaded.
    auto done = std::make_shared<bool>(false);
    cache.flush([done] { *done = true; });
    return QTest::qWaitFor([&] { return *done; }, kWaitMs);
}

// The rooms as "A: m1 m2 | B: m3", a message as its id, or id=content when the content is not "text".
QString roomsForm(const CachedState& s)
{
    // Sorted so that the text does not depend on the order in which the container hands out its
    // keys. The messages inside a room are not sorted, as their order is part of what is tested.
    QStringList keys = s.rooms.keys();
    keys.sort();
    QStringList out;
    for (const QString& key : std::as_const(keys)) {
        QStringList ids;
        for (const ChatMessagePtr& m : s.rooms.value(key))
            ids << (m->content == QLatin1String("text") ? m->id : m->id + u'=' + m->content);
        out << key + QStringLiteral(": ") + ids.join(u' ');
    }
    return out.join(QStringLiteral(" | "));
}

// Leaves wasReset out on purpose of the comparison: an empty state can come from a reset or from a
// file with nothing in it, and the tests check that flag separately.
bool isEmpty(const CachedState& s)
{
    return s.rooms.isEmpty() && s.friends.isEmpty() && s.groups.isEmpty() && s.friendRequests.isEmpty()
        && s.groupRequests.isEmpty() && s.readMarks.isEmpty() && s.muted.isEmpty() && s.drafts.isEmpty() && !s.openRoom
        && s.geometry.isEmpty() && s.outbox.isEmpty() && s.values.isEmpty();
}

// The file as another program sees it.
class RawDb {
public:
    // Creates the file when there is none, which is how a database the cache did not make is set
    // up. The connection stays open until the object is destroyed, so its scope decides how long a
    // lock taken through it can last.
    explicit RawDb(const QString& path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    ~RawDb() { sqlite3_close(m_db); }
    // Copying is off because both copies would close the same connection.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // Runs several statements separated by semicolons in one call, and is false as soon as one of
    // them fails.
    bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* m_db = nullptr;
};

// Every log line of the cache's category while it lives.
class CacheLog {
public:
    // The instance pointer is set before the handler is installed, since the handler goes through
    // it and a message may arrive at once.
    CacheLog()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&CacheLog::handle);
    }
    // The reverse order of the constructor: the old handler is put back first, and only then is
    // the pointer cleared that the handler would use.
    ~CacheLog()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    CacheLog(const CacheLog&) = delete;
    CacheLog& operator=(const CacheLog&) = delete;

    // Hands out a copy made under the lock, so the caller can examine it while further lines come
    // in.
    QStringList lines() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    // Keeps only the lines of the one category but passes every message on to the previous
    // handler, so the test's normal output is unchanged. The lock is released before passing on,
    // so the other handler never runs while it is held.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (qstrcmp(context.category, "halcyra.cache") == 0) {
            const QMutexLocker lock(&s_self->m_mutex);
            s_self->m_lines << text;
        }
        s_self->m_previous(type, context, text);
    }

    // A Qt message handler is a plain function with no room for a context argument, so the
    // instance has to be found through a static. Hence only one of these objects may live at a
    // time.
    static inline CacheLog* s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    // Qt calls the handler on whichever thread logs, so adding and reading lines both take this
    // lock. It is mutable so that the const reader can take it.
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Lists what lies next to the file under its own name plus ".broken-" and any ending, for example
// cache.sqlite.broken-1. A folder that does not exist gives an empty list, which the case without
// a usable folder relies on.
QStringList brokenCopies(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + QStringLiteral(".broken-*")}, QDir::Files);
}

// Every permission bit that must be off for anyone but the owner. The owner's bits are tested
// separately, because files and folders differ in the execute bit.
constexpr QFile::Permissions kGroupOrOther
    = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

}  // namespace

// Each slot works on its own folder and usually goes through two lives of the cache. The braces
// around the first one matter: they end that instance before the file is changed or opened again.
class TestLocalCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so no row sees files
    // left by another. Setting the path again also undoes the changes some tests make to it.
    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_dir.setPath(m_tmp->path());
        m_path = m_dir.filePath(QStringLiteral("cache.sqlite"));
    }

    void everyKindComesBack()
    {
        // Has the later time, 100, but is stored before the message with time 50. The expected
        // room lists them the other way round, which shows that the order comes from the time and
        // not from the writes.
        auto full = message(QStringLiteral("m1"), 100, QStringLiteral("你好 👋 \"quoted\"\n"));
        full->fromAvatar = QStringLiteral("/a.png");
        full->fromRole = QStringLiteral("bot");
        full->fromBot = true;
        full->images = QStringList{QStringLiteral("/i1"), QStringLiteral("/i2")};
        full->to = QStringLiteral("u2");
        full->clientId = QStringLiteral("temp_1");
        auto bare = std::make_shared<ChatMessage>();
        bare->id = QStringLiteral("m0");
        bare->time = 50;
        bare->images = QStringList{};  // empty, not absent

        auto friendA = std::make_shared<User>();
        friendA->id = QStringLiteral("f1");
        friendA->username = QStringLiteral("张三");
        friendA->avatar = QStringLiteral("/f1.png");
        friendA->role = QStringLiteral("admin");
        friendA->banned = false;
        friendA->createdAt = 1700000000000;
        friendA->totpEnabled = true;
        auto friendB = std::make_shared<User>();
        friendB->id = QStringLiteral("f2");
        friendB->username = QStringLiteral("bob");
        // Carries nothing but an id, so it checks that unset fields come back unset and not as
        // empty values.
        auto friendC = std::make_shared<User>();
        friendC->id = QStringLiteral("f3");

        auto group = std::make_shared<ChatGroup>();
        group->id = QStringLiteral("g1");
        group->name = QStringLiteral("小组");
        group->owner = QStringLiteral("u1");
        group->members = {QStringLiteral("u1"), QStringLiteral("f1")};
        group->memberNames = QStringList{QStringLiteral("me"), QStringLiteral("张三")};
        group->avatar = QStringLiteral("/g.png");
        auto plainGroup = std::make_shared<ChatGroup>();
        plainGroup->id = QStringLiteral("g2");

        auto friendRequest = std::make_shared<FriendRequest>();
        friendRequest->id = QStringLiteral("r1");
        friendRequest->fromName = QStringLiteral("王五");
        auto groupRequest = std::make_shared<GroupRequest>();
        groupRequest->id = QStringLiteral("a1");
        groupRequest->gid = QStringLiteral("g1");
        groupRequest->groupName = QStringLiteral("小组");
        groupRequest->from = QStringLiteral("u9");
        groupRequest->fromName = QStringLiteral("nine");
        groupRequest->time = 77;
        groupRequest->status = QStringLiteral("pending");

        // The three queued messages go in with times 300, 100, 200 and ids 3, 1, 2. Only the order
        // of insertion gives the expected result, so sorting by either time or id would show up as
        // a failure.
        auto typed1 = message(QStringLiteral("temp_3"), 300, QStringLiteral("first typed"));
        typed1->gid = QStringLiteral("g1");
        auto typed2 = message(QStringLiteral("temp_1"), 100, QStringLiteral("second typed"));
        auto typed3 = message(QStringLiteral("temp_2"), 200, QStringLiteral("third typed"));
        // The length is given because the second byte is zero and the constructor would otherwise
        // stop after the first. Sixteen is six escaped bytes, nine for " geometry" and the
        // literal's closing zero.
        const QByteArray geometry("\x01\x00\xd9\xd0\xcb\xff geometry", 16);
        const Room open{QStringLiteral("group"), QStringLiteral("g1"), QStringLiteral("小组")};

        {
            // Lives only inside this block, so what is read further down comes from the file and
            // not from this instance's memory.
            LocalCache cache(m_path);
            cache.putMessages(QStringLiteral("global"), {full});
            cache.putMessages(QStringLiteral("global"), {bare});
            cache.putMessages(QStringLiteral("dm:f1"), {message(QStringLiteral("d1"), 10)});
            cache.setFriends({friendA, friendB, friendC});
            cache.setFriends({friendC, friendA});  // a list replaces the one before
            cache.setGroups({group, plainGroup});
            cache.setFriendRequests({friendRequest});
            cache.setGroupRequests({groupRequest});
            cache.setReadMarks(
                {{QStringLiteral("global"), QStringLiteral("m1")}, {QStringLiteral("dm:f1"), QStringLiteral("d1")}});
            cache.setMuted({QStringLiteral("group:g1")});
            cache.setDraft(QStringLiteral("dm:f1"), QStringLiteral("half a thought"));
            cache.setDraft(QStringLiteral("global"), QStringLiteral("gone soon"));
            // An empty draft takes the stored one away: the expected drafts hold only the entry
            // for dm:f1.
            cache.setDraft(QStringLiteral("global"), QString());
            cache.setOpenRoom(open);
            cache.setGeometry(geometry);
            cache.putOutbox(QStringLiteral("group:g1"), typed1);
            cache.putOutbox(QStringLiteral("global"), typed2);
            cache.putOutbox(QStringLiteral("dm:f1"), typed3);
            cache.putOutbox(QStringLiteral("dm:f1"), message(QStringLiteral("temp_4"), 400));
            cache.removeOutbox(QStringLiteral("temp_4"));
            // Changes the object that was already queued, then queues it again under the same id.
            // The list must still have three entries, with this one second and carrying the
            // failure text.
            typed2->failure = QStringLiteral("发送失败：你已被禁言");
            cache.putOutbox(QStringLiteral("global"), typed2);  // updated in place, keeps its turn
            cache.setValue(QStringLiteral("hallClearedAt"), QStringLiteral("1700000000000"));
            cache.setValue(QStringLiteral("dropped"), QStringLiteral("x"));
            // An empty value removes the key, so "dropped" must be missing from the loaded values
            // instead of present with empty text.
            cache.setValue(QStringLiteral("dropped"), QString());
            QVERIFY(flushed(cache));
        }

        LocalCache again(m_path);
        const std::optional<CachedState> s = loaded(again);
        QVERIFY(s);
        QVERIFY(!s->wasReset);
        QCOMPARE(forms(s->rooms.value(QStringLiteral("global"))), (QStringList{form(*bare), form(*full)}));
        QCOMPARE(s->newest(QStringLiteral("global"))->id, QStringLiteral("m1"));
        QCOMPARE(s->newest(QStringLiteral("dm:f1"))->id, QStringLiteral("d1"));
        // A room without messages has no newest one, and asking for it gives a null pointer
        // instead of failing.
        QVERIFY(!s->newest(QStringLiteral("dm:nobody")));
        QCOMPARE(forms(s->friends), forms(QList<UserPtr>{friendC, friendA}));
        QCOMPARE(forms(s->groups), forms(QList<ChatGroupPtr>{group, plainGroup}));
        QCOMPARE(forms(s->friendRequests), forms(QList<FriendRequestPtr>{friendRequest}));
        QCOMPARE(forms(s->groupRequests), forms(QList<GroupRequestPtr>{groupRequest}));
        QCOMPARE(s->readMarks,
                 (ReadMarks{{QStringLiteral("global"), QStringLiteral("m1")},
                            {QStringLiteral("dm:f1"), QStringLiteral("d1")}}));
        QCOMPARE(s->muted, QSet<QString>{QStringLiteral("group:g1")});
        QCOMPARE(s->drafts, (QHash<QString, QString>{{QStringLiteral("dm:f1"), QStringLiteral("half a thought")}}));
        QCOMPARE(s->openRoom, std::optional<Room>(open));
        QCOMPARE(s->geometry, geometry);
        QStringList outbox;
        for (const CachedOutboxItem& item : s->outbox)
            outbox << item.roomKey + u' ' + form(*item.message);
        // The fourth message was removed again and the second was updated, so three items remain
        // in the order of their first insertion, each with the key of its room.
        QCOMPARE(outbox,
                 (QStringList{QStringLiteral("group:g1 ") + form(*typed1), QStringLiteral("global ") + form(*typed2),
                              QStringLiteral("dm:f1 ") + form(*typed3)}));
        QCOMPARE(s->values,
                 (QHash<QString, QString>{{QStringLiteral("hallClearedAt"), QStringLiteral("1700000000000")}}));

        // Cleared again, they stay cleared.
        again.setOpenRoom(std::nullopt);
        again.setGeometry({});
        const std::optional<CachedState> cleared = loaded(again);
        QVERIFY(cleared);
        QVERIFY(!cleared->openRoom);
        QVERIFY(cleared->geometry.isEmpty());
    }

    // A script of room writes ("put ROOM id@time[=content]...", "trim ROOM n", "replace ROOM ...",
    // "clear ROOM", "remove id...") and the rooms it leaves.
    void roomWrites_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("rooms");
        QTest::newRow("oldest first whatever the order put") << "put A m3@30 m1@10; put A m2@20"
                                                             << "A: m1 m2 m3";
        // Both messages have time 5, so the order of first storing decides. Writing y a second
        // time must not move it behind x, and a tie broken by id would give "x y".
        QTest::newRow("same time: first stored first") << "put A y@5 x@5; put A y@5"
                                                       << "A: y x";
        QTest::newRow("put again replaces by id") << "put A m1@10 m2@20; put A m1@10=edited"
                                                  << "A: m1=edited m2";
        // The message moves from 10 to 30 and so passes the other one at 20. Replacing the content
        // alone, as in the row above, leaves the place as it was.
        QTest::newRow("put again with a new time moves it") << "put A m1@10 m2@20; put A m1@30"
                                                            << "A: m2 m1";
        QTest::newRow("same id in two rooms is two messages") << "put A m1@10; put B m1@20"
                                                              << "A: m1 | B: m1";
        // The messages are put out of order, so the trim has to go by time: 3 and 4 stay, 1 and 2
        // go. Room B shows that other rooms are not touched.
        QTest::newRow("trim keeps the newest") << "put A m1@1 m4@4 m2@2 m3@3; put B b@0; trim A 2"
                                               << "A: m3 m4 | B: b";
        QTest::newRow("trim to more than there are") << "put A m1@1 m2@2; trim A 5"
                                                     << "A: m1 m2";
        // A limit of zero or below empties the room, and a room without messages is not listed at
        // all, hence the empty result.
        QTest::newRow("trim to nothing") << "put A m1@1; put B b@0; trim A 0; trim B -1"
                                         << "";
        // The new list is given newest first and still comes back oldest first, so a replace
        // follows the same ordering as a put.
        QTest::newRow("replace drops the rest") << "put A m1@1 m2@2; put B b@0; replace A m3@3 m0@0"
                                                << "A: m0 m3 | B: b";
        QTest::newRow("clear one room") << "put A m1@1; put B b@0; clear A"
                                        << "B: b";
        // Removal takes no room: m1 disappears from both A and B. The unknown id "nope" is passed
        // over without stopping the rest.
        QTest::newRow("remove by id in any room") << "put A m1@1 m2@2; put B m1@3 b@4; remove m1 nope"
                                                  << "A: m2 | B: b";
        // A clear affects only what was written before it, so the writes have to be carried out in
        // the order in which they were posted.
        QTest::newRow("written after a clear") << "put A m1@1; clear A; put A m2@2"
                                               << "A: m2";
    }

    void roomWrites()
    {
        QFETCH(QString, script);
        QFETCH(QString, rooms);
        LocalCache cache(m_path);
        // Steps are separated by a semicolon and a space; within a step, single spaces separate
        // the verb, the room and the arguments.
        for (const QString& step : script.split(QStringLiteral("; "))) {
            QStringList words = step.split(u' ');
            const QString verb = words.takeFirst();
            if (verb == QLatin1String("remove")) {
                // Handled before the room is taken off, because every word after this verb is a
                // message id.
                cache.removeMessages(words);
                continue;
            }
            const QString room = words.takeFirst();
            if (verb == QLatin1String("trim")) {
                cache.trimRoom(room, words.first().toInt());
            } else if (verb == QLatin1String("clear")) {
                cache.clearRoom(room);
            } else {
                QList<ChatMessagePtr> list;
                for (const QString& w : std::as_const(words)) {
                    // "m1@10=edited" splits into "m1" and "10=edited", and the second part into
                    // time 10 and content "edited". Without an equals sign there is no second
                    // piece, and the content falls back to "text".
                    const QStringList idRest = w.split(u'@');
                    const QStringList timeContent = idRest.at(1).split(u'=');
                    list << message(idRest.at(0), timeContent.at(0).toLongLong(),
                                    timeContent.value(1, QStringLiteral("text")));
                }
                // Makes a mistyped verb in a script fail with the step's text, where it would
                // otherwise be run as a replace.
                QVERIFY2(verb == QLatin1String("put") || verb == QLatin1String("replace"), qPrintable(step));
                if (verb == QLatin1String("put"))
                    cache.putMessages(room, list);
                else
                    cache.replaceRoom(room, list);
            }
        }
        // A load sees every write posted before it, flushed or not.
        const std::optional<CachedState> s = loaded(cache);
        QVERIFY(s);
        QCOMPARE(roomsForm(*s), rooms);
    }

    // Each kind of unusable file, and what the cache does with it.
    void unusableFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("setAside");  // a .broken copy is left and an empty file works
        QTest::newRow("not a database") << "garbage" << true;
        QTest::newRow("written by a newer build") << "newer" << true;
        QTest::newRow("a damaged page") << "damaged" << true;
        // Nothing can be set aside here because there is no file, so the cache has to work without
        // storage.
        QTest::newRow("a folder that cannot be made") << "unwritable" << false;
    }

    void unusableFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, setAside);
        if (kind == QLatin1String("garbage")) {
            QFile f(m_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The SQLite signature stands at the end, where it does not count: a database must
            // begin with it.
            f.write(QByteArray(20000, '\x5a') + QByteArray("SQLite format 3", 15));
        } else if (kind == QLatin1String("newer")) {
            RawDb db(m_path);
            // A perfectly valid database whose only problem is its version number, so the cache
            // has to look at the number and not just at whether the file opens. The connection
            // closes with this block, before the cache opens the file.
            QVERIFY(db.exec("CREATE TABLE future(x); PRAGMA user_version = 99;"));
        } else if (kind == QLatin1String("damaged")) {
            {
                LocalCache cache(m_path);
                // Enough content for the file to grow past its first two pages, which the size
                // check below confirms before anything is overwritten.
                for (int i = 0; i < 50; ++i)
                    cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("m%1").arg(i), i)});
                cache.setFriends({std::make_shared<User>()});
                QVERIFY(flushed(cache));
            }
            QFile f(m_path);
            // Opened for reading as well because write-only mode would cut the file to nothing.
            // This way the first 4096 bytes and the total size stay as they were.
            QVERIFY(f.open(QIODevice::ReadWrite));
            const qint64 size = f.size();
            QVERIFY(size > 8192);
            QVERIFY(f.seek(4096));  // the header page is kept: the tables' pages are not
            f.write(QByteArray(size - 4096, '\xab'));
        } else {
            // A plain file stands where a folder would have to be, so creating the path below it
            // fails whatever rights the user running the test has.
            QFile f(m_dir.filePath(QStringLiteral("a file")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            m_path = m_dir.filePath(QStringLiteral("a file/below/cache.sqlite"));
        }

        const QString secret = QStringLiteral("secret words");
        {
            // Declared before the cache so that it outlives it and also sees what is logged while
            // the cache opens its file.
            const CacheLog log;
            LocalCache cache(m_path);
            // Connected before the load is requested. The count is checked as soon as the load has
            // answered, so the signal must arrive no later than that answer.
            QSignalSpy reset(&cache, &LocalCache::reset);
            const std::optional<CachedState> s = loaded(cache);
            QVERIFY(s);
            QVERIFY(s->wasReset);
            QVERIFY(isEmpty(*s));
            QCOMPARE(reset.size(), 1);
            QCOMPARE(brokenCopies(m_path).size(), setAside ? 1 : 0);

            // Written after the reset to show that the cache still accepts writes in every case.
            // Together with the checks below it also proves that neither this write nor its text
            // adds to the log: the single line is the one about the file.
            cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("after"), 1, secret)});
            QVERIFY(flushed(cache));
            const QStringList lines = log.lines();
            QCOMPARE(lines.size(), 1);
            QVERIFY(!lines.first().contains(secret));
        }

        LocalCache next(m_path);
        const std::optional<CachedState> s = loaded(next);
        QVERIFY(s);
        // With the bad file out of the way, the second run finds a normal database holding the
        // message written above. Without a usable folder nothing was kept, so the second run
        // starts with a reset like the first.
        if (setAside) {
            QVERIFY(!s->wasReset);
            QCOMPARE(roomsForm(*s), QStringLiteral("global: after=") + secret);
        } else {
            QVERIFY(s->wasReset);
            QVERIFY(isEmpty(*s));
        }
    }

    void damagedRowsAreLeftOut()
    {
        {
            LocalCache cache(m_path);
            cache.putMessages(
                QStringLiteral("global"),
                {message(QStringLiteral("m1"), 1), message(QStringLiteral("m2"), 2), message(QStringLiteral("m3"), 3)});
            cache.putMessages(QStringLiteral("dm:x"), {message(QStringLiteral("d1"), 1)});
            auto a = std::make_shared<User>();
            a->id = QStringLiteral("a");
            auto b = std::make_shared<User>();
            b->id = QStringLiteral("b");
            cache.setFriends({a, b});
            cache.putOutbox(QStringLiteral("global"), message(QStringLiteral("temp_1"), 1));
            cache.putOutbox(QStringLiteral("global"), message(QStringLiteral("temp_2"), 2));
            cache.setOpenRoom(Room{QStringLiteral("global"), QString(), QStringLiteral("hall")});
            QVERIFY(flushed(cache));
        }
        {
            RawDb db(m_path);
            QVERIFY(db.exec("UPDATE messages SET json = '{\"id\":' WHERE id = 'm3'"));  // cut short
            QVERIFY(db.exec("UPDATE messages SET json = '[1]' WHERE id = 'd1'"));  // no object
            // The friends are the only list stored in this test, so position 0 is friend a, and b
            // is the one expected to survive.
            QVERIFY(db.exec("UPDATE records SET json = '{\"id\":5}' WHERE pos = 0"));  // a wrong type
            // The byte ff cannot occur anywhere in UTF-8, so this row fails on its encoding before
            // its JSON matters.
            QVERIFY(db.exec("UPDATE outbox SET json = x'7bff' WHERE id = 'temp_1'"));  // not UTF-8
            QVERIFY(db.exec("UPDATE items SET value = '{\"type\":[]}' WHERE key = 'openRoom'"));
        }
        LocalCache cache(m_path);
        const std::optional<CachedState> s = loaded(cache);
        QVERIFY(s);
        // Bad rows are skipped one by one: they must not cause the whole file to be given up, or
        // the good rows would be lost with them.
        QVERIFY(!s->wasReset);
        QCOMPARE(roomsForm(*s), QStringLiteral("global: m1 m2"));  // a room with no message left is no room
        // The damaged m3 had the latest time, so the newest message must be worked out from the
        // rows that could be read.
        QCOMPARE(s->newest(QStringLiteral("global"))->id, QStringLiteral("m2"));
        QCOMPARE(s->friends.size(), 1);
        QCOMPARE(s->friends.first()->id, QStringLiteral("b"));
        QCOMPARE(s->outbox.size(), 1);
        QCOMPARE(s->outbox.first().message->id, QStringLiteral("temp_2"));
        QVERIFY(!s->openRoom);
    }

    void ownerOnlyFiles()
    {
        // None of these three folders exists yet, so the cache has to create them and their
        // permissions are its own doing.
        m_path = m_dir.filePath(QStringLiteral("made/for/it/cache.sqlite"));
        LocalCache cache(m_path);
        cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("m1"), 1)});
        QVERIFY(flushed(cache));
        // SQLite keeps recent writes in this side file while the connection is open. It holds
        // message text just like the main file, so the permission checks must cover it, and they
        // would mean little if it were missing.
        QVERIFY(QFile::exists(m_path + QStringLiteral("-wal")));
        for (const QString& file : {m_path, m_path + QStringLiteral("-wal"), m_path + QStringLiteral("-shm")}) {
            const QFile::Permissions p = QFile::permissions(file);
            QVERIFY2((p & (QFile::ReadOwner | QFile::WriteOwner)) == (QFile::ReadOwner | QFile::WriteOwner),
                     qPrintable(file));
            // The owner's execute bit must be off as well, since these are data files.
            QVERIFY2(!(p & (kGroupOrOther | QFile::ExeOwner)), qPrintable(file));
        }
        for (const QString& folder :
             {QStringLiteral("made"), QStringLiteral("made/for"), QStringLiteral("made/for/it")}) {
            const QFile::Permissions p = QFile::permissions(m_dir.filePath(folder));
            // For a folder the execute bit is the right to enter it, so here the owner needs it
            // while everyone else gets nothing.
            QVERIFY2((p & QFile::ExeOwner) && !(p & kGroupOrOther), qPrintable(folder));
        }
    }

    void pathPerAccountAndServer()
    {
        // Moves the standard locations to Qt's test folders. It comes before the first path is
        // asked for, so that every path compared here has the same base.
        QStandardPaths::setTestModeEnabled(true);
        const QString base = QStringLiteral("https://chat.example.com");
        const QString path = LocalCache::pathFor(base, QStringLiteral("u1"));
        QCOMPARE(LocalCache::pathFor(base, QStringLiteral("u1")), path);
        QVERIFY(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u'/'));
        // Neither the account id nor the server's name may be readable from the path.
        QVERIFY(!path.contains(QLatin1String("u1")) && !path.contains(QLatin1String("example")));
        // The last entry moves one letter from the account to the server: base + "u" with "1"
        // joins to the same text as base with "u1". The paths must still differ, so the two parts
        // cannot simply be run together.
        const QStringList others{LocalCache::pathFor(base, QStringLiteral("u2")),
                                 LocalCache::pathFor(QStringLiteral("https://other.example.com"), QStringLiteral("u1")),
                                 LocalCache::pathFor(base + QStringLiteral("u"), QStringLiteral("1"))};
        for (const QString& other : others)
            QVERIFY(other != path);
    }

    // Writes posted in one burst, then a flush or the cache's end right away: all of them stored.
    void burst_data()
    {
        QTest::addColumn<bool>("flush");
        QTest::newRow("flushed") << true;
        QTest::newRow("cache ended at once") << false;
    }

    void burst()
    {
        QFETCH(bool, flush);
        constexpr int kCount = 3000;
        const QStringList rooms{QStringLiteral("global"), QStringLiteral("dm:f1"), QStringLiteral("group:g1")};
        {
            LocalCache cache(m_path);
            for (int i = 0; i < kCount; ++i) {
                // Message i goes to room i % 3 with time i, so room r gets r, r + 3, r + 6 and so
                // on. The k-th message of a room is therefore 3k + r, for example m7 at index 2 of
                // room 1.
                cache.putMessages(rooms.at(i % 3), {message(QStringLiteral("m%1").arg(i), i)});
                if (i % 100 == 0)
                    cache.setValue(QStringLiteral("last"), QString::number(i));
            }
            // Without the flush, only the destruction of the cache at the end of this block can
            // get the posted writes onto the disk.
            if (flush)
                QVERIFY(flushed(cache));
        }
        LocalCache cache(m_path);
        const std::optional<CachedState> s = loaded(cache);
        QVERIFY(s);
        for (int r = 0; r < 3; ++r) {
            const QList<ChatMessagePtr> list = s->rooms.value(rooms.at(r));
            QCOMPARE(list.size(), kCount / 3);
            for (int k = 0; k < list.size(); ++k)
                QCOMPARE(list.at(k)->id, QStringLiteral("m%1").arg(3 * k + r));
        }
        // One key is written 30 times, at 0, 100 and so on up to 2900. The last one posted must
        // win, which is 3000 - 100.
        QCOMPARE(s->values.value(QStringLiteral("last")), QString::number(kCount - 100));
    }

    // Another process holds the file while a write is due: the cache gives up writing for this run,
    // says so once, and the file keeps what was stored before.
    void writeFailureTurnsItOff()
    {
        const QString secret = QStringLiteral("never in a log");
        const CacheLog log;
        LocalCache cache(m_path);
        // Stored and flushed before the lock is taken, so there is something in the file that the
        // failure must leave alone.
        cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("before"), 1)});
        QVERIFY(flushed(cache));
        {
            RawDb other(m_path);
            // Takes SQLite's write lock at once, without waiting for a first change, so the
            // cache's next write is certain to meet it.
            QVERIFY(other.exec("BEGIN IMMEDIATE"));
            cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("held"), 2, secret)});
            // A write that fails must still let the flush call back, or anything waiting for the
            // flush would hang.
            QVERIFY(flushed(cache));
            // Frees the lock without having changed anything, so from here on the file itself
            // could be written again.
            QVERIFY(other.exec("ROLLBACK"));
        }
        // The lock is gone, yet this message must not be stored either: after one failure the
        // cache stays off instead of leaving a gap between "before" and "later".
        cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("later"), 3)});
        QVERIFY(flushed(cache));
        const std::optional<CachedState> off = loaded(cache);
        QVERIFY(off);
        // The load reports a reset and hands out nothing, although "before" is still in the file.
        // A switched-off cache does not go back to reading.
        QVERIFY(off->wasReset);
        QVERIFY(isEmpty(*off));
        const QStringList lines = log.lines();
        // One line covers the failed write, the later write and the load.
        QCOMPARE(lines.size(), 1);
        QVERIFY(!lines.first().contains(secret));

        LocalCache next(m_path);
        const std::optional<CachedState> s = loaded(next);
        QVERIFY(s);
        QVERIFY(!s->wasReset);
        QCOMPARE(roomsForm(*s), QStringLiteral("global: before"));
    }

    void removeDeletesEveryCopy()
    {
        // Stands for a file set aside by an earlier run. Such copies contain messages too, so
        // removal has to find them by name, not just delete the database in use.
        QFile aside(m_path + QStringLiteral(".broken-20240101T000000000Z"));
        QVERIFY(aside.open(QIODevice::WriteOnly));
        aside.close();
        LocalCache cache(m_path);
        cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("m1"), 1)});
        QVERIFY(flushed(cache));
        QVERIFY(QFile::exists(m_path + QStringLiteral("-wal")));
        auto removed = std::make_shared<bool>(false);
        cache.remove([removed] { *removed = true; });
        QVERIFY(QTest::qWaitFor([&] { return *removed; }, kWaitMs));
        // Nothing at all may remain: not the database, not its side files and not the copy set
        // aside.
        QCOMPARE(m_dir.entryList(QDir::Files), QStringList());

        // A write that arrives after the removal must not bring the file back.
        cache.putMessages(QStringLiteral("global"), {message(QStringLiteral("m2"), 2)});
        const std::optional<CachedState> s = loaded(cache);
        QVERIFY(s);
        // Removal is not a failure, so the empty state comes without the reset flag, unlike after
        // a file that could not be used.
        QVERIFY(!s->wasReset);
        QVERIFY(isEmpty(*s));
        QCOMPARE(m_dir.entryList(QDir::Files), QStringList());
    }

private:
    // Deletes the folder and its content when destroyed. Held by pointer so that init can swap in
    // a new one, which also clears away the folder of the run before.
    std::unique_ptr<QTemporaryDir> m_tmp;
    QDir m_dir;
    // Some tests point this at a deeper folder, so it must be read after such a change and not
    // copied earlier.
    QString m_path;
};

HALCYRA_TEST_GUILESS_MAIN(TestLocalCache)
#include "tst_local_cache.moc"
