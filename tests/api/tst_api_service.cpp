// The REST client against a real HTTPS server on 127.0.0.1: request shape, reply and status
// rules, the group search, transport failures and the text form of its errors.

#include "api_service.h"
#include "https_fixture.h"
#include "test_ca.h"
#include "test_main.h"

#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <boost/json/serialize.hpp>
#include <functional>

namespace json = boost::json;

// Test tables store their cells as metatypes, so the error column of errorText_data needs this
// declaration. It has to stand at global scope, before the first use of the type.
Q_DECLARE_METATYPE(std::shared_ptr<std::exception>)

namespace {

// "ok:<json>", "api:<message>" ("api+code:<message>" when the reply asks for a two-step code),
// "type", "decode", "network:<text>" or "other:<text>".
template <typename T> QString describeError(const TaskOutcome<T>& r)
{
    // The first matching handler wins, so std::exception has to stay last: placed earlier it would
    // swallow the kinds derived from it, and their rows would read "other:" instead of "api:" or
    // "type".
    try {
        r.rethrow();
    } catch (const ApiException& e) {
        return (e.totpRequired() ? "api+code:" : "api:") + e.message();
    } catch (const JsonTypeError&) {
        return QStringLiteral("type");
    } catch (const DecodeError&) {
        return QStringLiteral("decode");
    } catch (const NetworkError& e) {
        return "network:" + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return "other:" + QString::fromUtf8(e.what());
    }
    // Reached when rethrow() throws nothing. Tests compare with an empty QString to mean success,
    // and those that must also know that the task ended check finished separately.
    return {};
}

QString describe(const TaskOutcome<json::object>& r)
{
    // The order matters: the value is dereferenced only after the task is known to have finished
    // without an error.
    if (!r.finished)
        return QStringLiteral("unfinished");
    if (r.error)
        return describeError(r);
    return "ok:" + QString::fromStdString(json::serialize(*r.value));
}

QString describe(const TaskOutcome<QList<SearchGroupPtr>>& r)
{
    if (!r.finished)
        return QStringLiteral("unfinished");
    if (r.error)
        return describeError(r);
    // The ids keep the order of the reply, so a client that sorted or reversed the groups would
    // fail the row expecting "groups:[g2,g1]".
    QStringList ids;
    for (const SearchGroupPtr& g : *r.value)
        ids << g->id;
    return "groups:[" + ids.join(',') + "]";
}

using Call = std::function<QCoro::Task<void>(ApiService&)>;

// Each operation with fixed arguments, reduced to "completes or throws".
QMap<QString, Call> operations()
{
    const QString token = QStringLiteral("tok");
    // The keys are what the op columns of the data tables name; an unknown key yields an empty
    // std::function, whose call throws std::bad_function_call. The lambdas capture nothing,
    // because a coroutine reads its captures through the closure object, which may be gone when it
    // resumes. The ApiService is held by reference and must outlive the task.
    return {
        {"login", [](ApiService& a) -> QCoro::Task<void> { co_await a.login("张三", "p w\"1"); }},
        {"login with code", [](ApiService& a) -> QCoro::Task<void> { co_await a.login("u", "p", "123456"); }},
        {"registerUser", [](ApiService& a) -> QCoro::Task<void> { co_await a.registerUser("u", "pa", "pb"); }},
        {"loginTotp", [](ApiService& a) -> QCoro::Task<void> { co_await a.loginTotp("u", "012345"); }},
        {"logout", [](ApiService& a) -> QCoro::Task<void> { co_await a.logout("tok"); }},
        {"changePassword",
         [](ApiService& a) -> QCoro::Task<void> { co_await a.changePassword("tok", "o", "n", "n2"); }},
        {"changeUsername", [](ApiService& a) -> QCoro::Task<void> { co_await a.changeUsername("tok", "新名字"); }},
        {"postMoment",
         [](ApiService& a) -> QCoro::Task<void> {
             // Built before co_await: GCC 12 cannot keep a char array temporary across it.
             const QList<QByteArray> images{QByteArray::fromHex("00ff10"), QByteArray("ab")};
             // The first image contains a zero byte and a byte above 0x7F, so handling it as text
             // would damage it. In the request the bytes 00 ff 10 become "AP8Q" and "ab" becomes
             // the padded "YWI=".
             co_await a.postMoment(QStringLiteral("tok"), QStringLiteral("hello\n世界"), images);
         }},
        {"postMoment no images",
         [](ApiService& a) -> QCoro::Task<void> { co_await a.postMoment("tok", "t", QList<QByteArray>{}); }},
        {"enable2FA", [](ApiService& a) -> QCoro::Task<void> { co_await a.enable2FA("tok"); }},
        {"confirm2FA", [](ApiService& a) -> QCoro::Task<void> { co_await a.confirm2FA("tok", "000111"); }},
        {"disable2FA", [](ApiService& a) -> QCoro::Task<void> { co_await a.disable2FA("tok", "999999"); }},
    };
}

// A reply every operation accepts.
const QByteArray kGoodReply
    = R"({"ok":true,"token":"t","user":{"id":"u1","username":"n"},"moment":{"id":"p1"},"secret":"S","uri":"U"})";

}  // namespace

