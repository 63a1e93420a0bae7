#pragma once
#include <QString>

// The chat server's address and every URL derived from it. The address is chosen at run time
// (the build-time one is the default); an instance never changes, a new address is a new instance.
class ServerConfig {
public:
    // The build-time default base URL (CMake cache variable HALCYRA_SERVER_BASE_URL).
    ServerConfig();
    // Another base: one that checkAddress accepted, or a test server's.
    explicit ServerConfig(QString baseUrl);

    static QString defaultBaseUrl();

    // An address as a person typed it: `baseUrl` is set when it is usable (trimmed, "https://"
    // with a host and at most a port, a trailing "/" dropped); otherwise `error` says why.
    struct Checked {
        QString baseUrl;
        QString error;
        bool ok() const { return error.isEmpty(); }
    };
    static Checked checkAddress(const QString& typed);

    const QString& baseUrl() const { return m_baseUrl; }
    // baseUrl immediately followed by the path; nothing is encoded or normalised.
    QString urlFor(const QString& path) const;
    // Unchanged when it begins with "https://"; otherwise prefixed with baseUrl.
    QString resourceUrlFor(const QString& ref) const;
    // "wss://" + host + "/ws".
    QString wsUrl() const;

private:
    QString m_baseUrl;
};
