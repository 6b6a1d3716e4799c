// The desktop program's single-instance lock on the named-mutex seam; each case has a runtime
// folder of its own, where the Linux stand-in keeps its lock files.

#include "standalone/InstanceLock.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

using namespace dravik;

namespace
{

class ScopedVariable
{
public:
    ScopedVariable (const char* variableName, const juce::String& value) : name (variableName)
    {
        if (const char* old = std::getenv (name))
            previous = juce::String (old);
        ::setenv (name, value.toRawUTF8(), 1);
    }

    ~ScopedVariable()
    {
        if (previous.has_value())
            ::setenv (name, previous->toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }

private:
    const char* name;
    std::optional<juce::String> previous;
};

class InstanceLockTest : public testing::Test
{
protected:
    juce::TemporaryFile runtime { juce::String(), juce::TemporaryFile::useHiddenFile };
    std::unique_ptr<ScopedVariable> runtimeVariable;

    void SetUp() override
    {
        ASSERT_TRUE (runtime.getFile().createDirectory().wasOk());
        runtimeVariable = std::make_unique<ScopedVariable> ("XDG_RUNTIME_DIR", runtime.getFile().getFullPathName());
    }

    void TearDown() override
    {
        runtimeVariable.reset();
        runtime.getFile().deleteRecursively();
    }
};

TEST_F (InstanceLockTest, TheFirstStartHoldsItUntilItEnds)
{
    auto first = std::make_unique<InstanceLock> (programInstanceLockName);
    ASSERT_EQ (first->enter (0), InstanceLock::Outcome::entered);
    EXPECT_TRUE (first->held());

    InstanceLock second (programInstanceLockName);
    EXPECT_EQ (second.enter (0), InstanceLock::Outcome::heldElsewhere);
    EXPECT_FALSE (second.held());
    EXPECT_EQ (second.enter (200), InstanceLock::Outcome::heldElsewhere); // waited, still held

    first.reset();
    EXPECT_EQ (second.enter (0), InstanceLock::Outcome::entered);
}

// "--elevated-relaunch": the new process becomes the running instance as soon as the old one ends.
TEST_F (InstanceLockTest, AWaitingStartEntersWhenTheHolderEnds)
{
    auto first = std::make_unique<InstanceLock> (programInstanceLockName);
    ASSERT_EQ (first->enter (0), InstanceLock::Outcome::entered);

    std::thread ending ([&first]
                        {
                            std::this_thread::sleep_for (std::chrono::milliseconds (300));
                            first.reset();
                        });
    InstanceLock relaunched (programInstanceLockName);
    EXPECT_EQ (relaunched.enter (8000), InstanceLock::Outcome::entered);
    ending.join();
}

// Parallel checks each point the runtime folder at their own; their programs never meet.
TEST_F (InstanceLockTest, EachRuntimeFolderHasALockOfItsOwn)
{
    InstanceLock here (programInstanceLockName);
    ASSERT_EQ (here.enter (0), InstanceLock::Outcome::entered);

    juce::TemporaryFile otherRuntime { juce::String(), juce::TemporaryFile::useHiddenFile };
    ASSERT_TRUE (otherRuntime.getFile().createDirectory().wasOk());
    {
        ScopedVariable elsewhere ("XDG_RUNTIME_DIR", otherRuntime.getFile().getFullPathName());
        InstanceLock there (programInstanceLockName);
        EXPECT_EQ (there.enter (0), InstanceLock::Outcome::entered);
    }
    otherRuntime.getFile().deleteRecursively();
}

// No folder can hold the lock file: that is no other instance, and it does not wait.
TEST_F (InstanceLockTest, NoPlaceForTheLockIsNotAnotherInstance)
{
    ScopedVariable noRuntime ("XDG_RUNTIME_DIR", "");
    ScopedVariable noTemp ("TMPDIR", "/dev/null");
    InstanceLock lock (programInstanceLockName);
    EXPECT_EQ (lock.enter (8000), InstanceLock::Outcome::unavailable);
    EXPECT_FALSE (lock.held());
}

} // namespace