// Runs the client against one shared HTTPS fixture that is created once for all tests. A test sets
// the reply, runs an operation to its end with runTask and compares the outcome as a short text,
// or inspects the requests the fixture recorded. Replies and handlers outlast the test that set
// them, so each test sets the reply it depends on, and a test that installs a handler has to
// remove it. Cases about broken, silent or untrusted servers build their own client.
class TestApiService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void postRequestShape_data();
    void postRequestShape();
    void postReplyRules_data();
    void postReplyRules();
    void failureReachesEveryOperation();
    void recordResults();
    void recordMemberMustBeObject_data();
    void recordMemberMustBeObject();
    void redirectNotFollowed();
    void search_data();
    void search();
    void searchEncoding_data();
    void searchEncoding();
    void transportFailures();
    void silentServerTimesOut();
    void untrustedCertificateRefused();
    void concurrentOperations();
    void destroyedWhileWaiting();
    void errorText_data();
    void errorText();

private:
    // Declared before the client, so that on destruction the client goes first and its server is
    // still there.
    std::unique_ptr<HttpsFixture> m_server;
    std::unique_ptr<ApiService> m_api;

    // The fixture has to exist first, because the client's configuration is built from its base
    // URL.
    void reset()
    {
        m_server = std::make_unique<HttpsFixture>();
        m_api = std::make_unique<ApiService>(std::make_shared<const ServerConfig>(m_server->baseUrl()));
    }
};

void TestApiService::initTestCase()
{
    // Trust comes before the first connection: a server whose certificate has no trusted signer
    // gets no request at all, as untrustedCertificateRefused shows.
    TestCa::instance().trustInQt();
    reset();
}

// Each row names an entry of operations() and gives the path and the exact body expected for its
// fixed arguments. The row name is just a label and may differ from the key, as "register" does
// from "registerUser".
void TestApiService::postRequestShape_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    // The password p w"1 holds a space and a quote, so the row also checks JSON escaping: the
    // quote has to arrive as \" in the body.
    QTest::newRow("login") << "login" << QByteArray("/api/login")
                           << QByteArray(R"({"username":"张三","password":"p w\"1"})");
    QTest::newRow("login with code") << "login with code" << QByteArray("/api/login")
                                     << QByteArray(R"({"username":"u","password":"p","code":"123456"})");
    QTest::newRow("register") << "registerUser" << QByteArray("/api/register")
                              << QByteArray(R"({"username":"u","password":"pa","password2":"pb"})");
    // Codes travel as strings. Sent as a number, 012345 would lose its leading zero and become
    // 12345.
    QTest::newRow("loginTotp") << "loginTotp" << QByteArray("/api/login-totp")
                               << QByteArray(R"({"username":"u","code":"012345"})");
    QTest::newRow("logout") << "logout" << QByteArray("/api/logout") << QByteArray(R"({"token":"tok"})");
    QTest::newRow("changePassword")
        << "changePassword" << QByteArray("/api/change-password")
        << QByteArray(R"({"token":"tok","oldPassword":"o","newPassword":"n","newPassword2":"n2"})");
    QTest::newRow("changeUsername") << "changeUsername" << QByteArray("/api/change-username")
                                    << QByteArray(R"({"token":"tok","newUsername":"新名字"})");
    QTest::newRow("postMoment") << "postMoment" << QByteArray("/api/moment-post")
                                << QByteArray(R"({"token":"tok","text":"hello\n世界","images":["AP8Q","YWI="]})");
    // A post without images still sends the member, as an empty array, rather than leaving it out.
    QTest::newRow("postMoment no images") << "postMoment no images" << QByteArray("/api/moment-post")
                                          << QByteArray(R"({"token":"tok","text":"t","images":[]})");
    QTest::newRow("enable2FA") << "enable2FA" << QByteArray("/api/2fa/enable") << QByteArray(R"({"token":"tok"})");
    QTest::newRow("confirm2FA") << "confirm2FA" << QByteArray("/api/2fa/confirm")
                                << QByteArray(R"({"token":"tok","code":"000111"})");
    QTest::newRow("disable2FA") << "disable2FA" << QByteArray("/api/2fa/disable")
                                << QByteArray(R"({"token":"tok","code":"999999"})");
}

