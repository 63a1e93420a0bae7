#pragma once
// Network access for pictures loaded by QML (Image sources): one disk cache in the user's cache
// directory, so a picture loaded once is there again after a restart. Certificates are verified
// as everywhere else: SSL errors are never ignored.

#include <QQmlNetworkAccessManagerFactory>
#include <QString>

class HalcyraNetworkAccessFactory : public QQmlNetworkAccessManagerFactory {
public:
    // Called by the engine, possibly from its image loading thread.
    QNetworkAccessManager* create(QObject* parent) override;

    // <cache location>/images: the standard cache location of the user.
    static QString cacheDirectory();
};
