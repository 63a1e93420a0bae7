#pragma once
#include <QString>
#include <QTemporaryDir>
#include <memory>

// A certificate authority and a localhost/127.0.0.1 server certificate, made with the openssl
// command in a temporary directory the first time a test asks for them. Nothing is committed.
class TestCa {
public:
    // The one CA of this test process; created on first use.
    static TestCa& instance();

    QString caCertPath() const;
    QString serverCertPath() const;
    QString serverKeyPath() const;

    // Adds the CA to Qt's default TLS configuration. Call before any socket is created.
    void trustInQt() const;

private:
    TestCa();
    std::unique_ptr<QTemporaryDir> m_dir;
};
