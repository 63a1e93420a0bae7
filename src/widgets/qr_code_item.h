#pragma once
// A QR code of a text, drawn crisp: black square modules on white, the lowest error-correction
// level and the smallest symbol version that holds the text, inside a white margin. Module edges
// fall on whole pixels and nothing is smoothed, so a camera or a decoder reads it reliably.

#include <QByteArray>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <vector>

// The modules of one symbol, row by row (true: dark). Empty when the text does not fit.
struct QrMatrix {
    int size = 0;  // modules per side
    int version = 0;
    std::vector<bool> dark;

    bool isEmpty() const { return size == 0; }
    bool at(int x, int y) const { return dark[size_t(y) * size_t(size) + size_t(x)]; }
    static QrMatrix encode(const QString& text);
};

class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // White space around the modules, in pixels, inside the item's size.
    Q_PROPERTY(int margin READ margin WRITE setMargin NOTIFY marginChanged)
    // Modules per side and the symbol version; 0 while there is no symbol.
    Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)
    Q_PROPERTY(int version READ version NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    int margin() const { return m_margin; }
    void setMargin(int margin);
    int moduleCount() const { return m_matrix.size; }
    int version() const { return m_matrix.version; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();
    void marginChanged();

private:
    QString m_text;
    int m_margin = 10;
    QrMatrix m_matrix;
};
