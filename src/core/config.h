#pragma once
#include <QString>

// The one chat server's address and every URL derived from it.
class ServerConfig {
public:
    // The build-time default base URL (CMake cache variable HALCYRA_SERVER_BASE_URL).
    ServerConfig();
    // Another base, for tests only; the app always uses the default.
    explicit ServerConfig(QString baseUrl);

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
