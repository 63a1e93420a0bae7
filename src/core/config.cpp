#include "config.h"

#ifndef HALCYRA_SERVER_BASE_URL
#define HALCYRA_SERVER_BASE_URL "https://localhost:8443"
#endif

namespace {
const QLatin1String kHttps("https://");
}

ServerConfig::ServerConfig() : m_baseUrl(QStringLiteral(HALCYRA_SERVER_BASE_URL))
{ }

ServerConfig::ServerConfig(QString baseUrl) : m_baseUrl(std::move(baseUrl))
{ }

QString ServerConfig::urlFor(const QString& path) const
{
    return m_baseUrl + path;
}

QString ServerConfig::resourceUrlFor(const QString& ref) const
{
    // Only https counts as absolute: a plain http reference is treated as a server path.
    if (ref.startsWith(kHttps))
        return ref;
    return m_baseUrl + ref;
}

QString ServerConfig::wsUrl() const
{
    const QString host = m_baseUrl.startsWith(kHttps) ? m_baseUrl.mid(kHttps.size()) : m_baseUrl;
    return QStringLiteral("wss://") + host + QStringLiteral("/ws");
}
