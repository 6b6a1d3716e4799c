// The Lunthe executable from outside: exit codes and where its texts go.

#include "os/process.h"

#include <gtest/gtest.h>

namespace
{

// Starts the built Lunthe program as a separate process, so each test sees what a shell would see.
// The 30 s limit keeps a hanging start from blocking the test run.
os::ProcessResult runLunthe (std::vector<std::string> arguments, os::OutputCapture capture)
{
    os::ProcessOptions o;
    o.program = LUNTHE_EXECUTABLE;
    o.arguments = std::move (arguments);
    o.capture = capture;
    return os::runProcess (o, std::chrono::seconds (30));
}

TEST (LuntheProgram, HelpPrintsEveryFlagOnStandardOutputAndEndsWith0)
{
    const auto r = runLunthe ({ "-h" }, os::OutputCapture::stdOut);
    EXPECT_EQ (r.exitCode, 0);
    // A reverse search limited to position 0 matches at the very beginning or not at all, so
    // nothing may be printed before the usage.
    EXPECT_EQ (r.output.rfind ("Usage of Lunthe:\n", 0), 0u);
    EXPECT_NE (r.output.find ("  -register-fix-task\n"), std::string::npos);
}

TEST (LuntheProgram, UnknownFlagOrBadValueEndsWith2AndTheUsageOnStandardError)
{
    for (const auto& args : { std::vector<std::string> { "-bogus" }, std::vector<std::string> { "-cables", "many" } })
    {
        // Two runs are needed: combined output alone cannot tell which stream a text used. Empty
        // standard output here, plus the usage in the combined run, places it on standard error.
        const auto out = runLunthe (args, os::OutputCapture::stdOut);
        EXPECT_EQ (out.exitCode, 2);
        EXPECT_EQ (out.output, "");
        const auto both = runLunthe (args, os::OutputCapture::combined);
        EXPECT_NE (both.output.find ("Usage of Lunthe:"), std::string::npos);
    }
}

TEST (LuntheProgram, FixedRateOutsideTheRangeEndsWith2)
{
    // One below the lowest accepted rate of 8000. The whole output is compared, so a usage text
    // after the error line would fail the test.
    const auto r = runLunthe ({ "-fixed-rate", "7999" }, os::OutputCapture::combined);
    EXPECT_EQ (r.exitCode, 2);
    EXPECT_EQ (r.output, "[ERROR] -fixed-rate 7999 is outside 8000..384000\n");
}

TEST (LuntheProgram, NonLoopbackListenEndsWith2)
{
    const auto r = runLunthe ({ "-listen", "0.0.0.0:3240" }, os::OutputCapture::combined);
    EXPECT_EQ (r.exitCode, 2);
    EXPECT_NE (r.output.find ("loopback"), std::string::npos);
}

TEST (LuntheProgram, ClosedStandardOutputDoesNotKillIt)
{
    // The reader of the usage goes away at once: the write fails, the program still ends
    // normally instead of by SIGPIPE.
    os::ProcessOptions o;
    o.program = "/bin/sh";
    // The shell passes the program path as $0. Descriptor 3 keeps the original output reachable
    // past the pipe, and the 0.3 s sleep lets `true` exit before the usage is written. A death by
    // SIGPIPE would give rc=141 (128 + 13).
    o.arguments = { "-c", "exec 3>&1; ( sleep 0.3; \"$0\" -h; echo \"rc=$?\" >&3 ) | true", LUNTHE_EXECUTABLE };
    o.capture = os::OutputCapture::stdOut;
    const auto r = os::runProcess (o, std::chrono::seconds (30));
    EXPECT_EQ (r.output, "rc=0\n");
}

} // namespace
