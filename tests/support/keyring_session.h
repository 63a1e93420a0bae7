#pragma once
// A scratch home, a private session bus that starts no service by itself and, when asked, an
// unlocked gnome-keyring on it: a real Secret Service that never reaches the user's own keyring or
// settings. A process keeps the first bus its keyring library opens, so a test adopts one session
// for its whole life, before anything opened a bus or the settings.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <signal.h>
#include <sys/prctl.h>

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

// A scratch home, a session bus that starts no service by itself (so no keyring appears unless
// the test starts one) and, when asked, an unlocked gnome-keyring on it.
class KeyringSession {
public:
    ~KeyringSession()
    {
        if (m_keyring.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_keyring.processId()), SIGCONT);
            m_keyring.terminate();
            m_keyring.waitForFinished();
        }
        m_bus.kill();
        m_bus.waitForFinished();
    }

    // Empty when all went well, else what failed.
    QString start(bool withKeyring)
    {
        if (!m_dir.isValid())
            return QStringLiteral("no scratch folder");
        for (const char* sub : {"home/.local/share", "home/.config", "home/.cache", "run"})
            QDir().mkpath(m_dir.filePath(QString::fromLatin1(sub)));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write the bus configuration");
        // No <servicedir>: the bus starts nothing on demand.
        config.write("<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:tmpdir=/tmp</listen>\n"
                     "  <policy context='default'>\n"
                     "    <allow send_destination='*' eavesdrop='true'/>\n"
                     "    <allow eavesdrop='true'/>\n"
                     "    <allow own='*'/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        config.close();
        // The bus ends with this process even when it crashes; the keyring daemon ends with its bus.
        m_bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
        if (!m_bus.waitForStarted() || !m_bus.waitForReadyRead(60000))
            return QStringLiteral("dbus-daemon did not start");
        address = QString::fromUtf8(m_bus.readLine()).trimmed();
        if (!withKeyring)
            return {};

        // Watches the bus from a connection of its own, so this process's session bus stays
        // unopened until the test chose it.
        QDBusConnection watch = QDBusConnection::connectToBus(address, QStringLiteral("watch ") + address);
        QDBusServiceWatcher watcher(kSecrets, watch, QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        m_keyring.setProcessEnvironment(env());
        m_keyring.start(
            QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted())
            return QStringLiteral("gnome-keyring-daemon did not start");
        // --unlock reads the password of the login keyring (made on first use) up to the end of input.
        m_keyring.write("test");
        m_keyring.closeWriteChannel();
        const bool up = watch.interface()->isServiceRegistered(kSecrets) || registered.wait(60000);
        QDBusConnection::disconnectFromBus(watch.name());
        return up ? QString()
                  : QStringLiteral("gnome-keyring-daemon did not take its name: ")
                + QString::fromLocal8Bit(m_keyring.readAllStandardError());
    }

    QString home() const { return m_dir.filePath(QStringLiteral("home")); }
    pid_t keyringPid() const { return pid_t(m_keyring.processId()); }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home());
        e.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        e.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        return e;
    }

    // This process from now on: before anything here opened a bus or the settings.
    void adopt() const
    {
        const QProcessEnvironment e = env();
        for (const QString& name : e.keys())
            if (name == QLatin1String("HOME") || name.startsWith(QLatin1String("XDG_"))
                || name.startsWith(QLatin1String("DBUS_")))
                qputenv(name.toLocal8Bit().constData(), e.value(name).toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home() + QStringLiteral("/.config"));
    }

    QString address;

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
};

}  // namespace
