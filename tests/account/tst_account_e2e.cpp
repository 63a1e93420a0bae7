// The account pages' rules against the companion server on 127.0.0.1: a user renames and changes the
// password, switches two-step verification on (the code computed here from the secret, RFC 6238),
// logs out, logs in with a code and switches it off again; a wrong code shows both messages; an
// administrator clears the hall and announces, and another client sees both; after a logout the
// next user of the same store sees nothing of the previous one.

#include "app_models.h"
#include "app_state.h"
#include "auth_view_state.h"
#include "authenticator.h"
#include "list_models.h"
#include "profile_view_state.h"
#include "server_process.h"
#include "test_main.h"
#include "two_fa_view_state.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

// One user's store with its models and the account pages' states.
struct Client {
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppModels> models;
    std::unique_ptr<ProfileViewState> profile;
    std::unique_ptr<AuthViewState> auth;

    explicit Client(const QString& baseUrl)
    {
        WsTiming timing;
        timing.authDelay = 20ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(baseUrl), timing);
        models = std::make_unique<AppModels>(*state);
        profile = std::make_unique<ProfileViewState>();
        profile->setStore(state.get());
        auth = std::make_unique<AuthViewState>();
        auth->setStore(state.get());
    }

    std::optional<QString> registerAs(const QString& name, const QString& password)
    {
        return QCoro::waitFor(state->registerUser(name, password, password));
    }
    bool connect()
    {
        state->connectIfNeeded();
        return QTest::qWaitFor([this] { return state->helloReceived(); }, 10000);
    }
    std::unique_ptr<TwoFAViewState> twoFAPage() const
    {
        auto page = std::make_unique<TwoFAViewState>();
        page->setStore(state.get());
        return page;
    }
};

}  // namespace

class TestAccountE2E : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void renameAndPassword();
    void twoStepVerification();
    void passwordLoginAsksForTheCode();
    void administratorClearsAndAnnounces();
    void nextUserSeesNothingOfThePrevious();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestAccountE2E::initTestCase()
{
    QVERIFY(oath_init() == OATH_OK);
    m_server = std::make_unique<ServerProcess>();
    if (!m_server->available())
        QSKIP("halcyra-server is not built");
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->trustInQt());
}

void TestAccountE2E::renameAndPassword()
{
    Client a(m_server->baseUrl());
    QCOMPARE(a.registerAs("amy", "first-pw-1"), std::nullopt);
    QVERIFY(a.connect());
    const UserPtr before = a.state->user();

    QCoro::waitFor(a.profile->changeUsername(QStringLiteral("  amelia  ")));
    QCOMPARE(a.state->userName(), QStringLiteral("amelia"));
    QCOMPARE(a.profile->userName(), QStringLiteral("amelia"));
    QCOMPARE(a.state->user()->id, before->id);
    QVERIFY(!a.state->toast());

    QCoro::waitFor(a.profile->changePassword(QStringLiteral("wrong-pw"), QStringLiteral("second-pw-2")));
    QVERIFY(a.state->toastText().startsWith(QStringLiteral("修改失败: ")));
    QCoro::waitFor(a.profile->changePassword(QStringLiteral("first-pw-1"), QStringLiteral("second-pw-2")));
    QCOMPARE(a.state->toastText(), QStringLiteral("密码修改成功"));
    QVERIFY(a.state->loggedIn());

    // The new name and password are the account's now.
    a.profile->logout();
    QTRY_VERIFY(!a.state->loggedIn());
    QCOMPARE(QCoro::waitFor(a.state->login("amelia", "first-pw-1")).has_value(), true);
    QCOMPARE(QCoro::waitFor(a.state->login("amelia", "second-pw-2")), std::nullopt);
    a.state->ws().disconnect();
}

