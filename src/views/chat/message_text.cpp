#include "message_text.h"

#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

const QString MessageText::kEmojiFamily = QStringLiteral("Noto Color Emoji");

namespace {

// Below U+1F000, the code points that are emoji by default (Unicode's Emoji_Presentation); from
// U+1F000 on, every pictograph is taken as one.
bool emojiByDefault(char32_t c)
{
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
        {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
        {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
        {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
        {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    };
    if (c >= 0x1F000)
        return c <= 0x1FAFF;
    for (const auto& [first, last] : ranges)
        if (c >= first && c <= last)
            return true;
    return false;
}

// The installed colour font, or null. Made once and kept for the whole process: a font engine
// released after the application object is gone can crash at exit.
const QRawFont* emojiFont()
{
    static const QRawFont* font = []() -> const QRawFont* {
        QFont f(MessageText::kEmojiFamily);
        f.setStyleStrategy(QFont::NoFontMerging);
        if (QFontInfo(f).family() != MessageText::kEmojiFamily)
            return nullptr;
        auto* raw = new QRawFont(QRawFont::fromFont(f));
        return raw->isValid() ? raw : nullptr;
    }();
    return font;
}

}  // namespace

MessageText::MessageText(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    relayout();
}

MessageText::~MessageText() = default;

void MessageText::setText(const QString& text)
{
    if (m_text == text)
        return;
    m_text = text;
    relayout();
    Q_EMIT textChanged();
}

void MessageText::setColor(const QColor& color)
{
    if (m_color == color)
        return;
    m_color = color;
    update();
    Q_EMIT colorChanged();
}

void MessageText::setPixelSize(int size)
{
    if (m_pixelSize == size || size <= 0)
        return;
    m_pixelSize = size;
    relayout();
}

void MessageText::setLineHeight(qreal factor)
{
    if (qFuzzyCompare(m_lineHeight, factor) || factor <= 0)
        return;
    m_lineHeight = factor;
    relayout();
}

void MessageText::setMaximumWidth(qreal width)
{
    if (qFuzzyCompare(m_maximumWidth, width))
        return;
    m_maximumWidth = width;
    relayout();
}

QList<std::pair<int, int>> MessageText::colourEmojiRuns(const QString& text,
                                                        const std::function<bool(char32_t)>& hasGlyph)
{
    QList<std::pair<int, int>> runs;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    for (int end = int(clusters.toNextBoundary()); end > 0; start = end, end = int(clusters.toNextBoundary())) {
        const QStringView cluster = QStringView(text).mid(start, end - start);
        bool asksEmoji = false, asksText = false, drawable = true;
        char32_t first = 0;
        for (const char32_t c : cluster.toUcs4()) {
            if (!first)
                first = c;
            if (c == 0xFE0F || c == 0x20E3)
                asksEmoji = true;
            if (c == 0xFE0E)
                asksText = true;
            // Variation selectors are shaped away; everything else must be in the colour font.
            if (c != 0xFE0F && c != 0xFE0E && drawable && !hasGlyph(c))
                drawable = false;
        }
        if (!asksText && drawable && (asksEmoji || emojiByDefault(first)))
            runs.append({start, end - start});
    }
    return runs;
}

QList<std::pair<int, int>> MessageText::colourEmojiRuns(const QString& text)
{
    // Most texts have nothing that could be an emoji: skip the cluster walk for them.
    const bool candidate = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isSurrogate() || c.unicode() == 0xFE0F || c.unicode() == 0x20E3
            || (c.unicode() >= 0x2300 && c.unicode() < 0x2C00);
    });
    const QRawFont* font = candidate ? emojiFont() : nullptr;
    if (!font)
        return {};
    return colourEmojiRuns(text, [font](char32_t c) { return font->supportsCharacter(c); });
}

void MessageText::relayout()
{
    // Plain text: line breaks as QTextLayout knows them, nothing else interpreted.
    QString shown = m_text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    shown.replace(QLatin1Char('\r'), QChar::LineSeparator);

    QFont font = QGuiApplication::font();
    font.setPixelSize(m_pixelSize);
    m_layout = std::make_unique<QTextLayout>(shown, font);
    QTextOption option;
    option.setWrapMode(m_maximumWidth > 0 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    m_layout->setTextOption(option);

    m_emojiRuns = colourEmojiRuns(shown);
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(m_emojiRuns.size());
    for (const auto& [start, length] : std::as_const(m_emojiRuns)) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        range.format.setFontFamilies({kEmojiFamily});
        // The colour font's pictures fill less of the em than CJK glyphs do: at the same size
        // they look a size smaller than the text around them.
        range.format.setProperty(QTextFormat::FontPixelSize, qRound(m_pixelSize * 1.15));
        // No fallback inside the cluster: U+FE0F, which the colour font lacks, would otherwise
        // split it into runs of two fonts and break the emoji's ligature.
        range.format.setFontStyleStrategy(QFont::NoFontMerging);
        formats.append(range);
    }
    m_layout->setFormats(formats);

    qreal y = 0, widest = 0;
    int lines = 0;
    m_layout->beginLayout();
    for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
        line.setLineWidth(m_maximumWidth > 0 ? m_maximumWidth : 1e6);
        line.setPosition(QPointF(0, y));
        y += line.height() * m_lineHeight;
        widest = std::max(widest, line.naturalTextWidth());
        ++lines;
    }
    m_layout->endLayout();
    m_lineCount = lines;
    setImplicitSize(std::ceil(widest), std::ceil(y));
    update();
    Q_EMIT layoutChanged();
}

QStringList MessageText::fontsUsed() const
{
    QStringList out;
    if (m_layout) {
        for (const QGlyphRun& run : m_layout->glyphRuns())
            out.append(run.rawFont().familyName());
    }
    return out;
}

void MessageText::paint(QPainter* painter)
{
    if (!m_layout)
        return;
    painter->setPen(m_color);
    m_layout->draw(painter, QPointF(0, 0));
}
