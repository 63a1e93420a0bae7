/*
 * Builds network managers with a disk cache for pictures; the manager belongs to the given parent
 * and the cache to the manager, so they are destroyed together.
 */
#include "network_access.h"

#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>

QNetworkAccessManager* HalcyraNetworkAccessFactory::create(QObject* parent)
{
    auto* nam = new QNetworkAccessManager(parent);
    auto* cache = new QNetworkDiskCache(nam);
    cache->setCacheDirectory(cacheDirectory());
    nam->setCache(cache);
    return nam;
}

QString HalcyraNetworkAccessFactory::cacheDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images");
}
