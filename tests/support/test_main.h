#pragma once
// Several QtTest classes share one executable: a file names its class with HALCYRA_TEST_MAIN (an
// application with a GUI, as QTEST_MAIN) or HALCYRA_TEST_GUILESS_MAIN (as QTEST_GUILESS_MAIN), and
// the shared main (test_main.cpp) runs the class whose file name comes first on the command line.
// One executable per area links and runs its moc once instead of once per test.

#include <QObject>
#include <memory>

namespace halcyra::tests {

enum class AppKind { Core, Gui };
using TestFactory = std::unique_ptr<QObject> (*)();

bool registerTest(const char* file, AppKind kind, TestFactory make);

}  // namespace halcyra::tests

#define HALCYRA_TEST_REGISTER(TestObject, kind)                                                                        \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool halcyraTestRegistered##TestObject                                                      \
        = ::halcyra::tests::registerTest(__FILE__, kind, [] { return std::unique_ptr<QObject>(new TestObject); });     \
    }
#define HALCYRA_TEST_MAIN(TestObject) HALCYRA_TEST_REGISTER(TestObject, ::halcyra::tests::AppKind::Gui)
#define HALCYRA_TEST_GUILESS_MAIN(TestObject) HALCYRA_TEST_REGISTER(TestObject, ::halcyra::tests::AppKind::Core)
