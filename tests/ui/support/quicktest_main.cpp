#include "quick_setup.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)
Q_IMPORT_QML_PLUGIN(HalcyraTestPlugin)

QUICK_TEST_MAIN_WITH_SETUP(halcyra, QuickTestSetup)