void TestApiService::postRequestShape()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    // Requests of earlier tests are dropped, so that the count and first() below speak of this
    // operation alone.
    m_server->clearRequests();
    // This reply carries a user, a moment and a secret together, so operations that parse a record
    // find theirs and the same reply serves every row.
    m_server->setReply(200, kGoodReply);
    const auto r = runTask(operations().value(op)(*m_api));
    QVERIFY(r.finished);
    QCOMPARE(describeError(r), QString());
    // Exactly one request: an extra call or a repeated POST would fail here.
    QCOMPARE(m_server->requests().size(), 1);
    const HttpsFixture::Request& req = m_server->requests().first();
    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.target, path);
    QCOMPARE(req.body, body);  // exact bytes: UTF-8, keys in order
    QCOMPARE(req.headerValues("Content-Type"), QList<QByteArray>{"application/json"});
    // The token travels in the JSON body, so no header may carry credentials, and Qt must not add
    // a cookie or caching header of its own.
    for (const char* absent : {"Authorization", "Cookie", "Cache-Control"})
        QVERIFY2(req.headerValues(absent).isEmpty(), absent);
}

// The rows fix the order of the checks. The body must first parse as UTF-8 JSON ("decode"), then
// be an object ("type"), and only then does the status count: from 400 on the call fails with the
// reply's error text, or with "HTTP <status>" when that is missing or null. An error of another
// type, or a totpRequired that is not a bool, is itself a "type" failure.
void TestApiService::postReplyRules_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("expected");
    const QByteArray js = "application/json";
    QTest::newRow("200 empty object") << 200 << QByteArray("{}") << js << "ok:{}";
    QTest::newRow("200 keeps member order")
        << 200 << QByteArray(R"({"user":{"id":"u"},"token":"t"})") << js << R"(ok:{"user":{"id":"u"},"token":"t"})";
    QTest::newRow("201 created") << 201 << QByteArray(R"({"a":1})") << js << R"(ok:{"a":1})";
    // This row and the next mark the border: the same body is a success at 399, error member
    // included, and a failure at 400.
    QTest::newRow("399 with error is success") << 399 << QByteArray(R"({"error":"x"})") << js << R"(ok:{"error":"x"})";
    QTest::newRow("400 with error") << 400 << QByteArray(R"({"error":"x"})") << js << "api:x";
    QTest::newRow("401 chinese error") << 401 << QByteArray(R"({"error":"用户名或密码错误"})") << js
                                       << "api:用户名或密码错误";
    QTest::newRow("500 empty object") << 500 << QByteArray("{}") << js << "api:HTTP 500";
    QTest::newRow("401 asks for the code")
        << 401 << QByteArray(R"({"error":"请输入两步验证码","totpRequired":true})") << js << "api+code:请输入两步验证码";
    QTest::newRow("401 code flag false") << 401 << QByteArray(R"({"error":"x","totpRequired":false})") << js
                                         << "api:x";
    // A flag of the wrong type is not taken as true or false; it replaces the server's error text
    // with a type error.
    QTest::newRow("401 code flag not a bool") << 401 << QByteArray(R"({"error":"x","totpRequired":"yes"})") << js
                                              << "type";
    QTest::newRow("503 error null") << 503 << QByteArray(R"({"error":null})") << js << "api:HTTP 503";
    // Decoding comes before the status, so a proxy's HTML page gives "decode" and not "api:HTTP
    // 502".
    QTest::newRow("502 html") << 502 << QByteArray("<html><body>Bad Gateway</body></html>") << QByteArray("text/html")
                              << "decode";
    QTest::newRow("403 numeric error") << 403 << QByteArray(R"({"error":7})") << js << "type";
    QTest::newRow("409 object error") << 409 << QByteArray(R"({"error":{"m":"x"}})") << js << "type";
    QTest::newRow("200 array body") << 200 << QByteArray("[]") << js << "type";
    QTest::newRow("200 string body") << 200 << QByteArray(R"("ok")") << js << "type";
    // The object check also comes before the status: the error text inside the array is not looked
    // at.
    QTest::newRow("404 array body") << 404 << QByteArray(R"([{"error":"x"}])") << js << "type";
    QTest::newRow("200 empty body") << 200 << QByteArray() << js << "decode";
    // A 204 has no body by definition, yet the client still demands a JSON object, so this success
    // status is reported as a failure.
    QTest::newRow("204 no content") << 204 << QByteArray() << QByteArray() << "decode";
    QTest::newRow("200 truncated json") << 200 << QByteArray(R"({"token":)") << js << "decode";
    // The bytes FF and FE cannot occur in UTF-8. In the next row C3 opens a two-byte sequence, but
    // a quote follows where the second byte should be.
    QTest::newRow("200 malformed utf8") << 200 << QByteArray("{\"token\":\"\xff\xfe\"}") << js << "decode";
    QTest::newRow("400 malformed utf8") << 400 << QByteArray("{\"error\":\"\xc3\"}") << js << "decode";
    // The body is read as UTF-8 whatever the header declares; read as ISO-8859-1, the two
    // characters would turn into six.
    QTest::newRow("declared charset ignored")
        << 200 << QByteArray(R"({"n":"中文"})") << QByteArray("application/json; charset=iso-8859-1")
        << R"(ok:{"n":"中文"})";
    // Every reply with a status goes by the status rules, whatever Qt makes of the status itself
    // (401 and 407 become authentication errors of Qt's own, with their own texts).
    for (const int status : {401, 407, 429, 500}) {
        const QByteArray n = QByteArray::number(status);
        QTest::newRow(n + " status first, with error")
            << status << QByteArray(R"({"error":"服务器说不行"})") << js << "api:服务器说不行";
        QTest::newRow(n + " status first, without error")
            << status << QByteArray("{}") << js << "api:HTTP " + QString::number(status);
    }
}

