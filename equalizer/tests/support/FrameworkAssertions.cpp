// In every test executable that uses the framework: an assertion the framework logs (jassert and
// jassertfalse write "JUCE Assertion failure in FILE:LINE" through the logger, in release builds
// too, as the build defines JUCE_LOG_ASSERTIONS) fails the test that was running, or the run when
// it came between tests. It is printed as the framework would print it.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <iostream>

namespace dravik::test::framework_assertions
{

class FailingLogger final : public juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        std::cerr << message << std::endl;
        if (message.startsWith ("JUCE Assertion failure"))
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
