#pragma once
// The companion server (the built halcyra-server binary) as a child process of a test.
//
//   ServerProcess server;                       // nothing runs yet
//   if (!server.available()) QSKIP("halcyra-server is not built");
//   QVERIFY2(server.start(), qPrintable(server.errorString()));   // free port, temp data dir
//   server.trustInQt();                         // its generated CA, before any client socket
//   AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
//   ...
//   server.stop();                              // the link drops
//   QVERIFY(server.start(server.port()));       // same port, same data: clients reconnect
//   server.admin({"ban", "alice"});             // `halcyra-server admin --data-dir <dir> ...`
//
// The binary path comes from CMake ($<TARGET_FILE:halcyra-server>) when that target exists; a
// test that needs it should also add_dependencies(<test> halcyra-server). The data directory is
// a temporary one that lives as long as this object, so a restart keeps every account.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class ServerProcess {
public:
    explicit ServerProcess(QString binary = defaultBinary());
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The built server binary, or empty when the build has none.
    static QString defaultBinary();
    // Whether the binary exists.
    bool available() const;

    // Arguments put before those start() adds, e.g. {"--config", FILE}.
    void setExtraArguments(const QStringList& args) { m_extraArguments = args; }
    // Starts `--listen 127.0.0.1:<port> --data-dir <temp>` (port 0: any free port) and waits for
    // the port it prints. False, with errorString(), when it does not come up.
    bool start(quint16 port = 0, int timeoutMs = 20000);
    // Ends the process (SIGTERM, then kill) and waits for it.
    void stop();
    bool running() const;

    quint16 port() const { return m_port; }
    QString baseUrl() const;  // "https://127.0.0.1:<port>"
    QString dataDir() const;
    QString caCertPath() const;  // <data dir>/tls/ca.crt, made by the server on first start
    QString errorString() const { return m_error; }
    QByteArray output() const { return m_output; }  // what the running server printed so far

    // Adds the server's development CA to Qt's default TLS configuration. After start().
    bool trustInQt() const;

    // Runs `halcyra-server admin --data-dir <dir> <args...>` with `input` on its standard input;
    // returns the exit code (-1 when it could not run) and its output in `output`.
    int admin(const QStringList& args, const QByteArray& input = {}, QByteArray* output = nullptr) const;

private:
    QString m_binary;
    QStringList m_extraArguments;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_output;
};
