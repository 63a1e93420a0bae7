// The one Qt Quick Test executable: `halcyra_quick_tests <suite> -input <folder>` runs every
// tst_*.qml of a page's folder. The suite picks the set-up: one a folder registered with
// registerQuickSetup, or else the shared QuickTestSetup.

#include "quick_setup.h"
#include "test_main.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>
#include <cstdio>
#include <map>
#include <string>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)
Q_IMPORT_QML_PLUGIN(HalcyraTestPlugin)

namespace {
std::map<std::string, QuickSetupFactory>& setups()
{
    static std::map<std::string, QuickSetupFactory> registered;
    return registered;
}
}  // namespace

bool registerQuickSetup(const char* suite, QuickSetupFactory make)
{
    setups()[suite] = std::move(make);
    return true;
}

int main(int argc, char** argv)
{
    QTEST_SET_MAIN_SOURCE_PATH
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s <suite> -input <folder> [QtTest options]\n", argv[0]);
        return 2;
    }
    const std::string suite = argv[1];
    auto args = halcyra::tests::withoutFirstArgument(argc, argv);
    const int testArgc = argc - 1;
    const std::string name = "halcyra_" + suite;
    if (auto it = setups().find(suite); it != setups().end()) {
        auto setup = it->second();
        return quick_test_main_with_setup(testArgc, args.data(), name.c_str(), nullptr, setup.get());
    }
    QuickTestSetup setup;
    return quick_test_main_with_setup(testArgc, args.data(), name.c_str(), nullptr, &setup);
}
