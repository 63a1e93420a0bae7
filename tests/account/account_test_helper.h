#pragma once
// `AccountTest`, a typed singleton of the test module "HalcyraAccountTest", for the account pages'
// quick tests: decodes a grabbed QR code with zbar and reads or sets the system clipboard.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

class AccountTest : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The text of the one QR code in the item's rendering (grabbed as grabToImage does), or "".
    Q_INVOKABLE QString decodeQr(QQuickItem* item) const;
    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE void setClipboardText(const QString& text);
    // The share of the item's pixels that are neither pure black nor pure white.
    Q_INVOKABLE double greyShare(QQuickItem* item) const;
    // The item's rendering: its size and the bounding box of its black pixels
    // {width, height, left, top, right, bottom}.
    Q_INVOKABLE QVariantMap darkBox(QQuickItem* item) const;
};

// Decodes the QR code of an image with zbar; "" when none is found.
QString decodeQrImage(const class QImage& image);
