// KeyedRowsModel brings its rows to any new list with exact changes: the result equals the new
// list, the model stays consistent (QAbstractItemModelTester), nothing is reset, and rows that stay
// keep their identity (a persistent index follows its row).

#include "keyed_rows_model.h"
#include "test_main.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

// Each character of `keys` becomes one row, in order, and all rows share `version` as their value,
// so "aab" gives three rows of which two have the same key. An empty string gives an empty list.
QList<QVariantMap> rowsOf(const QString& keys, int version = 0)
{
    QList<QVariantMap> out;
    for (const QChar k : keys)
        out.append({{QStringLiteral("key"), QString(k)}, {QStringLiteral("value"), version}});
    return out;
}

// Undoes rowsOf for the keys: it joins them in row order, so a whole list can be compared as one
// string.
QString keysOf(const KeyedRowsModel& m)
{
    QString s;
    for (const QVariantMap& r : m.rows())
        s += r.value(QStringLiteral("key")).toString();
    return s;
}

}  // namespace

class TestKeyedRowsModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reachesAnyList_data();
    void reachesAnyList();
    void randomLists();
    void rowsKeepTheirIdentity();
};

void TestKeyedRowsModel::reachesAnyList_data()
{
    // The last three columns count signals, not rows. Clearing "abc" expects one removal because
    // the three rows are adjacent and go as one range, while filling expects an insertion per row.
    // In "replace" b stays between a and c, so their removals cannot be joined and count as two.
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("inserts");
    QTest::addColumn<int>("removals");
    QTest::addColumn<int>("moves");
    QTest::newRow("fill") << "" << "abc" << 3 << 0 << 0;
    QTest::newRow("empty") << "abc" << "" << 0 << 1 << 0;
    QTest::newRow("one goes") << "abc" << "ac" << 0 << 1 << 0;
    QTest::newRow("two added at the end") << "ab" << "abcd" << 2 << 0 << 0;
    QTest::newRow("swap") << "ab" << "ba" << 0 << 0 << 1;
    QTest::newRow("replace") << "abc" << "xbz" << 2 << 2 << 0;
    QTest::newRow("same") << "abc" << "abc" << 0 << 0 << 0;
    // Rows with equal keys must be matched one to one: both a's and the b are reused, so a single
    // move is enough and nothing is inserted or removed.
    QTest::newRow("repeated keys") << "aab" << "aba" << 0 << 0 << 1;
}

void TestKeyedRowsModel::reachesAnyList()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, inserts);
    QFETCH(int, removals);
    QFETCH(int, moves);
    KeyedRowsModel model("key", {"key", "value"});
    // Attached while the model is still empty, so the first fill is checked as well as the change
    // under test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.apply(rowsOf(from));
    // The spies start after the first apply, so they count only the signals of going from `from`
    // to `to`.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.apply(rowsOf(to));
    QCOMPARE(keysOf(model), to);
    QCOMPARE(inserted.size(), inserts);
    QCOMPARE(removed.size(), removals);
    QCOMPARE(moved.size(), moves);
    QCOMPARE(reset.size(), 0);
}

void TestKeyedRowsModel::randomLists()
{
    KeyedRowsModel model("key", {"key", "value"});
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A fixed seed repeats the same lists on every run, so a failing round can be reproduced.
    QRandomGenerator random(20261215);
    // One model lives through all rounds, so each list is the starting point for the next. Lists
    // have 0 to 7 keys drawn from a to f, which makes empty lists and repeated keys common.
    for (int round = 0; round < 300; ++round) {
        QString keys;
        const int n = int(random.bounded(8));
        for (int i = 0; i < n; ++i)
            keys += QChar(u'a' + int(random.bounded(6)));
        // The value differs from the previous round's, so a row that is kept must also take its
        // new value; the loop below reads it back through the second role.
        model.apply(rowsOf(keys, round % 3));
        QCOMPARE(keysOf(model), keys);
        for (int i = 0; i < n; ++i)
            QCOMPARE(model.data(model.index(i), Qt::UserRole + 2).toInt(), round % 3);
    }
}

void TestKeyedRowsModel::rowsKeepTheirIdentity()
{
    KeyedRowsModel model("key", {"key", "value"});
    model.apply(rowsOf("abcd"));
    // Held across the apply: once b is removed, the index must follow c from row 2 to row 1
    // instead of staying at its old position.
    const QPersistentModelIndex c = model.index(2);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    auto next = rowsOf("acd");
    next[1][QStringLiteral("value")] = 7;  // c changes its value
    model.apply(next);
    QVERIFY(c.isValid());
    QCOMPARE(c.row(), 1);
    QCOMPARE(c.data(Qt::UserRole + 2).toInt(), 7);
    // Rows a and d keep value 0, so only c may report a change.
    QCOMPARE(changed.size(), 1);
}

HALCYRA_TEST_GUILESS_MAIN(TestKeyedRowsModel)
#include "tst_keyed_rows_model.moc"