void TestApiService::postReplyRules()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, expected);
    // One reply serves both calls below, since it stays in place until another is set.
    m_server->setReply(status, body, contentType);
    // login returns the parsed object, so a success shows the JSON itself. changePassword has no
    // value to show, which is why an expected "ok:" text turns into an empty string in the second
    // check.
    QCOMPARE(describe(runTask(m_api->login("u", "p"))), expected);
    // An operation without a result judges the reply the same way.
    QCOMPARE(describeError(runTask(m_api->changePassword("t", "o", "n", "n"))),
             expected.startsWith("ok:") ? QString() : expected);
}

// Operations without a result still validate the reply the same way.
void TestApiService::failureReachesEveryOperation()
{
    // Iterating over the whole map means that an operation added to operations() is covered here
    // as well. The map is kept in a local variable because the iterators point into it.
    const auto ops = operations();
    for (auto it = ops.begin(); it != ops.end(); ++it) {
        m_server->setReply(500, "{}");
        QCOMPARE(describeError(runTask(it.value()(*m_api))), QStringLiteral("api:HTTP 500"));
        // The second reply fails at another stage: the status is fine but the body is an array.
        // Together the two show that no operation skips either the status check or the object
        // check.
        m_server->setReply(200, "[1]");
        QCOMPARE(describeError(runTask(it.value()(*m_api))), QStringLiteral("type"));
    }
}

