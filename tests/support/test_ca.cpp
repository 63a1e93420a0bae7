/*
 * Runs the openssl command three times in a temporary directory: for the CA, for a server key with
 * its signing request, and for the server certificate signed by that CA. The constructor does all
 * of it, so the first instance() call blocks until the files exist and later calls only return the
 * same object. The directory goes when the process ends, and the paths with it.
 */
#include "test_ca.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <stdexcept>

namespace {
void runOpenssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished() is also false when openssl could not be started. The merged channels put
    // its error text into the exception.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAll().toStdString());
}
}  // namespace

TestCa& TestCa::instance()
{
    // If the constructor throws, the static stays unmade and the next call tries again.
    static TestCa ca;
    return ca;
}

TestCa::TestCa() : m_dir(std::make_unique<QTemporaryDir>())
{
    const QString d = m_dir->path();
    runOpenssl(d,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Halcyra Test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    runOpenssl(d,
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
                "-out", "server.csr", "-subj", "/CN=localhost"});
    // The names go in at signing, because openssl does not by default copy extensions from a
    // request.
    QFile ext(d + "/server.ext");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    runOpenssl(d,
               {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                "server.crt", "-days", "2", "-extfile", "server.ext"});
}

QString TestCa::caCertPath() const
{
    return m_dir->path() + "/ca.crt";
}
QString TestCa::serverCertPath() const
{
    return m_dir->path() + "/server.crt";
}
QString TestCa::serverKeyPath() const
{
    return m_dir->path() + "/server.key";
}

void TestCa::trustInQt() const
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(caCertPath());
    QSslConfiguration::setDefaultConfiguration(conf);
}
