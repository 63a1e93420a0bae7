#include "quick_setup.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

QUICK_TEST_MAIN_WITH_SETUP(halcyra, QuickTestSetup)
