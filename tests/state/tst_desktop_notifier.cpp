// Desktop notices on a real session bus: a private dbus-daemon started by the test, and a small
// notification service in this process that owns org.freedesktop.Notifications and records what
// it is sent. The store raises the notices from events fed through the real dispatcher.

#include "app_state_test_access.h"
#include "desktop_notifier.h"
#include "state_support.h"
#include "test_main.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace statetest;

namespace {

// What a notification server is sent, kept in order.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Keeps just the arguments the tests assert on. The icon, hints and timeout are dropped in
    // Notify().
    struct Call {
        QString app;
        uint replaces;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Call> calls;
    // Without "body-markup" in this default list, the notifier is expected to send body text
    // unescaped. The markup test appends it.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};

public Q_SLOTS:
    // The slots are exported by name through ExportAllSlots, so their names and parameter types
    // form the D-Bus signature. Changing a type here would stop the notifier's calls from
    // matching.
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app, uint replaces, const QString& /*icon*/, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& /*hints*/, int /*timeout*/)
    {
        calls.append(Call{app, replaces, summary, body, actions});
        // The call is already appended at this point, so the first notice gets id 100 + 1 = 101
        // and the second 102. A call that replaces a notice gets the same id back, as a real
        // server does. The tests rely on the 101.
        return replaces ? replaces : uint(100 + calls.size());
    }
    void CloseNotification(uint /*id*/) { }
};

// A session bus of the test's own, ended with the test.
class PrivateBus {
public:
    // --nofork keeps the daemon as this process's direct child, so the destructor can end it.
    // --print-address makes it write its address as a line on standard output. If it fails to
    // start or stays silent for ten seconds, the address remains empty and initTestCase() reports
    // that.
    PrivateBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    // Qt keeps bus connections by name and hands back the existing one for a name in use. The
    // service and the client therefore need different names to be two real peers on the bus, and
    // each test disconnects its names when done.
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address, name); }
    QString address;

private:
    QProcess m_daemon;
};

// A store that is already signed in as "me" and has had its hello. The friends' names in that
// hello are what the notices should show as summaries, and g1 is the group that gets muted.
class Store : public AppState {
public:
    Store() : AppState()
    {
        auto u = std::make_shared<User>();
        u->id = QStringLiteral("me");
        u->username = QStringLiteral("Me");
        AppStateTestAccess::signIn(*this, QStringLiteral("tok"), u);
        feed(*this,
             hello("me",
                   R"("features":["read-marks"],)"
                   R"("friends":[{"id":"bob","username":"Bob"},{"id":"cat","username":"Cat"}],)"
                   R"("groups":[{"id":"g1","name":"G1","owner":"me","members":["me","bob"]}])"));
    }
};

}  // namespace

class TestDesktopNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_settings.isValid());
        // Must come before a test builds a store: the path applies to QSettings objects created
        // afterwards, and settings then land in the temporary directory instead of the user's own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
        QVERIFY2(!m_bus.address.isEmpty(), "dbus-daemon did not start");
    }
    void noticesReachTheService();
    void withoutServiceNoticesComeBack();
    void markupServiceGetsEscapedText();

private:
    QTemporaryDir m_settings;
    // Built together with the test object, so the daemon has been started before initTestCase()
    // looks at its address.
    PrivateBus m_bus;
};

