// The app against the companion server: register through the login screen, the home screen's
// start-up step connects the link, the hello arrives; the server goes away and comes back on the
// same port, and the home screen shows each step.

#include "app_models.h"
#include "app_state.h"
#include "halcyra_app.h"
#include "server_process.h"
#include "test_main.h"
#include "theme.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Drives the real QML window against a live server process, within one test object whose slots
// build on each other. Setup starts the server, then builds the store, the models and the engine
// on top of it; the first test signs in and waits for the hello, and the second takes that session
// through a server stop and restart. Checks compare the store's state with what the QML items,
// found by object name, show on screen.
Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

using namespace std::chrono_literals;

class TestShellE2e : public QObject {
    Q_OBJECT

private:
    // Searches the window afresh on each call, so polling checks notice items that appear or go
    // away; gives null when the window or the child is missing.
    template <typename T = QQuickItem> T* item(const char* name) const
    {
        return m_window ? m_window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // A hidden or missing toast gives an empty string, so a polled comparison keeps waiting until
    // the expected text is visible.
    QString toastShown() const
    {
        auto* toast = item("toast");
        auto* text = item("toastText");
        return toast && text && toast->isVisible() ? text->property("text").toString() : QString();
    }
    bool noticeShown() const
    {
        auto* notice = item("reconnectNotice");
        return notice && notice->isVisible();
    }

    ServerProcess m_server;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<AppModels> m_models;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    QStringList m_toasts;  // every toast text the store raised, in order

private Q_SLOTS:
    void initTestCase()
    {
        buildTheme(*qGuiApp);
        if (!m_server.available())
            QSKIP("halcyra-server is not built");
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        QVERIFY(m_server.trustInQt());

        // With waits of at most 400 ms, several reconnect attempts fit inside the 10 and 15 second
        // limits used below.
        WsTiming timing;
        timing.authDelay = 50ms;
        timing.reconnectStep = 100ms;
        timing.reconnectMin = 100ms;
        timing.reconnectMax = 400ms;
        // The server must already be running, because its base URL is read once here.
        m_state = std::make_unique<AppState>(std::make_shared<ServerConfig>(m_server.baseUrl()), timing);
        connect(m_state.get(), &AppState::changed, this, [this] {
            // The store can signal a change while the same toast is still up, so a text equal to
            // the last entry is not added; two identical toasts in a row leave one entry.
            if (m_state->toastVisible() && (m_toasts.isEmpty() || m_toasts.last() != m_state->toastText()))
                m_toasts << m_state->toastText();
        });
        m_models = std::make_unique<AppModels>(*m_state);
        m_engine = std::make_unique<QQmlApplicationEngine>();
        HalcyraApp::prepareEngine(*m_engine, m_state.get(), m_models.get());
        m_engine->load(HalcyraApp::windowUrl());
        QVERIFY(!m_engine->rootObjects().isEmpty());
        m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        QCOMPARE(m_window->title(), QStringLiteral("Halcyra"));
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }

    void cleanupTestCase()
    {
        // Goes from user to used: the engine holds raw pointers to the models and the store, and
        // the models refer to the store. The window goes with the engine, so m_window must not be
        // used afterwards.
        m_engine.reset();
        m_models.reset();
        m_state.reset();
        m_server.stop();
    }

    void registerReachesHomeAndHello()
    {
        auto* auth = item("authView");
        QVERIFY(auth);
        QVERIFY(!m_state->loggedIn());
        auto* form = auth->property("form").value<QObject*>();
        QVERIFY(form);
        QMetaObject::invokeMethod(form, "_toggleForm");
        QVERIFY(form->property("registerMode").toBool());
        // The spaces around the name are deliberate: the store must end up with the trimmed name.
        form->setProperty("userName", QStringLiteral("  壳测试  "));
        form->setProperty("password", QStringLiteral("s3cret pass"));
        form->setProperty("confirm", QStringLiteral("s3cret pass"));
        QMetaObject::invokeMethod(form, "_submit");
        QVERIFY(form->property("busy").toBool());

        QTRY_VERIFY_WITH_TIMEOUT(m_state->loggedIn(), 10000);
        QCOMPARE(m_state->userName(), QStringLiteral("壳测试"));
        QTRY_VERIFY(item("homeView"));
        QTRY_VERIFY(!item("authView"));
        // The start-up step, after the home screen's first frame, opens the link.
        QTRY_VERIFY_WITH_TIMEOUT(m_state->helloReceived(), 10000);
        QVERIFY(m_state->helloEverReceived());
        QTRY_VERIFY(!noticeShown());
        QCOMPARE(item("railAvatar")->property("name").toString(), QStringLiteral("壳测试"));
    }

    void serverLossAndReturn()
    {
        // Relies on the link opened by the previous test, so running this one alone skips it.
        if (!m_state || !m_state->helloReceived())
            QSKIP("not connected");
        m_toasts.clear();
        m_server.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!m_state->helloReceived(), 10000);
        QTRY_VERIFY(noticeShown());
        QTRY_COMPARE_WITH_TIMEOUT(toastShown(), QStringLiteral("连接断开，正在后台自动重连…"), 5000);
        QVERIFY(m_state->loggedIn());

        const quint16 port = m_server.port();
        // The store keeps the address it was built with, so the server has to return on the same
        // port to be found.
        QVERIFY2(m_server.start(port), qPrintable(m_server.errorString()));
        QCOMPARE(m_server.port(), port);
        QTRY_VERIFY_WITH_TIMEOUT(m_state->helloReceived(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(toastShown(), QStringLiteral("已重新连接"), 5000);
        QTRY_VERIFY(!noticeShown());
        QVERIFY2(m_toasts.contains(QStringLiteral("连接断开，正在后台自动重连…")), qPrintable(m_toasts.join('|')));
    }
};

HALCYRA_TEST_MAIN(TestShellE2e)
#include "tst_shell_e2e.moc"
