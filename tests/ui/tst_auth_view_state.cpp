// The login form's rules, driven through AuthViewState against a real AppState and a local HTTPS
// server that records what the form sent.

#include "app_state.h"
#include "app_state_test_access.h"
#include "auth_view_state.h"
#include "halcyra_app.h"
#include "https_fixture.h"
#include "server_address_state.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <boost/json.hpp>

namespace {

// Reads one text member of a JSON request body. A malformed body, a missing key or a member that
// is not text throws, so a wrong request cannot pass as an empty value.
QString memberOf(const QByteArray& body, const char* key)
{
    const auto value = boost::json::parse(std::string_view(body.constData(), size_t(body.size())));
    const auto& s = value.as_object().at(key).as_string();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

enum class Form { Password, Totp, Register };

// Expects a newly made form, which starts as the password login, so Password needs no step.
// Register toggles: on a form already in registration it would lead back to the password login.
void selectForm(AuthViewState& form, Form which)
{
    if (which == Form::Totp)
        form._switchMode(true);
    else if (which == Form::Register)
        form._toggleForm();
}

}  // namespace

// Lets Form travel through the QVariant-based test table (addColumn, QFETCH). The macro
// specialises a template and therefore stands outside the anonymous namespace.
Q_DECLARE_METATYPE(Form)

class TestAuthViewState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Has to come before the first connection: without the trusted test CA, Qt would refuse the
    // local server's certificate.
    void initTestCase() { TestCa::instance().trustInQt(); }

    // Runs before each test function and each data row, so request counts start at zero and nobody
    // is signed in. The server comes first because the store is built with its address.
    void init()
    {
        m_server = std::make_unique<HttpsFixture>();
        m_state = std::make_unique<AppState>(std::make_shared<ServerConfig>(m_server->baseUrl()));
    }

    // The store goes before the server it talks to.
    void cleanup()
    {
        m_state.reset();
        m_server.reset();
    }

    // Local validation: the text shown, nothing sent, the form not left busy.
    void rejectsLocally_data()
    {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");

        QTest::newRow("empty user") << Form::Password << ""
                                    << "pw"
                                    << ""
                                    << ""
                                    << "请输入用户名";
        // A tab counts as blank too, so the name is checked after trimming.
        QTest::newRow("user of spaces") << Form::Password << " \t "
                                        << "pw"
                                        << ""
                                        << ""
                                        << "请输入用户名";
        QTest::newRow("user of spaces, code form") << Form::Totp << "   "
                                                   << ""
                                                   << ""
                                                   << "123456"
                                                   << "请输入用户名";
        QTest::newRow("empty password") << Form::Password << "alice"
                                        << ""
                                        << ""
                                        << ""
                                        << "请输入密码";
        // One empty password field gives the "enter a password" text, not the mismatch text: the
        // check for empty fields comes before the comparison.
        QTest::newRow("register, empty confirm") << Form::Register << "alice"
                                                 << "pw"
                                                 << ""
                                                 << ""
                                                 << "请输入密码";
        QTest::newRow("register, empty password") << Form::Register << "alice"
                                                  << ""
                                                  << "pw"
                                                  << ""
                                                  << "请输入密码";
        QTest::newRow("register, mismatch") << Form::Register << "alice"
                                            << "pw1"
                                            << "pw2"
                                            << ""
                                            << "两次密码不一致";
        // "pw" and "pw " count as different, because passwords are compared without trimming.
        QTest::newRow("register, differ by a space") << Form::Register << "alice"
                                                     << "pw"
                                                     << "pw "
                                                     << ""
                                                     << "两次密码不一致";
        QTest::newRow("code empty") << Form::Totp << "alice"
                                    << "pw"
                                    << ""
                                    << ""
                                    << "请输入验证码";
        QTest::newRow("code of spaces") << Form::Totp << "alice"
                                        << "pw"
                                        << ""
                                        << "   "
                                        << "请输入验证码";
    }

    void rejectsLocally()
    {
        QFETCH(Form, form);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, code);
        QFETCH(QString, error);

