// Renders the login screen (its three forms) and the home screen to PNG files, for a person to
// look at. Run by scripts/screenshots.sh under Xvfb; not a test.
//
//   ui_screenshots <output dir>

#include "app_models.h"
#include "app_state_test_access.h"
#include "halcyra_app.h"
#include "screenshot_walk.h"
#include "test_ca.h"
#include "test_singletons.h"
#include "theme.h"

#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

bool save(QQuickWindow* window, const QString& path)
{
    QTest::qWait(400);  // let spinners, pictures and layouts settle
    const bool ok = window->grabWindow().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

QObject* authForm(QQuickWindow* window)
{
    auto* view = window->findChild<QQuickItem*>(QStringLiteral("authView"));
    return view ? view->property("form").value<QObject*>() : nullptr;
}

}  // namespace

int main(int argc, char* argv[])
{
    ScreenshotApp app(argc, argv);
    const QString& out = app.out();
    TestCa::instance().trustInQt();

    // A server that accepts and never answers: requests stay outstanding, so the busy button
    // and the home screen's first reconnecting notice can be seen.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, 0);
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())));
    AppWindow appWindow(state, out);
    QQuickWindow* window = appWindow.window();
    if (!window)
        return 1;

    bool ok = save(window, out + QStringLiteral("/login.png"));
    QObject* form = authForm(window);
    if (!form)
        return 1;
    form->setProperty("userName", QStringLiteral("小明"));
    QMetaObject::invokeMethod(form, "_switchMode", Q_ARG(bool, true));
    form->setProperty("code", QStringLiteral("123"));
    ok &= save(window, out + QStringLiteral("/login-code.png"));
    QMetaObject::invokeMethod(form, "_toggleForm");
    form->setProperty("password", QStringLiteral("secret"));
    form->setProperty("confirm", QStringLiteral("secreT"));
    QMetaObject::invokeMethod(form, "_submit");
    ok &= save(window, out + QStringLiteral("/register-error.png"));
    QMetaObject::invokeMethod(form, "_toggleForm");
    QMetaObject::invokeMethod(form, "_submit");  // busy: the spinner in the button
    ok &= save(window, out + QStringLiteral("/login-busy.png"));

    const auto signIn = [&state](const QString& name, const QString& avatar = QString()) {
        auto user = std::make_shared<User>();
        user->id = QStringLiteral("u-test");
        user->username = name;
        if (!avatar.isEmpty())
            user->avatar = avatar;
        AppStateTestAccess::signIn(state, QStringLiteral("test-token"), user, false, true);
    };
    signIn(QStringLiteral("张三"));
    state.showToast(QStringLiteral("连接断开，正在后台自动重连… 😀"));
    ok &= save(window, out + QStringLiteral("/home.png"));
    state.setTabIndex(2);
    AppStateTestAccess::setLinkUp(state, true);
    state.showToast(QStringLiteral("已重新连接"));
    ok &= save(window, out + QStringLiteral("/home-discover.png"));
    signIn(QStringLiteral("🐱猫"));
    state.setTabIndex(3);
    ok &= save(window, out + QStringLiteral("/home-emoji-avatar.png"));
    TestImages pictures;  // a local HTTPS server with a green picture
    signIn(QStringLiteral("张三"), pictures.serverUrl() + QStringLiteral("/me.png"));
    QTest::qWait(600);
    ok &= save(window, out + QStringLiteral("/home-picture-avatar.png"));
    return ok ? 0 : 1;
}
