// In every test executable that uses the framework: an assertion the framework logs (jassert and
// jassertfalse write "JUCE Assertion failure in FILE:LINE" through the logger, in release builds
// too, as the build defines JUCE_LOG_ASSERTIONS) fails the test that was running, or the run when
// it came between tests. It is printed as the framework would print it.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

namespace dravik::test::framework_assertions
{

// The tests that still make the framework assert, each with what it hits. They are to be mended
// and taken off this list; until then their assertions are printed and do not fail them.
bool knownToAssert (const std::string& test)
{
    static const std::set<std::string> tests {
        "KnobMouse.DoubleClickOpensTheCentredValueBoxOtherwiseReturnsToDefault",    // juce_Component.cpp:2990, focus while not showing
    };
    return tests.count (test) > 0;
}

class FailingLogger final : public juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        std::cerr << message << std::endl;
        if (! message.startsWith ("JUCE Assertion failure"))
            return;
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        if (test != nullptr && knownToAssert (std::string (test->test_suite_name()) + "." + test->name()))
            return;
        ADD_FAILURE() << "the framework asserted: " << message;
    }
};

class Installer final : public testing::Environment
{
public:
    void SetUp() override { juce::Logger::setCurrentLogger (&logger); }
    void TearDown() override { juce::Logger::setCurrentLogger (nullptr); }

private:
    FailingLogger logger;
};

// Before main: the executables take GoogleTest's own main.
[[maybe_unused]] testing::Environment* const installer = testing::AddGlobalTestEnvironment (new Installer);

} // namespace dravik::test::framework_assertions
