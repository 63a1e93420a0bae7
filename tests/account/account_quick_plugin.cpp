// Links the test module "HalcyraAccountTest" into the account quick tests.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(HalcyraAccountTestPlugin)