void TestApiService::recordResults()
{
    m_server->setReply(200, R"({"ok":true,"user":{"id":"u1","username":"新名字","totpEnabled":true}})");
    const auto user = runTask(m_api->changeUsername("tok", "新名字"));
    QVERIFY(!user.error);
    QCOMPARE((*user.value)->id, QStringLiteral("u1"));
    QCOMPARE((*user.value)->username, QStringLiteral("新名字"));
    QCOMPARE((*user.value)->totpEnabled, std::optional<bool>(true));

    // The like is sent as the number 1 and expected as the string "1": likes are converted, unlike
    // a user's id, where a number is a type error.
    m_server->setReply(200, R"({"moment":{"id":"p1","text":"t","likes":[1],"comments":[{"text":"c"}]}})");
    const auto moment = runTask(m_api->postMoment("tok", "t", {}));
    QVERIFY(!moment.error);
    QCOMPARE((*moment.value)->id, QStringLiteral("p1"));
    QCOMPARE((*moment.value)->likes, QStringList{"1"});
    QCOMPARE((*moment.value)->comments.size(), 1);

    m_server->setReply(200,
                       R"({"ok":true,"secret":"JBSWY3DPEHPK3PXP","uri":"otpauth://totp/H:u?secret=JBSWY3DPEHPK3PXP"})");
    const auto totp = runTask(m_api->enable2FA("tok"));
    QVERIFY(!totp.error);
    QVERIFY(totp.value->ok);
    QCOMPARE(totp.value->secret, std::optional<QString>("JBFHX9CSUMMI2IFV"));

    // An empty object is accepted here: a missing ok reads as false and a missing secret stays
    // unset, so the caller has to look at ok and not just at the absence of an error. A user or
    // moment that is missing fails instead.
    m_server->setReply(200, "{}");
    const auto off = runTask(m_api->enable2FA("tok"));
    QVERIFY(!off.error);
    QVERIFY(!off.value->ok);
    QVERIFY(!off.value->secret);
}

// All rows arrive with status 200 and expect "type". A record that is missing, null or of another
// kind fails, and so does a bad member inside it, even two levels down as in a comment's time.
void TestApiService::recordMemberMustBeObject_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("user missing") << "changeUsername" << QByteArray(R"({"ok":true})");
    QTest::newRow("user null") << "changeUsername" << QByteArray(R"({"user":null})");
    QTest::newRow("user string") << "changeUsername" << QByteArray(R"({"user":"u1"})");
    QTest::newRow("user bad member") << "changeUsername" << QByteArray(R"({"user":{"id":1}})");
    QTest::newRow("moment missing") << "postMoment" << QByteArray("{}");
    QTest::newRow("moment array") << "postMoment" << QByteArray(R"({"moment":[]})");
    QTest::newRow("moment deep") << "postMoment" << QByteArray(R"({"moment":{"comments":[{"time":"x"}]}})");
    // A missing ok counts as false, but one that is present must be a real bool; the string "true"
    // is refused.
    QTest::newRow("totp ok string") << "enable2FA" << QByteArray(R"({"ok":"true"})");
}

void TestApiService::recordMemberMustBeObject()
{
    QFETCH(QString, op);
    QFETCH(QByteArray, body);
    m_server->setReply(200, body);
    // Failing the call keeps a half-read record from reaching the caller as a result.
    QCOMPARE(describeError(runTask(operations().value(op)(*m_api))), QStringLiteral("type"));
}

// A 3xx reply is judged as it stands; the body (with the token in it) is never re-posted elsewhere.
void TestApiService::redirectNotFollowed()
{
    m_server->clearRequests();
    HttpsFixture::Reply redirect;
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // would send the login's password a second time.
    redirect.status = 307;
    redirect.body = R"({"moved":true})";
    redirect.headers = {{"Location", m_server->baseUrl().toUtf8() + "/elsewhere"}};
    m_server->enqueue(redirect);
    // 307 lies below 400, so by the ordinary reply rules the body is returned as a success.
    QCOMPARE(describe(runTask(m_api->login("u", "p"))), QStringLiteral(R"(ok:{"moved":true})"));
    // Location points back at this same fixture, so a followed redirect would show up as a second
    // request.
    QCOMPARE(m_server->requests().size(), 1);
}

// The search has rules of its own: the HTTP status is ignored, and only an ok that is the boolean
// false makes it fail, with the reply's error or a default text. Otherwise missing or null groups
// give an empty list, while groups of another type or with a bad element are a type error.
void TestApiService::search_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("404 with empty groups") << 404 << QByteArray(R"({"groups":[]})") << "groups:[]";
    QTest::newRow("500 with groups") << 500 << QByteArray(R"({"ok":true,"groups":[{"id":"g2"},{"id":"g1"}]})")
                                     << "groups:[g2,g1]";
    QTest::newRow("ok false without error") << 200 << QByteArray(R"({"ok":false})") << "api:搜索失败";
    QTest::newRow("ok false error null") << 200 << QByteArray(R"({"ok":false,"error":null})") << "api:搜索失败";
    // Once ok is false the groups are not used, even though the reply carries one.
    QTest::newRow("ok false with error") << 200
                                         << QByteArray(R"({"ok":false,"error":"请先登录","groups":[{"id":"g"}]})")
                                         << "api:请先登录";
    QTest::newRow("ok false numeric error") << 200 << QByteArray(R"({"ok":false,"error":5})") << "type";
    // The string "false" is not the boolean false, so the search goes on to read groups, and null
    // there counts as empty.
    QTest::newRow("ok string false, groups null")
        << 200 << QByteArray(R"({"ok":"false","groups":null})") << "groups:[]";
    QTest::newRow("ok null") << 200 << QByteArray(R"({"ok":null,"groups":[{"id":"g"}]})") << "groups:[g]";
    QTest::newRow("ok 0 is not false") << 200 << QByteArray(R"({"ok":0})") << "groups:[]";
    // An error text alone does not fail a search, not even with status 400; compare "400 with
    // error" in postReplyRules_data, where it does.
    QTest::newRow("error without ok false ignored") << 400 << QByteArray(R"({"error":"x"})") << "groups:[]";
    QTest::newRow("groups missing") << 200 << QByteArray("{}") << "groups:[]";
    QTest::newRow("groups object") << 200 << QByteArray(R"({"groups":{}})") << "type";
    QTest::newRow("groups string") << 200 << QByteArray(R"({"groups":"g"})") << "type";
    QTest::newRow("group element null") << 200 << QByteArray(R"({"groups":[null]})") << "type";
    QTest::newRow("group element number") << 200 << QByteArray(R"({"groups":[1]})") << "type";
    // The count has to be a whole number: 1.5 is refused rather than rounded.
    QTest::newRow("group bad member") << 200 << QByteArray(R"({"groups":[{"memberCount":1.5}]})") << "type";
    QTest::newRow("array body") << 200 << QByteArray("[]") << "type";
    QTest::newRow("html body") << 502 << QByteArray("<html></html>") << "decode";
}

