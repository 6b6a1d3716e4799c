// The desktop program's single-instance lock on the named-mutex seam; each case has a runtime
// folder of its own, where the Linux stand-in keeps its lock files.

#include "standalone/InstanceLock.h"

#include "engine/internal/usbip/tests/test_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace dravik;

namespace
{

using lunthe::usbip::testing::ScopedEnv;
using lunthe::usbip::testing::TempDir;

class InstanceLockTest : public testing::Test
{
protected:
    TempDir runtime;
    ScopedEnv runtimeVariable { "XDG_RUNTIME_DIR", runtime.path.c_str() };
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

    TempDir otherRuntime;
    ScopedEnv elsewhere ("XDG_RUNTIME_DIR", otherRuntime.path.c_str());
    InstanceLock there (programInstanceLockName);
    EXPECT_EQ (there.enter (0), InstanceLock::Outcome::entered);
}

// No folder can hold the lock file: that is no other instance, and it does not wait.
TEST_F (InstanceLockTest, NoPlaceForTheLockIsNotAnotherInstance)
{
    ScopedEnv noRuntime ("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv noTemp ("TMPDIR", "/dev/null");
    InstanceLock lock (programInstanceLockName);
    EXPECT_EQ (lock.enter (8000), InstanceLock::Outcome::unavailable);
    EXPECT_FALSE (lock.held());
}

} // namespace
