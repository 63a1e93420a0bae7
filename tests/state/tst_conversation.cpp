// The message container: its content against a plain reference list, and its change reports
// against a mirror that only applies what the notifier says (rows must be exact, never a guess).

#include "conversation.h"
#include "observable_list.h"
#include "test_main.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

ChatMessagePtr msg(const QString& id, const QString& content = {})
{
    auto m = std::make_shared<ChatMessage>();
    m->id = id;
    m->from = QStringLiteral("u1");
    m->content = content.isEmpty() ? id : content;
    return m;
}

QStringList idsOf(const QList<ChatMessagePtr>& list)
{
    QStringList out;
    for (const auto& m : list)
        out << m->id;
    return out;
}

// Rebuilds the list from the notifications alone, reading rows from the container only where a
// model would (new rows after an insert, everything after a reset).
class Mirror {
public:
    explicit Mirror(const Conversation& c) : m_c(c)
    {
        auto* n = c.notifier();
        QObject::connect(n, &ListNotifier::aboutToInsert, &m_ctx, [this](int f, int l) {
            QVERIFY(!m_pending);
            // Arriving messages come at the end, older pages at the start.
            QVERIFY2(f == m_rows.size() || f == 0, "an insert in the middle");
            m_pending = true;
            m_first = f;
            m_last = l;
        });
        QObject::connect(n, &ListNotifier::inserted, &m_ctx, [this] {
            QVERIFY(m_pending);
            m_pending = false;
            for (int r = m_first; r <= m_last; ++r)
                m_rows.insert(r, m_c.at(r)->id);
            ++inserts;
        });
        QObject::connect(n, &ListNotifier::aboutToRemove, &m_ctx, [this](int f, int l) {
            QVERIFY(!m_pending);
            QVERIFY(f >= 0 && l < m_rows.size() && f <= l);
            // Before the removal the container still shows the rows being removed.
            for (int r = f; r <= l; ++r)
                QCOMPARE(m_c.at(r)->id, m_rows.at(r));
            m_pending = true;
            m_first = f;
            m_last = l;
        });
        QObject::connect(n, &ListNotifier::removed, &m_ctx, [this] {
            QVERIFY(m_pending);
            m_pending = false;
            m_rows.remove(m_first, m_last - m_first + 1);
            ++removals;
        });
        QObject::connect(n, &ListNotifier::aboutToReset, &m_ctx, [this] { m_pending = true; });
        QObject::connect(n, &ListNotifier::reset, &m_ctx, [this] {
            m_pending = false;
            m_rows = idsOf(m_c.toList());
            ++resets;
        });
        m_rows = idsOf(c.toList());
    }
    const QStringList& rows() const { return m_rows; }
    int inserts = 0, removals = 0, resets = 0;

private:
    const Conversation& m_c;
    QObject m_ctx;
    QStringList m_rows;
    bool m_pending = false;
    int m_first = 0, m_last = 0;
};

// Every row as the container reports it through at(), plus the other read paths.
void verifyReads(const Conversation& c, const QStringList& expected)
{
    QCOMPARE(c.size(), expected.size());
    QStringList viaAt;
    for (int r = 0; r < c.size(); ++r)
        viaAt << c.at(r)->id;
    QCOMPARE(viaAt, expected);
    QCOMPARE(idsOf(c.toList()), expected);
    QCOMPARE(c.last() ? c.last()->id : QString(), expected.isEmpty() ? QString() : expected.last());
    int locals = 0;
    for (const auto& id : expected)
        locals += id.startsWith(QLatin1String("temp_")) ? 1 : 0;
    QCOMPARE(c.localCount(), locals);
    for (int r = 0; r < expected.size(); ++r) {
        QVERIFY(c.containsId(expected.at(r)));
        QCOMPARE(c.rowOfId(expected.at(r)), expected.indexOf(expected.at(r)));
    }
}

}  // namespace

class TestConversation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void duplicatesAndRepeatedIds();
    void localCopiesGoTogether();
    void hallLimitSlidesWithoutLosingOrder();
    void randomOperationsMatchReference_data();
    void randomOperationsMatchReference();
    void olderPagesGoOnTop();
    void observableListReportsRuns();
};

