// The schtasks.exe stand-in on a Windows-state file: create, replace only with /F, query, delete,
// and /Run with the task's line split by the Windows rules and the run level passed on.

#include "task_line.h"

#include "os/process.h"
#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Both parts are compared exactly, so a change in how blanks or quotes are kept shows up here.
TEST (TaskLine, SplitsTheProgramFromItsArgumentText)
{
    struct Case
    {
        const char* line;
        const char* program;
        const char* arguments;
    };
    // The third row keeps the blank after -x, because only the blanks before the argument text are
    // dropped. An unterminated quote takes the rest of the line as the program.
    const Case cases[] = {
        { "\"C:\\Program Files\\L.exe\" -fix-effects -name \"a b\"", "C:\\Program Files\\L.exe", "-fix-effects -name \"a b\"" },
        { "C:\\L.exe", "C:\\L.exe", "" },
        { "  C:\\L.exe   -x ", "C:\\L.exe", "-x " },
        { "\"unterminated", "unterminated", "" },
        { "", "", "" },
    };
    for (const auto& c : cases)
    {
        const auto t = standins::splitTaskLine (c.line);
        EXPECT_EQ (t.program, c.program) << c.line;
        EXPECT_EQ (t.arguments, c.arguments) << c.line;
    }
}

// Drives the built tool as a separate process. The variables set in SetUp reach it by inheritance,
// and the state file lies in a directory named after the test's process id, so parallel runs stay
// apart.
class Schtasks : public ::testing::Test
{
protected:
    // Leftovers of an earlier run with the same process id are removed first. The wait switch
    // makes /Run finish after the task, so its output can be checked.
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("schtasks-test-" + std::to_string (::getpid()));
        fs::remove_all (dir);
        fs::create_directories (dir);
        ::setenv (winstate::stateFileVariable, (dir / "state.json").c_str(), 1);
        ::setenv ("MORNELL_SCHTASKS_WAIT", "1", 1);
    }
    void TearDown() override
    {
        ::unsetenv ("MORNELL_SCHTASKS_WAIT");
        fs::remove_all (dir);
    }

    // Both streams are captured together, because the tool passes the task's output to standard
    // error and prints its own messages on standard output.
    os::ProcessResult schtasks (std::vector<std::string> args)
    {
        os::ProcessOptions o;
        o.program = SCHTASKS_STANDIN;
        o.arguments = std::move (args);
        o.capture = os::OutputCapture::combined;
        return os::runProcess (o, std::chrono::seconds (30));
    }

    fs::path dir;
};

TEST_F (Schtasks, CreateReplacesOnlyWithForceAndRunPassesTheRunLevel)
{
    const auto script = dir / "task.sh";
    // The script prints its run level, the number of its arguments and the first two, so one line
    // shows both the environment and the splitting.
    std::ofstream (script) << "#!/bin/sh\necho \"elevated=$MORNELL_WINSTATE_ELEVATED args=$#:$1|$2\"\n";
    fs::permissions (script, fs::perms::owner_all);
    std::string line = "\"";
    line += script.string();
    // Under the Windows rules the backslash makes the inner quote a literal one, so the second
    // argument arrives as q"uote and the count is 2.
    line += "\" \"two words\" \"q\\\"uote\"";
    auto r = schtasks ({ "/Create", "/TN", "T", "/SC", "ONLOGON", "/TR", line });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    r = schtasks ({ "/Create", "/TN", "t", "/SC", "ONLOGON", "/RL", "HIGHEST", "/TR", line });
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_EQ (r.output, "ERROR: Cannot create a file when that file already exists.\n");

    // elevated=0 also shows that the refused create above, which asked for HIGHEST, left the first
    // task as it was.
    r = schtasks ({ "/Run", "/TN", "T" });
    EXPECT_EQ (r.exitCode, 0);
    EXPECT_NE (r.output.find ("elevated=0 args=2:two words|q\"uote"), std::string::npos) << r.output;

    // The task is replaced under "t" and run as "T", so names must match without regard to case.
    r = schtasks ({ "/Create", "/F", "/TN", "t", "/SC", "ONLOGON", "/RL", "HIGHEST", "/TR", line });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    r = schtasks ({ "/Run", "/TN", "T" });
    EXPECT_NE (r.output.find ("elevated=1"), std::string::npos) << r.output;

    r = schtasks ({ "/Query", "/TN", "T" });
    EXPECT_EQ (r.exitCode, 0);
    EXPECT_NE (r.output.find ("HIGHEST"), std::string::npos);
    EXPECT_EQ (schtasks ({ "/Delete", "/TN", "T", "/F" }).exitCode, 0);
    // Query and run must both fail once the task is deleted.
    EXPECT_EQ (schtasks ({ "/Query", "/TN", "T" }).exitCode, 1);
    EXPECT_EQ (schtasks ({ "/Run", "/TN", "T" }).output, "ERROR: The system cannot find the file specified.\n");
    EXPECT_EQ (schtasks ({ "/Bogus" }).exitCode, 1);
}

// A plain /Query on a state without tasks would succeed, so exit code 5 and the exact text can
// only come from the script.
TEST_F (Schtasks, ScriptedFailure)
{
    winstate::State s;
    s.faults.tools["schtasks.exe"] = { 5, "ERROR: Access is denied.\n", 0 };
    std::string error;
    ASSERT_TRUE (winstate::Store (dir / "state.json").replace (s, error)) << error;
    const auto r = schtasks ({ "/Query" });
    EXPECT_EQ (r.exitCode, 5);
    EXPECT_EQ (r.output, "ERROR: Access is denied.\n");
}

} // namespace