void TestApiService::search()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    m_server->setReply(status, body);
    QCOMPARE(describe(runTask(m_api->searchGroups("k"))), expected);
}

// The expected values are those of JavaScript's encodeURIComponent: letters, digits and -_.!~*'()
// stay as they are, and every other character becomes the percent-encoded bytes of its UTF-8 form,
// in upper-case hex.
void TestApiService::searchEncoding_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("space and ampersand") << "a b&c" << QByteArray("a%20b%26c");
    QTest::newRow("chinese") << "中文" << QByteArray("%E4%B8%AD%E6%96%87");
    QTest::newRow("unreserved marks kept") << "Az09-_.!~*'()" << QByteArray("Az09-_.!~*'()");
    // Each of these would change the meaning of the URL if left raw: & and = would split the
    // parameter, # would cut off the rest, + may be read as a space, and a bare % would look like
    // the start of an escape.
    QTest::newRow("reserved encoded") << "a+b=c/d?e#f%g" << QByteArray("a%2Bb%3Dc%2Fd%3Fe%23f%25g");
    QTest::newRow("more reserved") << ",;:@$[]\"<>\\^`{|}"
                                   << QByteArray("%2C%3B%3A%40%24%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D");
    // In a QString the emoji is a surrogate pair. It has to be encoded as one code point of four
    // bytes, not as two separate halves.
    QTest::newRow("emoji") << "😀" << QByteArray("%F0%9F%98%80");
    QTest::newRow("control and newline") << "\t\n" << QByteArray("%09%0A");
    QTest::newRow("empty") << "" << QByteArray("");
}

void TestApiService::searchEncoding()
{
    QFETCH(QString, keyword);
    QFETCH(QByteArray, encoded);
    // The encoder is checked alone first, then through a whole request, so a failure tells whether
    // the encoding or the building of the URL is wrong.
    QCOMPARE(ApiService::encodeUriComponent(keyword).toLatin1(), encoded);
    m_server->clearRequests();
    m_server->setReply(200, R"({"ok":true,"groups":[]})");
    QCOMPARE(describe(runTask(m_api->searchGroups(keyword))), QStringLiteral("groups:[]"));
    QCOMPARE(m_server->requests().size(), 1);
    const HttpsFixture::Request& req = m_server->requests().first();
    QCOMPARE(req.method, QByteArray("GET"));
    // The target is compared as it came over the wire: QUrl must neither decode %20 nor encode the
    // percent signs again to %2520.
    QCOMPARE(req.target, "/api/search-groups?keyword=" + encoded);
    QVERIFY(req.body.isEmpty());
    QVERIFY(req.headerValues("Content-Type").isEmpty());
}

