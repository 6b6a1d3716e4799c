#pragma once

// A temporary machine for the task scheduler's tests: a Windows-state file of the test's own and
// a system folder that holds the stand-in programs (schtasks.exe), both in the environment while
// the fixture lives.

#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace dravik::platform::testing
{

class TaskMachine : public ::testing::Test
{
public:
    std::filesystem::path dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/eq-tasks-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        ::setenv (winstate::stateFileVariable, (dir / "state.json").c_str(), 1);
        std::filesystem::create_directories (dir / "Windows");
        std::filesystem::create_directory_symlink (STANDIN_BIN, dir / "Windows" / "System32");
        ::setenv ("SystemRoot", (dir / "Windows").c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv ("SystemRoot");
        ::unsetenv (winstate::stateFileVariable);
        std::filesystem::remove_all (dir);
    }

    winstate::Store store() const { return winstate::Store (dir / "state.json"); }
};

} // namespace dravik::platform::testing
