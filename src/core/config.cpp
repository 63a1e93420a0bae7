#include "config.h"

#include <QUrl>

#ifndef HALCYRA_SERVER_BASE_URL
#define HALCYRA_SERVER_BASE_URL "https://localhost:8443"
#endif

namespace {
const QLatin1String kHttps("https://");
}

ServerConfig::ServerConfig() : m_baseUrl(defaultBaseUrl())
{ }

ServerConfig::ServerConfig(QString baseUrl) : m_baseUrl(std::move(baseUrl))
{ }

QString ServerConfig::defaultBaseUrl()
{
    return QStringLiteral(HALCYRA_SERVER_BASE_URL);
}

ServerConfig::Checked ServerConfig::checkAddress(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return {{}, QStringLiteral("请输入服务器地址")};
    if (!text.startsWith(kHttps, Qt::CaseInsensitive))
        return {{}, QStringLiteral("服务器地址须以 https:// 开头")};
    const QUrl url(text, QUrl::StrictMode);
    // Every URL is the base followed by a path, and the link's host is taken from it: anything
    // beyond a host and a port would end up in the middle of those.
    const bool plain = url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment() && (url.path().isEmpty() || url.path() == QLatin1String("/"));
    if (!plain)
        return {{}, QStringLiteral("服务器地址无效，只能包含主机名和端口")};
    return {kHttps + url.authority(QUrl::FullyEncoded), {}};
}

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