void TestDesktopNotifier::noticesReachTheService()
{
    QDBusConnection serviceBus = m_bus.connect(QStringLiteral("service"));
    QVERIFY(serviceBus.isConnected());
    NotificationService service;
    // The object goes on the connection before the name is claimed, so a client that sees the name
    // owned also finds the object behind it.
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    Store state;
    DesktopNotifier notifier(m_bus.connect(QStringLiteral("client")));
    notifier.attach(state);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);

    // A direct message while the window is not active: one notice, sender and one line, plain.
    feed(state, message("dm", "m1", "bob", "hello <b>there</b>\nsecond line", {{"to", "me"}}));
    // The service lives in this same thread, so the call is only recorded once the event loop
    // runs. A plain QCOMPARE here would come too early.
    QTRY_COMPARE(service.calls.size(), 1);
    QCOMPARE(service.calls.at(0).app, QStringLiteral("Halcyra"));
    QCOMPARE(service.calls.at(0).summary, QStringLiteral("Bob"));
    // The line break becomes a space, and the tags stay as typed because the service did not
    // announce markup.
    QCOMPARE(service.calls.at(0).body, QStringLiteral("hello <b>there</b> second line"));
    // Actions come as alternating key and label, so entry 0 is the key that ActionInvoked later
    // carries. value() yields an empty string for an empty list, which fails the comparison
    // instead of asserting.
    QCOMPARE(service.calls.at(0).actions.value(0), QStringLiteral("default"));

    // The hall and a muted group stay silent; the next direct message proves nothing came between.
    state.setMuted("group", "g1", true);
    feed(state, message("global", "h1", "bob", "hall"));
    feed(state, message("group", "q1", "bob", "muted", {{"gid", "g1"}}));
    feed(state, message("dm", "m2", "cat", "from cat", {{"to", "me"}}));
    QTRY_COMPARE(service.calls.size(), 2);
    QCOMPARE(service.calls.at(1).summary, QStringLiteral("Cat"));
    QCOMPARE(service.calls.at(1).body, QStringLiteral("from cat"));
    // Cat's room has had no notice yet, so this one is new (0) and receives id 102.
    QCOMPARE(service.calls.at(1).replaces, 0u);

    // A second message of the same room replaces its notice.
    feed(state, message("dm", "m3", "bob", "again", {{"to", "me"}}));
    QTRY_COMPARE(service.calls.size(), 3);
    // 101 is the id the service returned for Bob's first notice. Cat's 102 in between must not be
    // taken for it.
    QCOMPARE(service.calls.at(2).replaces, 101u);

    // Clicking the notice opens that conversation.
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    QDBusMessage signal
        = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The id must be unsigned, since the signal's signature is a uint followed by a string.
    signal << 101u << QStringLiteral("default");
    QVERIFY(serviceBus.send(signal));
    QTRY_COMPARE(activated.size(), 1);
    QCOMPARE(state.currentRoom(), (Room{"dm", "bob", "Bob"}));
    QCOMPARE(undelivered.size(), 0);

    // The bus is shared by all tests here, and the next one needs the name to have no owner.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

void TestDesktopNotifier::withoutServiceNoticesComeBack()
{
    // Nobody owns the name: every notice comes back for the tray, and nothing waits on the bus.
    Store state;
    DesktopNotifier notifier(m_bus.connect(QStringLiteral("lonely")));
    notifier.attach(state);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    feed(state, message("dm", "m1", "bob", "hi", {{"to", "me"}}));
    QTRY_COMPARE(undelivered.size(), 1);
    // The arguments are summary, body and the room as "type:id", enough for a tray to show the
    // notice and open the right conversation.
    QCOMPARE(undelivered.at(0), (QVariantList{"Bob", "hi", "dm:bob"}));
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));

    // No bus at all: the same.
    DesktopNotifier unconnected(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"), "none"));
    QSignalSpy back(&unconnected, &DesktopNotifier::undelivered);
    unconnected.notify("s", "b", "dm:bob");
    // No event loop runs between the two lines, so undelivered has to be emitted inside notify()
    // itself when there is no connection.
    QCOMPARE(back.size(), 1);
}

void TestDesktopNotifier::markupServiceGetsEscapedText()
{
    QDBusConnection serviceBus = m_bus.connect(QStringLiteral("markup-service"));
    NotificationService service;
    // Set before the object is registered, so the notifier sees markup support whenever it asks.
    service.capabilities << QStringLiteral("body-markup");
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    DesktopNotifier notifier(m_bus.connect(QStringLiteral("markup-client")));
    notifier.notify("s", "a <b> & c", "dm:bob");
    QTRY_COMPARE(service.calls.size(), 1);
    // Each special character is escaped exactly once. Replacing "&" after "<" would give
    // "&amp;lt;" instead.
    QCOMPARE(service.calls.at(0).body, QStringLiteral("a &lt;b&gt; &amp; c"));
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("markup-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("markup-client"));
}

HALCYRA_TEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktop_notifier.moc"
