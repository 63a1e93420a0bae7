// The one way a failure becomes text: what a failed operation shows after its prefix, and when the
// server's own message stands alone.

#include "api_service.h"
#include "error_text.h"
#include "records.h"
#include "test_main.h"

#include <QTest>
#include <functional>
#include <stdexcept>

using Thrower = std::function<void()>;
Q_DECLARE_METATYPE(Thrower)

class TestErrorText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failureText_data();
    void failureText();
};

// Each row: what is thrown, and the text after the prefix "失败: " and with the server's text alone.
void TestErrorText::failureText_data()
{
    QTest::addColumn<Thrower>("thrower");
    QTest::addColumn<QString>("afterPrefix");
    QTest::addColumn<QString>("alone");
    QTest::newRow("server message") << Thrower([] { throw ApiException(QStringLiteral("用户名或密码错误")); })
                                    << "失败: 用户名或密码错误" << "用户名或密码错误";
    QTest::newRow("network") << Thrower([] { throw NetworkError("请求超时"); }) << "失败: 请求超时"
                             << "失败: 请求超时";
    QTest::newRow("decode") << Thrower([] { throw JsonTypeError("\"user\" is not an object"); })
                            << "失败: \"user\" is not an object" << "失败: \"user\" is not an object";
    QTest::newRow("no exception class") << Thrower([] { throw 7; }) << "失败: 未知错误" << "失败: 未知错误";
}

void TestErrorText::failureText()
{
    QFETCH(Thrower, thrower);
    QFETCH(QString, afterPrefix);
    QFETCH(QString, alone);
    std::exception_ptr error;
    try {
        thrower();
    } catch (...) {
        error = std::current_exception();
    }
    const QString prefix = QStringLiteral("失败: ");
    QCOMPARE(::failureText(error, prefix), afterPrefix);
    QCOMPARE(::failureText(error, prefix, ServerText::Alone), alone);
    QCOMPARE(prefix + ::errorText(error), afterPrefix);
}

HALCYRA_TEST_GUILESS_MAIN(TestErrorText)
#include "tst_error_text.moc"
