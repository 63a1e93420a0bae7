// Walks through the account pages as a user would, in the real window against the companion
// server, and saves what it sees as PNG files: the profile page (user and administrator), its
// dialogs and the three states of the two-step page. The QR code on the screen is read back
// with zbarimg and the codes come from oathtool, as a phone would make them. Run by
// scripts/screenshots-account.sh under Xvfb; not a test.
//
//   account_screenshots <output dir>

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "server_process.h"
#include "theme.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

WindowWalk* g_walk = nullptr;

QQuickItem* item(const QString& name)
{
    return g_walk->item(name);
}
void fail(const char* what)
{
    g_walk->fail(what);
}
bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    return WindowWalk::waitFor(condition, ms);
}
void click(QQuickItem* target)
{
    g_walk->click(target);
}
void type(QQuickItem* field, const QString& text)
{
    g_walk->type(field, text);
}
void save(const QString& name)
{
    g_walk->save(name);
}

QObject* authForm()
{
    QQuickItem* view = item(QStringLiteral("authView"));
    return view ? view->property("form").value<QObject*>() : nullptr;
}

// The login screen, as a user fills it: password or code.
bool logIn(AppState& state, const QString& name, const QString& password, const QString& code = {})
{
    if (!waitFor([] { return g_walk->has(QStringLiteral("authView")); }))
        return false;
    QTest::qWait(300);
    if (!code.isEmpty())
        click(item(QStringLiteral("totpModeButton")));
    item(QStringLiteral("userField"))->setProperty("text", name);
    authForm()->setProperty("userName", name);
    if (code.isEmpty())
        type(item(QStringLiteral("passwordField")), password);
    else
        type(item(QStringLiteral("codeField")), code);
    click(item(QStringLiteral("submitButton")));
    return waitFor([&state] { return state.helloReceived(); }, 15000);
}

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The code an authenticator shows for a time step.
QString oathCode(const QString& secret, qint64 step)
{
    const QString when
        = QDateTime::fromSecsSinceEpoch(step * 30 + 1, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
    return run(QStringLiteral("oathtool"),
               {QStringLiteral("--totp"), QStringLiteral("-b"), QStringLiteral("--now=") + when, secret});
}

qint64 stepNow()
{
    return QDateTime::currentSecsSinceEpoch() / 30;
}

// Taps a settings item and waits until its dialog is open.
QObject* openDialog(const QString& itemName, const QString& dialogName)
{
    click(item(itemName));
    QObject* d = g_walk->popup(dialogName);
    g_walk->waitOpened(d);
    return d;
}

// Taps the dialog's confirming button and waits until the dialog is gone.
void confirm(QObject* d)
{
    if (!d)
        return fail("no dialog to confirm");
    click(d->findChild<QQuickItem*>(QStringLiteral("confirmButton")));
    g_walk->waitClosed(d);
}

void openProfile()
{
    click(item(QStringLiteral("navItem3")));
}

void openTwoFA(QQuickItem* stack)
{
    click(item(QStringLiteral("twoFAItem")));
    waitFor([stack] { return stack->property("depth").toInt() == 2 && !stack->property("busy").toBool(); });
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    ServerProcess server;
    if (!startCompanion(server))
        return 1;
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    AppWindow appWindow(state, app.out());
    if (!appWindow.window())
        return 1;
    WindowWalk& walk = appWindow.walk();
    g_walk = &walk;
    QQuickItem* stack = item(QStringLiteral("appStack"));

    // A new account through the login screen.
    waitFor([] { return g_walk->has(QStringLiteral("toggleLink")); });
    click(item(QStringLiteral("toggleLink")));
    authForm()->setProperty("userName", QStringLiteral("小明"));
    type(item(QStringLiteral("passwordField")), QStringLiteral("xiaoming-pw-1"));
    type(item(QStringLiteral("confirmField")), QStringLiteral("xiaoming-pw-1"));
    click(item(QStringLiteral("submitButton")));
    if (!waitFor([&state] { return state.helloReceived(); }, 15000))
        fail("registration");
    openProfile();
    save(QStringLiteral("profile-user.png"));

    // A new name and a new password through the dialogs.
    QObject* d = openDialog(QStringLiteral("changeUsernameItem"), QStringLiteral("usernameDialog"));
    item(QStringLiteral("newNameField"))->setProperty("text", QStringLiteral("  小明同学  "));
    save(QStringLiteral("profile-rename-dialog.png"));
    confirm(d);
    if (state.userName() != QStringLiteral("小明同学"))
        fail("rename");
    d = openDialog(QStringLiteral("changePasswordItem"), QStringLiteral("passwordDialog"));
    type(item(QStringLiteral("oldPasswordField")), QStringLiteral("xiaoming-pw-1"));
    type(item(QStringLiteral("newPasswordField")), QStringLiteral("xiaoming-pw-2"));
    save(QStringLiteral("profile-password-dialog.png"));
    confirm(d);
    if (!waitFor([&state] { return state.toastText() == QStringLiteral("密码修改成功"); }))
        fail("password change");

    // Out, and in again with the new name and password.
    QTest::qWait(2200);
    click(item(QStringLiteral("logoutItem")));
    if (!logIn(state, QStringLiteral("小明同学"), QStringLiteral("xiaoming-pw-2")))
        fail("login with the new password");
    openProfile();

    // Two-step verification on: scan the QR code off the screen, type the authenticator's code.
    openTwoFA(stack);
    save(QStringLiteral("twofa-off.png"));
    click(item(QStringLiteral("enableButton")));
    waitFor([] { return item(QStringLiteral("qrCode"))->isVisible(); });
    save(QStringLiteral("twofa-confirm.png"));
    const QString uri
        = run(QStringLiteral("zbarimg"),
              {QStringLiteral("-q"), QStringLiteral("--raw"), app.out() + QStringLiteral("/twofa-confirm.png")});
    const QString secret = QUrlQuery(QUrl(uri).query()).queryItemValue(QStringLiteral("secret"));
    std::printf("scanned %s\n", qPrintable(uri));
    if (secret.isEmpty())
        fail("reading the QR code");
    qint64 last = stepNow() - 1;
    type(item(QStringLiteral("confirmCodeField")), oathCode(secret, last));
    click(item(QStringLiteral("confirmButton")));
    if (!waitFor([&state, stack] { return state.totpEnabled() && stack->property("depth").toInt() == 1; }))
        fail("switching two-step verification on");
    save(QStringLiteral("profile-totp.png"));

    // Out, and in with the user name and a code.
    click(item(QStringLiteral("logoutItem")));
    if (!logIn(state, QStringLiteral("小明同学"), {}, oathCode(secret, ++last)))
        fail("login with a code");
    openProfile();

    // Off again, with a newer code (the server takes each step once, in order).
    openTwoFA(stack);
    save(QStringLiteral("twofa-on.png"));
    waitFor([last] { return stepNow() >= last; }, 35000);
    type(item(QStringLiteral("disableCodeField")), oathCode(secret, ++last));
    click(item(QStringLiteral("disableButton")));
    if (!waitFor([&state, stack] { return !state.totpEnabled() && stack->property("depth").toInt() == 1; }))
        fail("switching two-step verification off");

    // Made an administrator by the server's command line.
    if (server.admin({QStringLiteral("set-role"), QStringLiteral("小明同学"), QStringLiteral("admin")}) != 0)
        fail("set-role");
    if (!waitFor([&state] { return state.isAdmin(); }))
        fail("administrator flag");
    // The role label comes from the login's user record: in again to see "站长".
    waitFor([stack] { return !stack->property("busy").toBool(); });
    click(item(QStringLiteral("logoutItem")));
    if (!logIn(state, QStringLiteral("小明同学"), QStringLiteral("xiaoming-pw-2")))
        fail("login as administrator");
    openProfile();
    waitFor([&state] { return !state.toastVisible(); });
    save(QStringLiteral("profile-admin.png"));
    d = openDialog(QStringLiteral("announceItem"), QStringLiteral("announceDialog"));
    item(QStringLiteral("announcementField"))->setProperty("text", QStringLiteral("今晚 22:00 服务器维护"));
    save(QStringLiteral("profile-announce-dialog.png"));
    confirm(d);
    if (!waitFor([&state] { return !state.announcement().isEmpty(); }))
        fail("announcement");
    return walk.ok() ? 0 : 1;
}
