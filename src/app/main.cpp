#include "halcyra_app.h"
#include "theme.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    buildTheme(app);
    HalcyraApp halcyra;
    if (!halcyra.load())
        return 1;
    return app.exec();
}
