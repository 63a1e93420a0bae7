/*
 * Picks the letter an avatar falls back to and builds picture addresses, from the arguments alone.
 */
#include "avatar_rules.h"

#include <QTextBoundaryFinder>

QString AvatarRules::fallbackLetter(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("?");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return end > 0 ? name.left(end) : name;
}

QString AvatarRules::pictureUrl(const QString& baseUrl, const QString& avatarRef)
{
    if (avatarRef.isEmpty())
        return QString();
    if (avatarRef.startsWith(QLatin1String("http")))
        return avatarRef;
    // No slash is added, so one of the two parts must bring it.
    return baseUrl + avatarRef;
}
