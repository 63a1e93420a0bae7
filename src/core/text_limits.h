#pragma once
// The lengths the server accepts (its Config defaults), in one place for every screen. Every
// length is counted in code points, as the server counts: an emoji is one character, not two.

#include <QString>
#include <QStringView>

namespace Limits {

inline constexpr int kMessageChars = 2000;
// The message input shows its counter from this length on.
inline constexpr int kCounterFromChars = 1900;
// A user's or a group's name.
inline constexpr int kNameChars = 20;
inline constexpr int kMomentChars = 1000;
inline constexpr int kCommentChars = 300;
inline constexpr int kAnnouncementChars = 500;
inline constexpr int kPicturesPerMessage = 9;

// Code points in `text`; a lone surrogate counts as one.
inline int length(QStringView text)
{
    int n = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++n)
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    return n;
}

// The first `max` code points of `text`: a surrogate pair is never split.
inline QString cut(const QString& text, int max)
{
    if (max <= 0)
        return QString();
    int n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (n == max)
            return text.left(i);
        ++n;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    return text;
}

}  // namespace Limits