// Pages of older messages, each one insert at row 0: into an empty list, into a ring whose window
// wraps, past the ring's capacity (it grows), and beside a local copy and live messages below.
void TestConversation::olderPagesGoOnTop()
{
    Conversation c;
    Mirror mirror(c);
    QStringList expected;
    for (int i = 1000; i < 1010; ++i) {
        c.appendUnique(msg(QString::number(i)));
        expected << QString::number(i);
    }
    c.append(msg("temp_1"));
    expected << "temp_1";
    int next = 999;
    for (int page = 0; page < 40; ++page) {
        QList<ChatMessagePtr> older;
        QStringList ids;
        for (int i = 0; i < 50; ++i)
            ids.prepend(QString::number(next--));
        for (const QString& id : ids)
            older << msg(id);
        older << msg(expected.first());  // the page's newest may be one already shown
        older << msg(ids.first());  // and an id may repeat within the page
        QCOMPARE(c.prepend(older), 50);
        expected = ids + expected;
        c.appendUnique(msg(QStringLiteral("n%1").arg(page)));  // live messages keep coming below
        expected << QStringLiteral("n%1").arg(page);
    }
    QCOMPARE(mirror.rows(), expected);
    verifyReads(c, expected);
    QCOMPARE(c.removeLocal(), 1);
    expected.removeAll("temp_1");
    QCOMPARE(c.removeId("999"), 1);
    expected.removeAll("999");
    verifyReads(c, expected);
    QCOMPARE(c.prepend({}), 0);
    QCOMPARE(mirror.resets, 0);
}

void TestConversation::duplicatesAndRepeatedIds()
{
    // A snapshot may hold the same id twice; "remove every message with that id" still holds.
    Conversation c({msg("a"), msg("b"), msg("a"), msg("c")});
    Mirror mirror(c);
    QVERIFY(!c.appendUnique(msg("b")));
    QCOMPARE(mirror.inserts, 0);
    QVERIFY(c.appendUnique(msg("d")));
    QCOMPARE(c.removeId("a"), 2);
    QCOMPARE(mirror.rows(), QStringList({"b", "c", "d"}));
    verifyReads(c, {"b", "c", "d"});
    QCOMPARE(c.removeId("zzz"), 0);
    QCOMPARE(mirror.removals, 2);
    // The id is free again once removed.
    QVERIFY(c.appendUnique(msg("a")));
    verifyReads(c, {"b", "c", "d", "a"});
}

void TestConversation::localCopiesGoTogether()
{
    Conversation c({msg("m1")});
    Mirror mirror(c);
    c.append(msg("temp_1"));
    c.append(msg("m2"));
    c.append(msg("temp_2"));
    QCOMPARE(c.localCount(), 2);
    QCOMPARE(c.removeLocal(), 2);
    QCOMPARE(mirror.rows(), QStringList({"m1", "m2"}));
    verifyReads(c, {"m1", "m2"});
    QCOMPARE(c.removeLocal(), 0);
    // A local copy recalled by its own id leaves the local index too.
    c.append(msg("temp_3"));
    QCOMPARE(c.removeId("temp_3"), 1);
    QCOMPARE(c.localCount(), 0);
    QCOMPARE(c.removeLocal(), 0);
    verifyReads(c, {"m1", "m2"});
}

void TestConversation::hallLimitSlidesWithoutLosingOrder()
{
    Conversation c;
    Mirror mirror(c);
    QStringList expected;
    for (int i = 0; i < 2000; ++i) {
        const QString id = QString::number(i);
        c.appendUnique(msg(id));
        expected << id;
        c.trimTo(500);
        while (expected.size() > 500)
            expected.removeFirst();
        if (i % 97 == 0) {  // a recall in the middle now and then
            const QString gone = expected.at(expected.size() / 2);
            QCOMPARE(c.removeId(gone), 1);
            expected.removeAll(gone);
        }
    }
    QCOMPARE(mirror.rows(), expected);
    verifyReads(c, expected);
    QCOMPARE(mirror.resets, 0);
    c.clear();
    QCOMPARE(mirror.rows(), QStringList());
    verifyReads(c, {});
}

void TestConversation::randomOperationsMatchReference_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("idRange");  // small ranges give many duplicates
    QTest::newRow("many duplicates") << 1u << 4000 << 40;
    QTest::newRow("mostly unique, grows the ring") << 2u << 6000 << 100000;
    QTest::newRow("mixed") << 3u << 6000 << 800;
}

