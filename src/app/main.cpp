#include "app_state.h"
#include "halcyra_app.h"
#include "theme.h"

#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <cstring>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

int main(int argc, char* argv[])
{
    // Answered before any window system is needed, so it works on a server or in a package check.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("halcyra %s\n", HALCYRA_VERSION);
        return 0;
    }
    // A widgets application: the tray icon (where there is a system tray) is a widget.
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(HALCYRA_VERSION));
    buildTheme(app);
    HalcyraApp halcyra;
    // The login and the chats are kept across runs: this start goes on where the last one ended.
    halcyra.appState().setRemembering(true);
    halcyra.appState().restoreSession();
    if (!halcyra.load())
        return 1;
    return app.exec();
}
