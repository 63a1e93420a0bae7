#pragma once
// The two rules of AvatarWidget, kept in C++ so they are testable and grapheme-exact; the chat
// pane uses the picture address rule too.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class AvatarRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The first user-perceived character of `name` (a whole grapheme cluster: an emoji with its
    // modifiers, a letter with its combining marks), not upper-cased; "?" for an empty name.
    Q_INVOKABLE static QString fallbackLetter(const QString& name);

    // The picture address rule of avatars and of chat message pictures: unchanged when it begins
    // with "http" (both web schemes), else the server base URL immediately followed by the
    // reference. Empty for no reference. (Moments pictures follow ServerConfig::resourceUrlFor.)
    Q_INVOKABLE static QString pictureUrl(const QString& baseUrl, const QString& avatarRef);
};