void TestAccountE2E::twoStepVerification()
{
    Client a(m_server->baseUrl());
    QCOMPARE(a.registerAs("tina", "tina-pw-1"), std::nullopt);
    QVERIFY(a.connect());

    // On: a secret and its URI, then the first code.
    auto page = a.twoFAPage();
    QCOMPARE(page->mode(), QStringLiteral("off"));
    QCoro::waitFor(page->enable());
    QCOMPARE(page->mode(), QStringLiteral("confirm"));
    QVERIFY(!page->secret().isEmpty());
    QVERIFY(page->uri().startsWith(QStringLiteral("otpauth://totp/")));
    QVERIFY(page->uri().contains(QStringLiteral("secret=") + page->secret()));
    Authenticator app(page->secret());
    QVERIFY(app.valid());

    // A wrong code: the store's toast and the page's own line.
    page->setCode(app.wrong());
    QCoro::waitFor(page->confirm());
    QCOMPARE(page->error(), QStringLiteral("验证码错误，请重试"));
    QVERIFY(a.state->toastText().startsWith(QStringLiteral("确认失败: ")));
    QVERIFY(!a.state->totpEnabled());

    QSignalSpy finished(page.get(), &TwoFAViewState::finished);
    page->setCode(QStringLiteral(" ") + app.next() + QStringLiteral(" "));
    QCoro::waitFor(page->confirm());
    QCOMPARE(finished.size(), 1);
    QVERIFY(a.state->totpEnabled());
    QVERIFY(a.profile->totpEnabled());
    page.reset();

    // Out, and in again with the user name and a code.
    a.profile->logout();
    QTRY_VERIFY(!a.state->loggedIn());
    a.auth->_switchMode(true);
    a.auth->setUserName(QStringLiteral("tina"));
    a.auth->setCode(app.wrong());
    QCoro::waitFor(a.auth->submit());
    QVERIFY(!a.state->loggedIn());
    QVERIFY(a.auth->hasError());
    a.auth->setCode(app.next());
    QCoro::waitFor(a.auth->submit());
    QVERIFY2(a.state->loggedIn(), qPrintable(a.auth->errorText()));
    QVERIFY(a.state->totpEnabled());
    QVERIFY(a.connect());

    // Off, with a new code; the page opens in the "on" state.
    page = a.twoFAPage();
    QCOMPARE(page->mode(), QStringLiteral("on"));
    page->setCode(app.wrong());
    QCoro::waitFor(page->disable());
    QCOMPARE(page->error(), QStringLiteral("验证码错误，请重试"));
    QVERIFY(a.state->toastText().startsWith(QStringLiteral("关闭失败: ")));
    QVERIFY(a.state->totpEnabled());
    QSignalSpy off(page.get(), &TwoFAViewState::finished);
    page->setCode(app.next());
    QCoro::waitFor(page->disable());
    QCOMPARE(off.size(), 1);
    QVERIFY(!a.state->totpEnabled());

    // Code login is refused now; the password still works.
    a.profile->logout();
    QTRY_VERIFY(!a.state->loggedIn());
    QVERIFY(QCoro::waitFor(a.state->loginTotp("tina", app.next())).has_value());
    QCOMPARE(QCoro::waitFor(a.state->login("tina", "tina-pw-1")), std::nullopt);
    QVERIFY(!a.state->totpEnabled());
}

// With two-step verification on, the login form's password login is two steps: the server asks
// for the code, which the form asks for in place (name and password kept, the server's text on the
// code field, the field focused); a wrong code is cleared with the server's text; another user name
// leaves the step; the right code with the password logs in.
void TestAccountE2E::passwordLoginAsksForTheCode()
{
    Client a(m_server->baseUrl());
    QCOMPARE(a.registerAs("uma", "uma-pw-1"), std::nullopt);
    auto page = a.twoFAPage();
    QCoro::waitFor(page->enable());
    Authenticator app(page->secret());
    QVERIFY(app.valid());
    page->setCode(app.next());
    QCoro::waitFor(page->confirm());
    QVERIFY(a.state->totpEnabled());
    page.reset();
    a.profile->logout();
    QTRY_VERIFY(!a.state->loggedIn());

    QSignalSpy focus(a.auth.get(), &AuthViewState::codeFocusRequested);
    a.auth->setUserName(QStringLiteral("uma"));
    a.auth->setPassword(QStringLiteral("uma-pw-1"));
    QCoro::waitFor(a.auth->submit());
    QVERIFY(!a.state->loggedIn());
    QVERIFY(a.auth->_codeStep());
    QCOMPARE(a.auth->codeMessage(), QStringLiteral("请输入两步验证码"));
    QVERIFY(!a.auth->codeMessageIsError());
    QVERIFY(!a.auth->hasError());
    QCOMPARE(focus.size(), 1);
    QCOMPARE(a.auth->userName(), QStringLiteral("uma"));
    QCOMPARE(a.auth->password(), QStringLiteral("uma-pw-1"));

    a.auth->setCode(app.wrong());
    QCoro::waitFor(a.auth->submit());
    QVERIFY(!a.state->loggedIn());
    QVERIFY(a.auth->_codeStep());
    QCOMPARE(a.auth->codeMessage(), QStringLiteral("验证码错误"));
    QVERIFY(a.auth->codeMessageIsError());
    QCOMPARE(a.auth->code(), QString());
    QCOMPARE(focus.size(), 2);

    // Another name: the step ends; back to this one, the password asks again.
    a.auth->setUserName(QStringLiteral("uma2"));
    QVERIFY(!a.auth->_codeStep());
    QCOMPARE(a.auth->codeMessage(), QString());
    a.auth->setUserName(QStringLiteral("uma"));
    QCoro::waitFor(a.auth->submit());
    QVERIFY(a.auth->_codeStep());
    QVERIFY(!a.state->loggedIn());

    a.auth->setCode(app.next());
    QCoro::waitFor(a.auth->submit());
    QVERIFY2(a.state->loggedIn(), qPrintable(a.auth->errorText() + a.auth->codeMessage()));
    QVERIFY(a.state->totpEnabled());
    QVERIFY(a.connect());
    a.state->ws().disconnect();
}