void TestApiService::transportFailures()
{
    // A port nobody listens on.
    QTcpServer probe;
    // Port 0 lets the system choose a free port. Its number has to be read before close(), since a
    // server that is not listening reports 0.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    ApiService closed(std::make_shared<const ServerConfig>(QStringLiteral("https://127.0.0.1:%1").arg(closedPort)));
    QCOMPARE(describe(runTask(closed.login("u", "p"))), QStringLiteral("network:Connection refused"));
    QCOMPARE(describe(runTask(closed.searchGroups("k"))), QStringLiteral("network:Connection refused"));

    // The server takes the request and drops the connection without an answer: a failure, and the
    // POST is not silently sent again (Qt's client would otherwise re-send it up to three times).
    m_server->setHandler([](const HttpsFixture::Request&) {
        HttpsFixture::Reply r;
        r.hangUp = true;
        return r;
    });
    m_server->clearRequests();
    const auto lost = runTask(m_api->changePassword("tok", "old", "new", "new"));
    // Removed before the checks, because a failing check returns from the test at once and would
    // leave the later tests with a server that hangs up.
    m_server->setHandler({});
    QVERIFY(lost.finished);
    QCOMPARE(describeError(lost), QStringLiteral("network:Connection closed"));
    // The server did receive the request, so it may have acted on it; sending a password change
    // again could then apply it twice.
    QCOMPARE(m_server->requests().size(), 1);
    // Only the prefix is compared, since the body is whatever reply the fixture was last given.
    QVERIFY2(describe(runTask(m_api->login("u", "p"))).startsWith("ok:"), "the service works on afterwards");
}

// A server that takes the connection and never says anything: every call fails after the time-out
// as a network failure with its own text, and the service works on afterwards.
void TestApiService::silentServerTimesOut()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> accepted;  // held open, never read from or written to
    // Connections are taken off the queue as they come, so that the client sees an accepted
    // connection and not a refused one.
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection())
            accepted << s;
    });
    // A separate client keeps the shortened time-out away from m_api, which the other tests share.
    ApiService api(
        std::make_shared<const ServerConfig>(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())));
    QCOMPARE(api.timeout(), std::chrono::milliseconds(30000));
    // The default is checked first and then cut, so the three calls below take about 0.9 seconds
    // instead of 90.
    api.setTimeout(std::chrono::milliseconds(300));
    // The server does not answer the TLS handshake either, so the deadline has to cover connecting
    // as well as waiting for a reply.
    QCOMPARE(describe(runTask(api.login("u", "p"))), QStringLiteral("network:请求超时"));
    QCOMPARE(describe(runTask(api.searchGroups("k"))), QStringLiteral("network:请求超时"));
    QCOMPARE(describeError(runTask(api.logout("t"))), QStringLiteral("network:请求超时"));
    // Shows that the client really got through, so the time-outs come from the silence and not
    // from an unreachable port.
    QVERIFY(!accepted.isEmpty());
    // The leading :: is needed because the test method errorText hides the free function of the
    // same name.
    QCOMPARE(::errorText(NetworkError("请求超时")), QStringLiteral("请求超时"));

    // A reply that is complete in time is not cut short by the deadline.
    ApiService live(std::make_shared<const ServerConfig>(m_server->baseUrl()));
    live.setTimeout(std::chrono::milliseconds(5000));
    m_server->setReply(200, R"({"a":1})");
    QCOMPARE(describe(runTask(live.login("u", "p"))), QStringLiteral(R"(ok:{"a":1})"));
    // The sockets are children of the server. Deleting them here, while it still exists, takes
    // them off its list, so they are not deleted twice.
    qDeleteAll(accepted);
}

// A server whose certificate no trusted authority signed is refused before any request is sent.
void TestApiService::untrustedCertificateRefused()
{
    QTemporaryDir dir;
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   dir.filePath("k.pem"), "-out", dir.filePath("c.pem"), "-days", "1", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    HttpsFixture rogue(dir.filePath("c.pem"), dir.filePath("k.pem"));
    rogue.setReply(200, R"({"token":"stolen"})");
    ApiService api(std::make_shared<const ServerConfig>(rogue.baseUrl()));
    const QString outcome = describe(runTask(api.login("u", "secret")));
    // The rest of the text comes from the TLS layer and may differ between versions, so just the
    // kind of failure is fixed.
    QVERIFY2(outcome.startsWith("network:"), qPrintable(outcome));
    // Nothing was recorded, so the user name and password were not sent to the untrusted server.
    QVERIFY(rogue.requests().isEmpty());
}

