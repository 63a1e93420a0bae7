#include "qr_code_item.h"

#include <QPainter>
#include <cmath>
#include <qrencode.h>

QrMatrix QrMatrix::encode(const QString& text)
{
    QrMatrix out;
    if (text.isEmpty())
        return out;
    const QByteArray utf8 = text.toUtf8();
    // Version 0 asks for the smallest symbol that holds the text; the mode hint lets the encoder
    // use the denser numeric and alphanumeric modes where the text allows.
    QRcode* code = utf8.contains('\0')
        ? QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                            QR_ECLEVEL_L)
        : QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code)
        return out;  // too long for any version
    out.size = code->width;
    out.version = code->version;
    out.dark.resize(size_t(out.size) * size_t(out.size));
    for (size_t i = 0; i < out.dark.size(); ++i)
        out.dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return out;
}

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
    setMipmap(false);
    setFillColor(Qt::white);
    setImplicitSize(200, 200);
}

void QrCodeItem::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_matrix = QrMatrix::encode(text);
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::setMargin(int margin)
{
    margin = qMax(0, margin);
    if (margin == m_margin)
        return;
    m_margin = margin;
    Q_EMIT marginChanged();
    update();
}

namespace {

// Draws the modules into the square [margin, side - margin); each module edge is rounded to a whole
// pixel so that no module is blurred across two pixels.
void drawModules(QPainter& p, const QrMatrix& m, int side, int margin)
{
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(0, 0, side, side), Qt::white);
    if (m.isEmpty())
        return;
    const double area = std::max(0, side - 2 * margin);
    const auto edge = [&](int k) { return margin + int(std::lround(k * area / m.size)); };
    for (int y = 0; y < m.size; ++y) {
        const int top = edge(y), bottom = edge(y + 1);
        for (int x = 0; x < m.size; ++x) {
            if (m.at(x, y))
                p.fillRect(QRect(edge(x), top, edge(x + 1) - edge(x), bottom - top), Qt::black);
        }
    }
}

}  // namespace

void QrCodeItem::paint(QPainter* painter)
{
    drawModules(*painter, m_matrix, int(std::min(width(), height())), m_margin);
}
