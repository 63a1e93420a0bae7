#pragma once
// Several QtTest classes share one executable: a file names its class with HALCYRA_TEST_MAIN (an
// application with a GUI, as QTEST_MAIN) or HALCYRA_TEST_GUILESS_MAIN (as QTEST_GUILESS_MAIN), and
// the shared main (test_main.cpp) runs the class whose file name comes first on the command line.
// One executable per area links and runs its moc once instead of once per test.

#include <QObject>
#include <memory>
#include <vector>

namespace halcyra::tests {

enum class AppKind { Core, Gui };
using TestFactory = std::unique_ptr<QObject> (*)();

bool registerTest(const char* file, AppKind kind, TestFactory make);

// argv without argv[1] (the name of what to run, not an option of QtTest's), null-terminated as
// argv is; argc - 1 of them.
inline std::vector<char*> withoutFirstArgument(int argc, char** argv)
{
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    return args;
}

}  // namespace halcyra::tests

#define HALCYRA_TEST_REGISTER(TestObject, kind)                                                                        \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool halcyraTestRegistered##TestObject                                                      \
        = ::halcyra::tests::registerTest(__FILE__, kind, [] { return std::unique_ptr<QObject>(new TestObject); });     \
    }
#define HALCYRA_TEST_MAIN(TestObject) HALCYRA_TEST_REGISTER(TestObject, ::halcyra::tests::AppKind::Gui)
#define HALCYRA_TEST_GUILESS_MAIN(TestObject) HALCYRA_TEST_REGISTER(TestObject, ::halcyra::tests::AppKind::Core)
