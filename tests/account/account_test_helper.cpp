/*
 * Gives quick tests a look at what an item really paints: the item is grabbed into an image, which
 * is then scanned for a QR code or measured pixel by pixel. Grabbing is asynchronous, so the
 * helper runs the event loop until the result is ready or five seconds pass. A failed grab becomes
 * a null image, which ends as an empty text, a grey share of 1 or a box with nothing in it. The
 * clipboard methods pass straight through to the application's clipboard.
 */
#include "account_test_helper.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QTest>
#include <zbar.h>

using namespace zbar;

QString decodeQrImage(const QImage& source)
{
    const QImage grey = source.convertToFormat(QImage::Format_Grayscale8);
    const int w = grey.width(), h = grey.height();
    if (w == 0 || h == 0)
        return {};
    // QImage pads each scan line to a multiple of four bytes, while zbar expects rows without
    // gaps. A width of 201 takes 204 bytes per line, so the rows are copied one by one.
    QByteArray pixels(qsizetype(w) * h, '\0');
    for (int y = 0; y < h; ++y)
        memcpy(pixels.data() + qsizetype(y) * w, grey.constScanLine(y), size_t(w));

    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // ZBAR_NONE addresses every symbology, so this must come before QR codes are enabled again.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, unsigned(w), unsigned(h));
    // With no cleanup handler zbar does not free the buffer; pixels must outlive the image.
    zbar_image_set_data(image, pixels.constData(), unsigned(pixels.size()), nullptr);
    QString text;
    if (zbar_scan_image(scanner, image) > 0) {
        const zbar_symbol_t* symbol = zbar_image_first_symbol(image);
        text = QString::fromUtf8(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol)));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return text;
}

namespace {
QImage grabbed(QQuickItem* item)
{
    if (!item)
        return {};
    const QSharedPointer<QQuickItemGrabResult> result = item->grabToImage();
    if (!result)
        return {};
    bool ready = false;
    QObject::connect(result.data(), &QQuickItemGrabResult::ready, [&ready] { ready = true; });
    return QTest::qWaitFor([&ready] { return ready; }, 5000) ? result->image() : QImage();
}
}  // namespace

QString AccountTest::decodeQr(QQuickItem* item) const
{
    return decodeQrImage(grabbed(item));
}

QString AccountTest::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

void AccountTest::setClipboardText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

double AccountTest::greyShare(QQuickItem* item) const
{
    const QImage image = grabbed(item).convertToFormat(QImage::Format_RGB32);
    // Without a picture the worst share is reported, so a check for crisp modules cannot pass by
    // accident.
    if (image.isNull())
        return 1;
    qint64 grey = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y) & 0xFFFFFF;
            grey += (p != 0 && p != 0xFFFFFF) ? 1 : 0;
        }
    return double(grey) / (double(image.width()) * image.height());
}

QVariantMap AccountTest::darkBox(QQuickItem* item) const
{
    const QImage image = grabbed(item).convertToFormat(QImage::Format_RGB32);
    // The edges start inverted and are inclusive: with no black pixel, left stays at the width and
    // right at -1.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == 0) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    return {{QStringLiteral("width"), image.width()}, {QStringLiteral("height"), image.height()},
            {QStringLiteral("left"), left}, {QStringLiteral("top"), top},
            {QStringLiteral("right"), right}, {QStringLiteral("bottom"), bottom}};
}