void TestConversation::randomOperationsMatchReference()
{
    QFETCH(quint32, seed);
    QFETCH(int, steps);
    QFETCH(int, idRange);
    QRandomGenerator rng(seed);
    Conversation c;
    Mirror mirror(c);
    QStringList ref;
    int tempCounter = 0;
    for (int step = 0; step < steps; ++step) {
        const int op = int(rng.bounded(100));
        if (op < 45) {  // arriving message, deduplicated
            const QString id = QString::number(rng.bounded(idRange));
            const bool added = c.appendUnique(msg(id));
            QCOMPARE(added, !ref.contains(id));
            if (added)
                ref << id;
        } else if (op < 55) {  // plain append (snapshot-like repeats allowed)
            const QString id = QString::number(rng.bounded(idRange));
            c.append(msg(id));
            ref << id;
        } else if (op < 65) {  // local copy
            const QString id = QStringLiteral("temp_%1").arg(++tempCounter);
            c.append(msg(id));
            ref << id;
        } else if (op < 80) {  // recall, usually of a stored id
            const QString id = !ref.isEmpty() && rng.bounded(4) != 0 ? ref.at(int(rng.bounded(ref.size())))
                                                                     : QString::number(rng.bounded(idRange));
            QCOMPARE(c.removeId(id), int(ref.removeAll(id)));
        } else if (op < 86) {  // own echo: every local copy goes
            const int before = ref.size();
            ref.removeIf([](const QString& id) { return id.startsWith(QLatin1String("temp_")); });
            QCOMPARE(c.removeLocal(), before - ref.size());
        } else if (op < 90) {  // an older page: above the first row, without ids already stored
            QList<ChatMessagePtr> page;
            QStringList added;
            const int n = int(rng.bounded(80));
            for (int i = 0; i < n; ++i) {
                const QString id = rng.bounded(10) == 0 ? QStringLiteral("temp_%1").arg(++tempCounter)
                                                        : QString::number(rng.bounded(idRange));
                page << msg(id);
                if (!ref.contains(id) && !added.contains(id))
                    added << id;
            }
            const int insertsBefore = mirror.inserts;
            QCOMPARE(c.prepend(page), added.size());
            QCOMPARE(mirror.inserts - insertsBefore, added.isEmpty() ? 0 : 1);  // one insert of rows 0..k-1
            ref = added + ref;
        } else if (op < 96) {
            const int max = int(rng.bounded(qMax(1, ref.size() + 1)));
            const int k = qMax(0, ref.size() - max);
            QCOMPARE(c.trimTo(max), k);
            ref.remove(0, k);
        } else if (op < 98) {
            QList<ChatMessagePtr> fresh;
            ref.clear();
            const int n = int(rng.bounded(300));
            for (int i = 0; i < n; ++i) {
                const QString id = QString::number(rng.bounded(idRange));
                fresh << msg(id);
                ref << id;
            }
            c.replace(fresh);
        } else {
            c.clear();
            ref.clear();
        }
        if (step % 250 == 0 || step == steps - 1) {
            verifyReads(c, ref);
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("diverged at step %1").arg(step)));
        }
        QCOMPARE(mirror.rows(), ref);
    }
}

void TestConversation::observableListReportsRuns()
{
    ObservableList<int> list;
    list.replace({1, 2, 2, 3, 2, 2, 2, 4});
    QList<std::pair<int, int>> removed;
    QObject ctx;
    QObject::connect(list.notifier(), &ListNotifier::aboutToRemove, &ctx, [&](int f, int l) {
        removed.append({f, l});
    });
    QCOMPARE(list.removeIf([](int v) { return v == 2; }), 5);
    // Last run first, so each pair names rows of the list as it is at that moment.
    QCOMPARE(removed, (QList<std::pair<int, int>>{{4, 6}, {1, 2}}));
    QCOMPARE(list.items(), QList<int>({1, 3, 4}));
    QCOMPARE(list.indexOf([](int v) { return v == 4; }), 2);
}

HALCYRA_TEST_GUILESS_MAIN(TestConversation)
#include "tst_conversation.moc"
