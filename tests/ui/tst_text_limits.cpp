// The server's lengths are counted in code points on this side too: a name or a message of
// emoji or CJK of exactly the limit is whole, one code point more is cut (names, at a code point)
// or refused (messages), and a surrogate pair is never split.

#include "chat_view_state.h"
#include "code_point_limit.h"
#include "test_main.h"
#include "text_limits.h"

#include <QTest>

namespace {
const QString kEmoji = QStringLiteral("😀");  // two UTF-16 units
const QString kCjk = QStringLiteral("山");
}  // namespace

class TestTextLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void length_data();
    void length();
    void nameField_data();
    void nameField();
    void messageCounter_data();
    void messageCounter();
};

void TestTextLimits::length_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("codePoints");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("latin") << QStringLiteral("abc") << 3;
    QTest::newRow("cjk") << kCjk.repeated(5) << 5;
    QTest::newRow("emoji") << kEmoji.repeated(5) << 5;
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) << 1;
    QTest::newRow("lone low then pair") << QString(QChar(0xDE00)) + kEmoji << 2;
}

void TestTextLimits::length()
{
    QFETCH(QString, text);
    QFETCH(int, codePoints);
    QCOMPARE(Limits::length(text), codePoints);
    QCOMPARE(Limits::length(text), int(text.toUcs4().size()));
}

void TestTextLimits::nameField_data()
{
    const int n = Limits::kNameChars;
    QTest::addColumn<QString>("before");  // the field's text
    QTest::addColumn<int>("at");  // where the input goes
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("cursor");
    QTest::newRow("emoji, the limit") << QString() << 0 << kEmoji.repeated(n) << kEmoji.repeated(n) << 2 * n;
    QTest::newRow("emoji, one more") << QString() << 0 << kEmoji.repeated(n + 1) << kEmoji.repeated(n) << 2 * n;
    QTest::newRow("cjk, the limit") << QString() << 0 << kCjk.repeated(n) << kCjk.repeated(n) << n;
    QTest::newRow("cjk, one more") << QString() << 0 << kCjk.repeated(n + 1) << kCjk.repeated(n) << n;
    // 19 CJK then an emoji fits; a second emoji is cut whole, not to a half pair.
    QTest::newRow("mixed, one more") << QString() << 0 << kCjk.repeated(n - 1) + kEmoji + kEmoji
                                     << kCjk.repeated(n - 1) + kEmoji << n + 1;
    // A full field takes nothing more, wherever the input goes; the text there stays.
    QTest::newRow("full, typed in front") << kEmoji.repeated(n) << 0 << kCjk << kEmoji.repeated(n) << 0;
    QTest::newRow("pasted in the middle") << kCjk.repeated(n - 2) << 2 << kEmoji.repeated(3)
                                          << kCjk.repeated(2) + kEmoji.repeated(2) + kCjk.repeated(n - 4) << 6;
}

void TestTextLimits::nameField()
{
    QFETCH(QString, before);
    QFETCH(int, at);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QFETCH(int, cursor);
    CodePointLimit limit;
    limit.setMaximum(Limits::kNameChars);
    // As a text field asks its validator: the text after the edit, the cursor after the input.
    QString text = before;
    text.insert(at, typed);
    int pos = at + int(typed.size());
    QCOMPARE(limit.validate(text, pos), QValidator::Acceptable);
    QCOMPARE(text, expected);
    QCOMPARE(pos, cursor);
    QVERIFY(Limits::length(text) <= Limits::kNameChars);
}

void TestTextLimits::messageCounter_data()
{
    const int max = Limits::kMessageChars;
    const int from = Limits::kCounterFromChars;
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("counter");
    QTest::addColumn<bool>("over");
    QTest::newRow("cjk below the counter") << kCjk.repeated(from - 1) << QString() << false;
    QTest::newRow("emoji below the counter") << kEmoji.repeated(from - 1) << QString() << false;
    QTest::newRow("emoji at the counter") << kEmoji.repeated(from) << QStringLiteral("%1/%2").arg(from).arg(max)
                                          << false;
    QTest::newRow("emoji, the limit") << kEmoji.repeated(max) << QStringLiteral("%1/%1").arg(max) << false;
    QTest::newRow("cjk, the limit") << kCjk.repeated(max) << QStringLiteral("%1/%1").arg(max) << false;
    QTest::newRow("emoji, one more") << kEmoji.repeated(max + 1) << QStringLiteral("%1/%2").arg(max + 1).arg(max)
                                     << true;
    QTest::newRow("cjk, one more") << kCjk.repeated(max + 1) << QStringLiteral("%1/%2").arg(max + 1).arg(max) << true;
    // What is sent is trimmed: the spaces around do not count.
    QTest::newRow("the limit with spaces") << QStringLiteral("  ") + kEmoji.repeated(max) + QStringLiteral("  ")
                                           << QStringLiteral("%1/%1").arg(max) << false;
}

void TestTextLimits::messageCounter()
{
    QFETCH(QString, typed);
    QFETCH(QString, counter);
    QFETCH(bool, over);
    ChatViewState chat;
    QCOMPARE(chat.counterText(typed), counter);
    QCOMPARE(chat.overLimit(typed), over);
}

HALCYRA_TEST_MAIN(TestTextLimits)
#include "tst_text_limits.moc"