// Several operations may be outstanding at once; each gets its own reply.
void TestApiService::concurrentOperations()
{
    // A POST gets its own path back, so a reply delivered to the wrong call can be recognised:
    // login would then show "/api/logout".
    m_server->setHandler([](const HttpsFixture::Request& req) {
        HttpsFixture::Reply r;
        r.body = req.method == "GET" ? R"({"groups":[{"id":"g"}]})" : R"({"path":")" + req.target + R"("})";
        return r;
    });
    auto results = std::make_shared<QStringList>();
    // The list is passed as a shared pointer by value, which puts a copy in the coroutine's frame
    // and keeps the list alive as long as the coroutine may write to it.
    auto both = [](ApiService& api, std::shared_ptr<QStringList> out) -> QCoro::Task<void> {
        // A QCoro task starts running when it is created, so all three requests are under way
        // before the first co_await. Awaiting each call on its own line would run them one after
        // another and test nothing about overlap.
        auto login = api.login("a", "b");
        auto search = api.searchGroups("x");
        auto logout = api.logout("t");
        const json::object l = co_await std::move(login);
        const QList<SearchGroupPtr> s = co_await std::move(search);
        co_await std::move(logout);
        *out << QString::fromStdString(json::serialize(l)) << s.value(0)->id;
    };
    const auto r = runTask(both(*m_api, results));
    m_server->setHandler({});
    QCOMPARE(describeError(r), QString());
    QCOMPARE(*results, (QStringList{R"({"path":"/api/login"})", "g"}));
}

// The service (and its network manager) may go away while a request is still waiting for its
// answer, as at shutdown: the requests are abandoned (the client closes its connection) and no
// call completes afterwards against freed memory.
void TestApiService::destroyedWhileWaiting()
{
    QTcpServer silent;  // accepts TCP connections and never speaks TLS
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    auto api = std::make_unique<ApiService>(
        std::make_shared<const ServerConfig>(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())));
    enum Outcome { Waiting, Completed, Failed };
    // The outcomes are shared with the coroutines, so one that resumed late would still write to
    // live memory and not to a finished stack frame.
    auto login = std::make_shared<Outcome>(Waiting);
    auto search = std::make_shared<Outcome>(Waiting);
    // Every ending is turned into an outcome here, so the test can tell a call that failed from
    // one still suspended.
    auto call = [](ApiService& a, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            co_await a.login("u", "p");
            *out = Completed;
        } catch (const std::exception&) {
            *out = Failed;
        }
    };
    auto searchCall = [](ApiService& a, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            co_await a.searchGroups("k");
            *out = Completed;
        } catch (const std::exception&) {
            *out = Failed;
        }
    };
    auto t1 = call(*api, login);
    auto t2 = searchCall(*api, search);
    // The service may only be destroyed once a connection exists; earlier, the test would not
    // cover a request in progress.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 5000);
    QTcpSocket* held = silent.nextPendingConnection();
    // Confirms that both calls are still suspended, so whatever changes afterwards is due to the
    // destruction.
    QCOMPARE(*login, Waiting);
    QCOMPARE(*search, Waiting);
    api.reset();
    // The peer turning unconnected shows that the client closed its side. Waiting here also runs
    // the event loop, which gives a stray completion the chance to show itself before the checks
    // below.
    QTRY_COMPARE(held->state(), QAbstractSocket::UnconnectedState);
    // Staying suspended and failing are both accepted; what must not happen is a result from a
    // service that no longer exists.
    QVERIFY(*login != Completed);
    QVERIFY(*search != Completed);
}

// The errors are held as std::exception pointers, so errorText has to work from the dynamic type
// or from what(). The std::runtime_error row stands for exceptions that are not among the client's
// own kinds.
void TestApiService::errorText_data()
{
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("api message alone") << std::shared_ptr<std::exception>(std::make_shared<ApiException>("密码错误"))
                                       << "密码错误";
    QTest::newRow("api http status") << std::shared_ptr<std::exception>(std::make_shared<ApiException>("HTTP 500"))
                                     << "HTTP 500";
    QTest::newRow("network") << std::shared_ptr<std::exception>(std::make_shared<NetworkError>("Connection refused"))
                             << "Connection refused";
    QTest::newRow("type error") << std::shared_ptr<std::exception>(std::make_shared<JsonTypeError>("bad type"))
                                << "bad type";
    QTest::newRow("other") << std::shared_ptr<std::exception>(std::make_shared<std::runtime_error>("boom")) << "boom";
}

void TestApiService::errorText()
{
    QFETCH(std::shared_ptr<std::exception>, error);
    QFETCH(QString, text);
    // Dereferencing passes the base class by reference, so the object is not sliced and keeps its
    // real type.
    QCOMPARE(::errorText(*error), text);
    QCOMPARE(QString::fromUtf8(error->what()), text);  // the text form carries no type name or prefix
}

HALCYRA_TEST_GUILESS_MAIN(TestApiService)
#include "tst_api_service.moc"