        AuthViewState state;
        state.setStore(m_state.get());
        // The form is chosen before the fields are filled, since a change of form clears the code.
        selectForm(state, form);
        state.setUserName(user);
        state.setPassword(password);
        state.setConfirm(confirm);
        state.setCode(code);

        state._submit();
        QCOMPARE(state.errorText(), error);
        QVERIFY(state.hasError());
        QVERIFY(!state._busy());
        // Gives a request sent by mistake time to reach the server; without the wait the next
        // check could pass too early.
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(!m_state->loggedIn());
    }

    // What goes to the server: the user name and the code trimmed, passwords exactly as typed;
    // in code login the password field is ignored whatever it holds.
    void sendsTrimmedNameAndRawPasswords_data()
    {
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sent");

        // The key column names the member of the request body to look at, and sent is the exact
        // text expected there.
        QTest::newRow("password login") << Form::Password << "/api/login"
                                        << "password"
                                        << "  p w  ";
        QTest::newRow("registration") << Form::Register << "/api/register"
                                      << "password"
                                      << "  p w  ";
        QTest::newRow("code login") << Form::Totp << "/api/login-totp"
                                    << "code"
                                    << "123456";
    }

    void sendsTrimmedNameAndRawPasswords()
    {
        QFETCH(Form, form);
        QFETCH(QString, path);
        QFETCH(QString, key);
        QFETCH(QString, sent);

        m_server->setReply(200, R"({"token":"tok","user":{"id":"u1","username":"alice"}})");
        AuthViewState state;
        state.setStore(m_state.get());
        selectForm(state, form);
        state.setUserName(QStringLiteral("  alice \n"));
        state.setPassword(QStringLiteral("  p w  "));
        // Has to match the password including its spaces, or the registration would be refused
        // before anything is sent.
        state.setConfirm(QStringLiteral("  p w  "));
        state.setCode(QStringLiteral(" 123456 "));

        // Runs the event loop until the coroutine has ended, so the request and the session can be
        // checked right away.
        auto outcome = runTask(state.submit());
        QVERIFY(outcome.finished);
        QCOMPARE(m_server->requests().size(), 1);
        const auto& request = m_server->requests().first();
        QCOMPARE(QString::fromUtf8(request.target), path);
        QCOMPARE(memberOf(request.body, "username"), QStringLiteral("alice"));
        QCOMPARE(memberOf(request.body, key.toUtf8().constData()), sent);
        if (form == Form::Register)
            QCOMPARE(memberOf(request.body, "password2"), QStringLiteral("  p w  "));
        QVERIFY(m_state->loggedIn());
        QVERIFY(!state._busy());
        QVERIFY(!state.hasError());
    }

    // The password login's second step: once asked for, a code is needed before anything goes out
    // again (the text on the code field, nothing sent); the code goes with the name and password;
    // a change of form ends the step; an answer about a name changed meanwhile starts none.
    void codeStepRules()
    {
        // This answer stays in place for the later requests too, so even the one carrying the code
        // is told that a code is required. That is why the step is still on after it.
        m_server->setReply(401, R"({"error":"请输入两步验证码","totpRequired":true})");
        AuthViewState state;
        state.setStore(m_state.get());
        state.setUserName(QStringLiteral("alice"));
        state.setPassword(QStringLiteral("pw"));
        QVERIFY(runTask(state.submit()).finished);
        QVERIFY(state._codeStep());
        // Being asked for a code is the next step of the login, not a failure, although the status
        // is 401.
        QVERIFY(!state.hasError());

        state.setCode(QStringLiteral("  "));
        QVERIFY(runTask(state.submit()).finished);
        // The text equals the server's own, so it does not prove that the check was local; the
        // request count further down does.
        QCOMPARE(state.codeMessage(), QStringLiteral("请输入两步验证码"));
        QVERIFY(state.codeMessageIsError());
        QVERIFY(!state._busy());
        state.setCode(QStringLiteral(" 123456 "));
        QVERIFY(runTask(state.submit()).finished);
        // The empty code sent nothing: the code's request is the second one.
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(memberOf(m_server->requests().at(1).body, "code"), QStringLiteral("123456"));
        QCOMPARE(memberOf(m_server->requests().at(1).body, "password"), QStringLiteral("pw"));
        QVERIFY(state._codeStep());

        // There and back again: the form is the password login as before, but it has forgotten the
        // step and its message.
        state._switchMode(true);
        state._switchMode(false);
        QVERIFY(!state._codeStep());
        QCOMPARE(state.codeMessage(), QString());

        // Created only now, so the focus requests of the earlier rounds are not counted.
        QSignalSpy focus(&state, &AuthViewState::codeFocusRequested);
        state._submit();
        // The request for alice is already under way. Starting the step when its answer arrives
        // would ask for a code under the name bob, so the text is shown as an ordinary error and
        // the code field does not ask for focus.
        state.setUserName(QStringLiteral("bob"));  // before the answer about alice
        QTRY_VERIFY(!state._busy());
        QVERIFY(!state._codeStep());
        QCOMPARE(state.errorText(), QStringLiteral("请输入两步验证码"));
        QCOMPARE(focus.size(), 0);
    }

    // Busy while the request is out; the store's failure text replaces the error afterwards.
    void showsServerFailure()
    {
        m_server->setReply(401, R"({"error":"用户名或密码错误"})");
        AuthViewState state;
        state.setStore(m_state.get());
        state.setUserName(QStringLiteral("alice"));
        state.setPassword(QStringLiteral("wrong"));
        state._submit();
        // No event loop has run since _submit, so busy has to be set within that call; otherwise a
        // second tap could send the form twice.
        QVERIFY(state._busy());
        QVERIFY(!state.hasError());
        QTRY_VERIFY(!state._busy());
        QCOMPARE(state.errorText(), QStringLiteral("用户名或密码错误"));
        // The values stay for a corrected resubmit, and a new submit clears the old error.
        QCOMPARE(state.password(), QStringLiteral("wrong"));
        // The same wrong password again: the old error has to go at once, before the new answer is
        // in.
        state._submit();
        QVERIFY(!state.hasError());
        // Waits for the second answer, so the request is over before the form and the store are
        // torn down.
        QTRY_VERIFY(!state._busy());
    }

    void unreachableServerGivesPrefixedText()
    {
        // Port 1 on the local machine is expected to refuse the connection. The store is declared
        // before the form, so it outlives it.
        AppState offline(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
        AuthViewState state;
        state.setStore(&offline);
        state.setUserName(QStringLiteral("alice"));
        state.setPassword(QStringLiteral("pw"));
        state._submit();
        QTRY_VERIFY(!state._busy());
        // Only the prefix is fixed; the reason after it comes from the network layer and can
        // differ between systems.
        QVERIFY2(state.errorText().startsWith(QStringLiteral("登录失败: ")), qPrintable(state.errorText()));
    }

    // A server that accepts and never answers: the form is usable again after the time-out and
    // shows the ordinary failure text.
    void silentServerEndsBusy_data()
    {
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("expected");
        // Both kinds of login share one prefix; only registration has its own.
        QTest::newRow("login") << int(Form::Password) << QStringLiteral("登录失败: 请求超时");
        QTest::newRow("code login") << int(Form::Totp) << QStringLiteral("登录失败: 请求超时");
        QTest::newRow("register") << int(Form::Register) << QStringLiteral("注册失败: 请求超时");
    }

    void silentServerEndsBusy()
    {
        QFETCH(int, form);
        QFETCH(QString, expected);
        // The listening socket lets the connection come up, but nobody answers the TLS handshake,
        // so only the time-out can end the request.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        AppState store(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())));
        // Far below the five seconds QTRY_VERIFY waits by default, so the time-out is seen within
        // the check.
        store.api().setTimeout(std::chrono::milliseconds(200));
        AuthViewState state;
        state.setStore(&store);
        selectForm(state, Form(form));
        state.setUserName(QStringLiteral("alice"));
        state.setPassword(QStringLiteral("secret-pw"));
        // All fields are filled for whichever form is under test, so local validation lets each of
        // them through to the network.
        state.setConfirm(QStringLiteral("secret-pw"));
        state.setCode(QStringLiteral("123456"));
        state._submit();
        QVERIFY(state._busy());
        QTRY_VERIFY(!state._busy());
        QCOMPARE(state.errorText(), expected);
        QVERIFY(!store.loggedIn());
    }

    // Every change of form clears the code and the error and keeps the other fields.
    void formChanges_data()
    {
        QTest::addColumn<Form>("start");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("registerMode");
        QTest::addColumn<bool>("totpMode");

        QTest::newRow("password -> code") << Form::Password << "totp" << false << true;
        QTest::newRow("code -> password") << Form::Totp << "password" << false << false;
        // Choosing the mode that is already on counts as a change of form as well: it keeps the
        // mode but clears the code and the error.
        QTest::newRow("code -> code again") << Form::Totp << "totp" << false << true;
        QTest::newRow("password -> password again") << Form::Password << "password" << false << false;
        QTest::newRow("code -> register") << Form::Totp << "toggle" << true << false;
        QTest::newRow("register -> password") << Form::Register << "toggle" << false << false;
        // The code button leads straight out of registration, so the two modes are never on
        // together.
        QTest::newRow("register -> code button") << Form::Register << "totp" << false << true;
    }

    void formChanges()
    {
        QFETCH(Form, start);
        QFETCH(QString, action);
        QFETCH(bool, registerMode);
        QFETCH(bool, totpMode);

        AuthViewState state;
        state.setStore(m_state.get());
        selectForm(state, start);
        state.setUserName(QStringLiteral("alice"));
        state.setPassword(QStringLiteral("secret"));
        // Differs from the password on purpose, so that mixing up the two fields would show in the
        // checks at the end.
        state.setConfirm(QStringLiteral("secret2"));
        state.setCode(QStringLiteral("654321"));
        // The blank name makes the submit fail locally, which gives an error to clear without
        // involving the server. The name is put back afterwards to check that it is kept.
        state.setUserName(QString());
        state._submit();  // leaves an error behind
        QVERIFY(state.hasError());
        state.setUserName(QStringLiteral("alice"));

        // Starts after all the setters, so it counts the signals of the one action only.
        QSignalSpy changed(&state, &AuthViewState::changed);
        if (action == QLatin1String("totp"))
            state._switchMode(true);
        else if (action == QLatin1String("password"))
            state._switchMode(false);
        else
            state._toggleForm();

        // Mode, code and error change together but are announced once, so a listener does not see
        // a half-changed form.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(state._registerMode(), registerMode);
        QCOMPARE(state._totpMode(), totpMode);
        QVERIFY(!(state._registerMode() && state._totpMode()));
        QVERIFY(!state.hasError());
        QCOMPARE(state.code(), QString());
        QCOMPARE(state.userName(), QStringLiteral("alice"));
        QCOMPARE(state.password(), QStringLiteral("secret"));
        QCOMPARE(state.confirm(), QStringLiteral("secret2"));
    }

    void labels()
    {
        // No store is set: the labels follow from the form's mode alone.
        AuthViewState state;
        QCOMPARE(state.submitLabel(), QStringLiteral("登录"));
        QCOMPARE(state.toggleLabel(), QStringLiteral("没有账号？去注册"));
        state._switchMode(true);
        QCOMPARE(state.submitLabel(), QStringLiteral("验证码登录"));
        QCOMPARE(state.toggleLabel(), QStringLiteral("没有账号？去注册"));
        // Toggling from code login goes to registration, not back to the password form.
        state._toggleForm();
        QCOMPARE(state.submitLabel(), QStringLiteral("注册"));
        QCOMPARE(state.toggleLabel(), QStringLiteral("已有账号？去登录"));
    }

    // The form is gone before the store answers: the operation still ends, and its result is
    // dropped without touching the form.
    void lateResultAfterScreenIsGone()
    {
        m_server->setReply(401, R"({"error":"用户名或密码错误"})");
        // On the heap, so that it can be deleted while its request is still out.
        auto* state = new AuthViewState;
        state->setStore(m_state.get());
        state->setUserName(QStringLiteral("alice"));
        state->setPassword(QStringLiteral("pw"));
        // The task runs at once up to its first wait, so the form is already busy when submit
        // returns.
        QCoro::Task<void> pending = state->submit();
        QVERIFY(state->_busy());
        delete state;
        // The task outlives the form it was started on. It has to end without an exception and
        // without using the deleted object.
        const auto outcome = runTask(std::move(pending));
        QVERIFY(outcome.finished);
        QVERIFY(!outcome.error);
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(!m_state->loggedIn());
    }

    // The address saved in the server dialog is on disk and is the one the next start uses.
    void chosenAddressSurvivesRestart()
    {
        QTemporaryDir settings;
        // Points the settings made from here on at the temporary folder, so the user's own are
        // neither read nor changed.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        ServerAddressState dialog;
        dialog.setStore(m_state.get());
        QSignalSpy shown(&dialog, &ServerAddressState::storeChanged);
        dialog._open();
        QCOMPARE(dialog.address(), m_server->baseUrl());
        dialog.setAddress(QStringLiteral(" https://Chat.Example.org:9443/ "));
        QVERIFY(dialog._save());
        const QString chosen = QStringLiteral("https://chat.example.org:9443");
        QCOMPARE(m_state->baseUrl(), chosen);
        // The link's address is derived from the same choice, with wss for https and /ws added.
        QCOMPARE(m_state->ws().config().wsUrl(), QStringLiteral("wss://chat.example.org:9443/ws"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(dialog.current(), chosen);

        // Reads the file itself, because settings objects in one process can share values that are
        // not yet written to disk.
        QFile file(settings.filePath(QStringLiteral("Halcyra/Halcyra.conf")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains(chosen.toUtf8()));
        // A second application object stands for the next start: it gets no address from the test
        // and has to find the saved one.
        HalcyraApp restarted;
        QCOMPARE(restarted.appState().baseUrl(), chosen);
        QCOMPARE(restarted.appState().api().config().urlFor(QStringLiteral("/api/login")), chosen + "/api/login");
    }

    // A remembered address is checked again at start: a file edited by hand cannot point the
    // app at plain http.
    void startAddress_data()
    {
        QTest::addColumn<QVariant>("saved");
        QTest::addColumn<QString>("start");
        const QString fallback = ServerConfig::defaultBaseUrl();
        // An invalid QVariant means that nothing is written at all, which differs from saving an
        // empty text.
        QTest::newRow("nothing saved") << QVariant() << fallback;
        QTest::newRow("a saved address") << QVariant("https://chat.example.org") << "https://chat.example.org";
        QTest::newRow("plain http") << QVariant("http://chat.example.org") << fallback;
        QTest::newRow("not an address") << QVariant("chat server") << fallback;
        // A list is what the settings return for an unquoted value with a comma, which is easily
        // produced when editing the file by hand.
        QTest::newRow("not text") << QVariant(QStringList{"https://a", "https://b"}) << fallback;
    }
    void startAddress()
    {
        QFETCH(QVariant, saved);
        // A new folder for each row, so an address saved by one row cannot turn up in the next.
        QTemporaryDir settings;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        // The temporary settings object is destroyed at the end of the statement, which writes the
        // value out before savedBaseUrl reads it.
        if (saved.isValid())
            QSettings(QStringLiteral("Halcyra"), QStringLiteral("Halcyra")).setValue("server/baseUrl", saved);
        QTEST(ServerAddressState::savedBaseUrl(), "start");
    }

    // "测试连接" when the server takes the connection and never answers, and when the address is
    // typed anew while a test is out: the old verdict is dropped.
    void testConnectionEnds()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        ServerAddressState dialog;
        dialog.setStore(m_state.get());
        dialog.setTestTimeout(std::chrono::milliseconds(200));
        dialog.setAddress(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
        // First case: nothing changes during the test, so the time-out itself becomes the verdict.
        QVERIFY(runTask(dialog.test()).finished);
        QVERIFY(!dialog.testing());
        QCOMPARE(dialog.testResult(), QStringLiteral("连接超时"));
        QVERIFY(!dialog.testPassed());

        QCoro::Task<void> pending = dialog.test();
        QVERIFY(dialog.testing());
        // Second case: the new address ends the testing state at once, without waiting for the
        // time-out of the old test.
        dialog.setAddress(m_server->baseUrl());
        QVERIFY(!dialog.testing());
        // The old test still runs to its end. Its time-out belongs to an address no longer in the
        // field, so the result has to stay empty.
        QVERIFY(runTask(std::move(pending)).finished);
        QVERIFY(!dialog.testing());
        QCOMPARE(dialog.testResult(), QString());
    }

    // A login the server ended leaves its text on the login form that follows, with the user's
    // name filled in, until the user acts; a form made after that one starts clean.
    void endedLoginStaysOnTheForm_data()
    {
        // Either the word 4401, meaning the link is closed with that code, or a complete message
        // that the server pushes.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("text");
        QTest::newRow("login ended elsewhere (4401)") << "4401" << QStringLiteral("登录已失效，请重新登录");
        QTest::newRow("banned") << R"({"type":"banned","error":"账号已被封禁"})" << QStringLiteral("账号已被封禁");
        QTest::newRow("kicked") << R"({"type":"kicked","error":"你已被踢出"})" << QStringLiteral("你已被踢出");
    }

    void endedLoginStaysOnTheForm()
    {
        QFETCH(QString, how);
        QFETCH(QString, text);
        WssFixture link;
        WsTiming timing;
        timing.authDelay = std::chrono::milliseconds(10);
        AppState state(link.config(), timing);
        // Lets the toast vanish almost at once, so the test can check that the form's text does
        // not depend on it.
        state.setToastDuration(std::chrono::milliseconds(1));
        auto user = std::make_shared<User>();
        user->id = QStringLiteral("u1");
        user->username = QStringLiteral("阿丽");
        // The session has to exist before the link is opened, as the link belongs to a signed-in
        // user.
        AppStateTestAccess::signIn(state, QStringLiteral("tok"), user, false, true);
        state.connectIfNeeded();
        // Waits until the link is up and the app has sent its first frame, so the hello goes out
        // as an answer to it.
        QVERIFY(link.waitForLinks(1) && link.waitForFrames(0, 1));
        link.push(
            0,
            QStringLiteral(R"({"type":"hello","features":["auth-close-4401"],"self":{"id":"u1","username":"阿丽"}})"));
        // The login has to end on a link that was ready; ending it sooner would test a failed
        // connection instead.
        QTRY_VERIFY(state.linkReady());
        if (how == QLatin1String("4401"))
            link.closeLink(0, 4401);
        else
            link.push(0, how);
        QTRY_VERIFY(!state.loggedIn());

        // Made only after the login has ended, so the text and the name can come only from the
        // store.
        AuthViewState form;
        form.setStore(&state);
        QVERIFY(form.hasError());
        QCOMPARE(form.errorText(), text);
        QCOMPARE(form.userName(), QStringLiteral("阿丽"));
        // Not only the toast's moment: it stays while nothing is done.
        QTRY_VERIFY(!state.toastVisible());
        QCOMPARE(form.errorText(), text);
        // The next form (another login screen later) starts clean.
        AuthViewState later;
        // The first form has taken over the text and the name, so the same store has nothing left
        // for this one.
        later.setStore(&state);
        QVERIFY(!later.hasError());
        QCOMPARE(later.userName(), QString());
    }

private:
    // Declared before the store, so that even without cleanup the store would be destroyed first.
    std::unique_ptr<HttpsFixture> m_server;
    std::unique_ptr<AppState> m_state;
};

// The class with Q_OBJECT is defined in this source file, not in a header, so the code moc makes
// for it has to be included below.
HALCYRA_TEST_MAIN(TestAuthViewState)
#include "tst_auth_view_state.moc"
