#pragma once
// The one dark theme: Material style, the palette, the application font.

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QGuiApplication;

// Chooses the Material style (dark, accent blue) and the font families. Call once, after the
// application object exists and before any QML engine loads a file.
void buildTheme(QGuiApplication& app);

// The palette, for QML as the singleton `Theme` (import Halcyra).
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor page MEMBER page CONSTANT)
    Q_PROPERTY(QColor card MEMBER card CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor divider MEMBER divider CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor green MEMBER green CONSTANT)
    Q_PROPERTY(QColor red MEMBER red CONSTANT)
    Q_PROPERTY(QColor amber MEMBER amber CONSTANT)
    Q_PROPERTY(QColor muted MEMBER muted CONSTANT)
    Q_PROPERTY(int transitionMs MEMBER transitionMs CONSTANT)

public:
    using QObject::QObject;

    static constexpr QRgb kPage = 0xFF0F1117;
    static constexpr QRgb kCard = 0xFF171A23;
    static constexpr QRgb kText = 0xFFE6E9F0;
    static constexpr QRgb kDivider = 0xFF262B38;
    static constexpr QRgb kAccent = 0xFF4F8CFF;
    static constexpr QRgb kGreen = 0xFF34C98A;
    static constexpr QRgb kRed = 0xFFFF5C6C;
    static constexpr QRgb kAmber = 0xFFF5B64C;
    static constexpr QRgb kMuted = 0xFF8B93A7;

    QColor page{QColor::fromRgba(kPage)};
    QColor card{QColor::fromRgba(kCard)};
    QColor text{QColor::fromRgba(kText)};
    QColor divider{QColor::fromRgba(kDivider)};
    QColor accent{QColor::fromRgba(kAccent)};
    QColor green{QColor::fromRgba(kGreen)};
    QColor red{QColor::fromRgba(kRed)};
    QColor amber{QColor::fromRgba(kAmber)};
    QColor muted{QColor::fromRgba(kMuted)};
    int transitionMs = 200;
};
