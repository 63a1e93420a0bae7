/*
 * Runs the server binary as a child process and learns its port from what it prints. start() ends
 * an earlier child, launches a new one and collects output until the port appears, which baseUrl()
 * then uses. The data directory belongs to this object and not to the child, so stop() and another
 * start() find the same files. trustInQt() reads the certificate from that directory and so needs
 * a server that has come up, while admin() runs a second, short-lived process of the same binary
 * on it.
 */
#include "server_process.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>

ServerProcess::ServerProcess(QString binary) : m_binary(std::move(binary)), m_dir(std::make_unique<QTemporaryDir>())
{ }

ServerProcess::~ServerProcess()
{
    stop();
}

QString ServerProcess::defaultBinary()
{
#ifdef HALCYRA_SERVER_BIN
    return QStringLiteral(HALCYRA_SERVER_BIN);
#else
    return QString();
#endif
}

bool ServerProcess::available() const
{
    return !m_binary.isEmpty() && QFileInfo(m_binary).isExecutable();
}

bool ServerProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString ServerProcess::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QString ServerProcess::dataDir() const
{
    return m_dir->path();
}

QString ServerProcess::caCertPath() const
{
    return dataDir() + QStringLiteral("/tls/ca.crt");
}

bool ServerProcess::start(quint16 port, int timeoutMs)
{
    stop();
    m_error.clear();
    // The port search covers all of m_output, so a line left by an earlier run would match and
    // give the old port. stop() appends to m_output too, hence the clear comes after it.
    m_output.clear();
    if (!available()) {
        m_error = QStringLiteral("halcyra-server is not built");
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(m_binary);
    m_process->setArguments(m_extraArguments
                            + QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                          QStringLiteral("--data-dir"), dataDir()});
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start();
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("halcyra-server did not start: ") + m_process->errorString();
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A short wait, so that the deadline and the state of the process are looked at even while
        // the server prints nothing.
        m_process->waitForReadyRead(100);
        m_output += m_process->readAll();
        const auto match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch()) {
            m_port = match.captured(1).toUShort();
            return true;
        }
        if (m_process->state() == QProcess::NotRunning)
            break;
    }
    m_error = QStringLiteral("halcyra-server did not report its port: ") + QString::fromUtf8(m_output);
    stop();
    return false;
}

void ServerProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    // The unread output would go with the QProcess, so it is saved first and output() still has it
    // after a stop.
    m_output += m_process->readAll();
    m_process.reset();
}

bool ServerProcess::trustInQt() const
{
    const auto certificates = QSslCertificate::fromPath(caCertPath());
    if (certificates.isEmpty())
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

int ServerProcess::admin(const QStringList& args, const QByteArray& input, QByteArray* output) const
{
    if (!available())
        return -1;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_binary, QStringList{QStringLiteral("admin"), QStringLiteral("--data-dir"), dataDir()} + args);
    if (!process.waitForStarted(5000))
        return -1;
    if (!input.isEmpty())
        process.write(input);
    // A command that reads its input to the end would otherwise wait until the timeout below.
    // QProcess sends what was written before it closes the channel.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
