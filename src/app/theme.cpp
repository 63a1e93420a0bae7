#include "theme.h"

#include <QFont>
#include <QGuiApplication>
#include <QQuickStyle>

void buildTheme(QGuiApplication& app)
{
    // Without an explicit choice Qt picks the platform style and Material attaches only partly.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The Material style reads these once, for every window and popup; the interface is dark
    // whatever the system setting.
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Normal");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", "#4F8CFF");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "#171A23");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_BACKGROUND", "#0F1117");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_FOREGROUND", "#E6E9F0");

    // Chinese text through Noto CJK and colour emoji through Noto Color Emoji; otherwise DejaVu
    // wins the fallback for some emoji and draws them as outlines.
    QFont font = app.font();
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji")});
    app.setFont(font);
}
