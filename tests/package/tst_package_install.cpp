// The two Debian packages as a person installs them: unpacked into a scratch root (dpkg -x), the
// installed programs answer --version, and the installed server, started with the installed
// configuration file and a scratch state folder, takes a registration and a login.

#include "app_state.h"
#include "https_fixture.h"
#include "server_process.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs a program to its end; its exit code, with standard output and error in `output`.
int run(const QString& program, const QStringList& args, QByteArray* output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

class TestPackageInstall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QDir debs(qEnvironmentVariable("HALCYRA_DEB_DIR"));
        QVERIFY2(m_root.isValid(), "no scratch folder");
        for (const char* name : {"halcyra", "halcyra-server"}) {
            const QStringList found = debs.entryList({QStringLiteral("%1_*.deb").arg(QLatin1String(name))});
            QVERIFY2(found.size() == 1,
                     qPrintable(QStringLiteral("want one %1 package in %2, found %3")
                                    .arg(QLatin1String(name), debs.path())
                                    .arg(found.size())));
            QByteArray out;
            QCOMPARE(run(QStringLiteral("dpkg"), {"-x", debs.filePath(found.first()), m_root.path()}, &out), 0);
        }
    }

    void installedProgramsAnswerVersion()
    {
        for (const char* name : {"halcyra", "halcyra-server"}) {
            QByteArray out;
            QCOMPARE(run(installed(QStringLiteral("/usr/bin/") + QLatin1String(name)), {"--version"}, &out), 0);
            QCOMPARE(out, QByteArray(name) + " " HALCYRA_VERSION "\n");
        }
    }

    // The configuration file is read and its lines checked like the options they name.
    void configFileIsChecked_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("a value is checked") << QByteArray("max-body-bytes = 10\n") << QByteArray("at least 1024");
        QTest::newRow("a line without =") << QByteArray("# note\n\nlisten\n") << QByteArray(":3: expected");
        QTest::newRow("an unknown name") << QByteArray("colour = blue\n") << QByteArray("unknown option --colour");
        QTest::newRow("an option's dashes") << QByteArray("--listen = x\n") << QByteArray(":1: expected");
        QTest::newRow("no file") << QByteArray() << QByteArray("cannot read");
    }
    void configFileIsChecked()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, says);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("halcyra-server.conf"));
        if (!file.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        QByteArray out;
        QCOMPARE(run(installed(QStringLiteral("/usr/bin/halcyra-server")),
                     {"--config", path, "--data-dir", dir.filePath(QStringLiteral("data"))}, &out),
                 2);
        QVERIFY2(out.contains(says), out.constData());
    }

    void installedServerTakesALogin()
    {
        // The installed file says 127.0.0.1:8443 and /var/lib/halcyra-server; the command line's
        // free port and scratch folder win over both.
        ServerProcess server(installed(QStringLiteral("/usr/bin/halcyra-server")));
        server.setExtraArguments({"--config", installed(QStringLiteral("/etc/halcyra-server/halcyra-server.conf"))});
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.port() != 8443);
        QVERIFY(QFile::exists(server.caCertPath()));
        QVERIFY(server.trustInQt());

        AppState first(std::make_shared<ServerConfig>(server.baseUrl()));
        const auto registered = runTask(first.registerUser("installer", "pw-123456", "pw-123456"), 30000);
        QVERIFY(registered.finished && registered.value);
        QVERIFY2(!registered.value->has_value(), qPrintable(registered.value->value_or(QString())));

        AppState second(std::make_shared<ServerConfig>(server.baseUrl()));
        const auto login = runTask(second.login("installer", "pw-123456"), 30000);
        QVERIFY(login.finished && login.value);
        QVERIFY2(!login.value->has_value(), qPrintable(login.value->value_or(QString())));
        QVERIFY(second.loggedIn());
        QCOMPARE(second.userName(), QStringLiteral("installer"));
    }

private:
    QString installed(const QString& path) const { return m_root.path() + path; }

    QTemporaryDir m_root;
};

QTEST_GUILESS_MAIN(TestPackageInstall)
#include "tst_package_install.moc"