void TestAccountE2E::administratorClearsAndAnnounces()
{
    Client admin(m_server->baseUrl()), other(m_server->baseUrl());
    QCOMPARE(admin.registerAs("root", "root-pw-1"), std::nullopt);
    QCOMPARE(other.registerAs("olga", "olga-pw-1"), std::nullopt);
    QVERIFY(admin.connect());
    QVERIFY(other.connect());
    QVERIFY(!admin.profile->isAdmin());
    QCOMPARE(admin.profile->roleLabel(), QStringLiteral("普通用户"));

    // Made an administrator while online: the fresh hello carries the flag.
    QByteArray out;
    QCOMPARE(m_server->admin({"set-role", "root", "admin"}, {}, &out), 0);
    QTRY_VERIFY_WITH_TIMEOUT(admin.profile->isAdmin(), 5000);
    QCOMPARE(admin.profile->roleColor(), QColor(0xF5, 0xB6, 0x4C));

    other.state->openRoom("global", "", other.state->hallName());
    other.state->sendMessage(QStringLiteral("大家好"));
    QTRY_VERIFY_WITH_TIMEOUT(admin.state->globalMessages().size() > 0 && other.state->globalMessages().size() > 0
                                 && other.state->globalMessages().localCount() == 0,
                             5000);

    admin.profile->clearHall();
    QTRY_COMPARE_WITH_TIMEOUT(other.state->globalMessages().size(), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(admin.state->globalMessages().size(), 0, 5000);

    QVERIFY(!admin.profile->_announce(QStringLiteral("   ")));
    QVERIFY(admin.profile->_announce(QStringLiteral("  今晚 22 点维护  ")));
    QTRY_COMPARE_WITH_TIMEOUT(other.state->announcement(), QStringLiteral("今晚 22 点维护"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(admin.state->announcement(), QStringLiteral("今晚 22 点维护"), 5000);
    admin.state->ws().disconnect();
    other.state->ws().disconnect();
}

void TestAccountE2E::nextUserSeesNothingOfThePrevious()
{
    Client a(m_server->baseUrl()), b(m_server->baseUrl());
    QCOMPARE(a.registerAs("first", "first-pw-1"), std::nullopt);
    QCOMPARE(b.registerAs("friendly", "friendly-pw-1"), std::nullopt);
    QVERIFY(a.connect());
    QVERIFY(b.connect());
    b.state->sendFriendRequest(QStringLiteral("first"));
    QTRY_COMPARE_WITH_TIMEOUT(a.state->friendRequests().size(), 1, 5000);
    QByteArray out;
    QCOMPARE(m_server->admin({"create-group", "秘密小组", "first"}, {}, &out), 0);
    QTRY_COMPARE_WITH_TIMEOUT(a.state->groups().size(), 1, 5000);
    a.state->openRoom("group", a.state->groups().at(0)->id, QStringLiteral("秘密小组"));
    a.state->sendMessage(QStringLiteral("只给组员看"));
    QTRY_VERIFY_WITH_TIMEOUT(a.state->onlineCount() >= 2, 5000);

    a.profile->logout();
    QTRY_VERIFY(!a.state->loggedIn());
    QVERIFY(a.state->ws().manualClose());
    QCOMPARE(a.models->friendRequests()->rowCount(), 0);
    QCOMPARE(a.models->groups()->rowCount(), 0);
    QCOMPARE(a.models->sessions()->rowCount(), 1);  // the hall entry only
    QCOMPARE(a.state->onlineCount(), 0);
    QVERIFY(!a.state->hasCurrentRoom());

    // Someone else on the same store: only their own world arrives.
    Client probe(m_server->baseUrl());
    QCOMPARE(probe.registerAs("second", "second-pw-1"), std::nullopt);
    probe.state->ws().disconnect();
    QCOMPARE(QCoro::waitFor(a.state->login("second", "second-pw-1")), std::nullopt);
    QCOMPARE(a.models->friendRequests()->rowCount(), 0);
    QCOMPARE(a.models->groups()->rowCount(), 0);
    QVERIFY(a.connect());
    QCOMPARE(a.state->myName(), QStringLiteral("second"));
    QCOMPARE(a.state->friendRequests().size(), 0);
    QCOMPARE(a.state->groups().size(), 0);
    QVERIFY(a.state->groupMessages().isEmpty());
    QCOMPARE(a.profile->userName(), QStringLiteral("second"));
    a.state->ws().disconnect();
    b.state->ws().disconnect();
}

HALCYRA_TEST_GUILESS_MAIN(TestAccountE2E)
#include "tst_account_e2e.moc"
