#pragma once
// The text of a message bubble: plain text (never markup), wrapped at `maximumWidth`, with a
// proportional line height, and with emoji drawn in colour.
//
// Why not a Qt Quick Text: Qt 6.4 picks a font per character from the family list, so an emoji
// whose base character the CJK font also has ("☀️", "⚠️", keycaps) comes out as the CJK font's
// outline glyph, and putting the emoji font first would draw digits and spaces with it. Here
// every emoji cluster gets the colour font on its own (without fallback, so a sequence with
// U+FE0F stays one glyph run and its ligature holds), and the rest keeps the application font,
// so Chinese text stays in the CJK font. Its size follows `maximumWidth` alone, so it never
// feeds back into its own width.

#include <QColor>
#include <QFont>
#include <QList>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <utility>

class QTextLayout;

class MessageText : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int pixelSize READ pixelSize WRITE setPixelSize NOTIFY layoutChanged)
    // Line height as a multiple of the font's (1.0 = the font's own).
    Q_PROPERTY(qreal lineHeight READ lineHeight WRITE setLineHeight NOTIFY layoutChanged)
    // Lines wrap at this width (at word boundaries, else anywhere); 0 or less: no wrapping.
    Q_PROPERTY(qreal maximumWidth READ maximumWidth WRITE setMaximumWidth NOTIFY layoutChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY layoutChanged)
    // How many clusters are drawn with the colour emoji font (tests read it).
    Q_PROPERTY(int colourEmojiCount READ colourEmojiCount NOTIFY layoutChanged)

public:
    // The colour font's family.
    static const QString kEmojiFamily;

    explicit MessageText(QQuickItem* parent = nullptr);
    ~MessageText() override;

    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    int pixelSize() const { return m_pixelSize; }
    void setPixelSize(int size);
    qreal lineHeight() const { return m_lineHeight; }
    void setLineHeight(qreal factor);
    qreal maximumWidth() const { return m_maximumWidth; }
    void setMaximumWidth(qreal width);
    int lineCount() const { return m_lineCount; }
    int colourEmojiCount() const { return int(m_emojiRuns.size()); }

    void paint(QPainter* painter) override;

    // The font family of each glyph run, in order (tests check which font draws what).
    Q_INVOKABLE QStringList fontsUsed() const;

    // The clusters of `text` (start, length in UTF-16 units) to draw with the colour font: those
    // asking for emoji presentation (U+FE0F, a keycap) or having it by default, unless they ask
    // for text presentation (U+FE0E), and only when the colour font has every code point of them
    // (`hasGlyph`), so nothing turns into a box.
    static QList<std::pair<int, int>> colourEmojiRuns(const QString& text, const std::function<bool(char32_t)>& hasGlyph);
    // The same with the installed colour font (none when it is missing).
    static QList<std::pair<int, int>> colourEmojiRuns(const QString& text);

Q_SIGNALS:
    void textChanged();
    void colorChanged();
    void layoutChanged();

private:
    void relayout();

    QString m_text;
    QColor m_color{Qt::white};
    int m_pixelSize = 14;
    qreal m_lineHeight = 1.0;
    qreal m_maximumWidth = 0;
    int m_lineCount = 0;
    QList<std::pair<int, int>> m_emojiRuns;
    std::unique_ptr<QTextLayout> m_layout;
};
