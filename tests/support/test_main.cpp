// The main of an area's test executable: `<executable> <test> [QtTest options]` runs the class
// registered by the file <test>.cpp, in the application QTEST_MAIN or QTEST_GUILESS_MAIN would make.

#include "test_main.h"

#include <QCoreApplication>
#include <QTest>
#include <cstdio>
#include <string>
#include <vector>
#if defined(QT_WIDGETS_LIB)
#include <QApplication>
#elif defined(QT_GUI_LIB)
#include <QGuiApplication>
#endif

namespace halcyra::tests {
namespace {

// `name` is what the command line is matched against; `file` is kept as a bare pointer, which the
// __FILE__ literal allows.
struct Entry {
    std::string name;
    AppKind kind;
    TestFactory make;
    const char* file;
};

// Tests register during static initialisation, whose order between source files is not fixed. A
// static inside the function is built on first use, whichever file comes first.
std::vector<Entry>& registry()
{
    static std::vector<Entry> entries;
    return entries;
}

// "/src/my.tests/tst_a.cpp" gives "tst_a". The folders go first, so a dot in one of them cannot
// cut the name.
std::string baseName(const char* file)
{
    std::string name(file);
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::unique_ptr<QCoreApplication> makeApp([[maybe_unused]] AppKind kind, int& argc, char** argv)
{
#if defined(QT_WIDGETS_LIB)
    if (kind == AppKind::Gui)
        return std::make_unique<QApplication>(argc, argv);
#elif defined(QT_GUI_LIB)
    if (kind == AppKind::Gui)
        return std::make_unique<QGuiApplication>(argc, argv);
#endif
    return std::make_unique<QCoreApplication>(argc, argv);
}

}  // namespace

// The result only lets the call initialise a constant, which makes it run before main().
bool registerTest(const char* file, AppKind kind, TestFactory make)
{
    registry().push_back({baseName(file), kind, make, file});
    return true;
}

}  // namespace halcyra::tests

int main(int argc, char* argv[])
{
    using namespace halcyra::tests;
    const Entry* entry = nullptr;
    for (const auto& e : registry())
        if (argc > 1 && e.name == argv[1])
            entry = &e;
    if (!entry) {
        std::fprintf(stderr, "usage: %s <test> [QtTest options]; the tests here:\n", argv[0]);
        for (const auto& e : registry())
            std::fprintf(stderr, "  %s\n", e.name.c_str());
        return 2;
    }
    // {"exe", "tst_a", "-v2"} becomes {"exe", "-v2", null} with a count of 2. Both variables must
    // outlive the application, which keeps a reference to the count and may remove options it
    // handles itself.
    auto args = withoutFirstArgument(argc, argv);
    int testArgc = argc - 1;
    auto app = makeApp(entry->kind, testArgc, args.data());
    app->setAttribute(Qt::AA_Use96Dpi, true);
    auto test = entry->make();
    QTest::setMainSourcePath(entry->file);
    return QTest::qExec(test.get(), testArgc, args.data());
}
