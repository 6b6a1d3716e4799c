/*
 * Starts a small helper program in one behaviour at a time and checks what comes back: exit code,
 * captured output, error text, and whether a timeout or a stop request ended it. Most of this goes
 * through os::runProcess, which starts the child, collects its output and waits in a single call.
 * Where a test has to act while the child runs, it drives os::ChildProcess itself, in the order
 * start, wait or kill, wait, exitCode. The tests share no variables, but the SIGPIPE disposition
 * belongs to the whole process, so the test that changes it puts it back.
 */
#include "os/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <thread>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// The first argument picks the helper's behaviour, the rest are its parameters. Without an
// explicit capture the result's output stays empty.
os::ProcessOptions child (std::vector<std::string> arguments, os::OutputCapture capture = os::OutputCapture::none)
{
    os::ProcessOptions o;
    o.program = OS_PROCESS_CHILD;
    o.arguments = std::move (arguments);
    o.capture = capture;
    return o;
}

TEST (Process, ExitCodesComeBackAsGiven)
{
    // An exit status carries eight bits, so 255 is the top of the range. The helper answers an
    // unknown mode with 99, which is not in the list, so a mode that went unrecognised cannot
    // pass.
    for (const int code : { 0, 1, 2, 7, 255 })
    {
        const auto r = os::runProcess (child ({ "exit", std::to_string (code) }));
        ASSERT_TRUE (r.started) << r.error;
        EXPECT_FALSE (r.timedOut);
        EXPECT_EQ (r.exitCode, code);
    }
}

TEST (Process, CapturesStandardOutputAloneOrCombined)
{
    const auto out = os::runProcess (child ({ "print", "to-out", "to-err" }, os::OutputCapture::stdOut));
    EXPECT_EQ (out.output, "to-out");
    const auto both = os::runProcess (child ({ "print", "to-out", "to-err" }, os::OutputCapture::combined));
    // The order is fixed because the helper flushes stdout before it writes to stderr.
    EXPECT_EQ (both.output, "to-outto-err");
    const auto none = os::runProcess (child ({ "print", "to-out", "to-err" }));
    EXPECT_EQ (none.output, "");
}

TEST (Process, OutputLargerThanAPipeIsCollectedWhole)
{
    const auto r = os::runProcess (child ({ "flood" }, os::OutputCapture::stdOut), 20s);
    EXPECT_EQ (r.exitCode, 3);
    // 1000 lines of 1000 characters and a newline make 1,001,000 bytes. The child blocks once the
    // pipe is full, so the output must be read while it runs; waiting for its exit first would end
    // in the timeout.
    EXPECT_EQ (r.output.size(), 1000u * 1001u);
}

TEST (Process, ArgumentsArriveUnchangedWithoutAShell)
{
    // A shell would change these: drop the empty one, split at the blank, expand $HOME and the
    // star, cut at the semicolon and strip the quotes.
    const std::vector<std::string> args = { "", "two words", "$HOME", "a;b|c", "'q'", "\"dq\"", "*", "校准通道" };
    auto all = args;
    all.insert (all.begin(), "args");
    const auto r = os::runProcess (child (all, os::OutputCapture::stdOut));
    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    EXPECT_EQ (r.output, expected);
}

TEST (Process, TimeoutKillsTheChild)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto r = os::runProcess (child ({ "sleep", "20000" }), 300ms);
    EXPECT_TRUE (r.started);
    EXPECT_TRUE (r.timedOut);
    EXPECT_FALSE (r.succeeded());
    // The child would sleep 20 s, so ending within 10 s shows that it was cut short.
    EXPECT_LT (std::chrono::steady_clock::now() - begin, 10s);
}

TEST (Process, TimeoutWithCaptureKillsTheChild)
{
    const auto r = os::runProcess (child ({ "sleep", "20000" }, os::OutputCapture::combined), 300ms);
    EXPECT_TRUE (r.timedOut);
}

// A stop request (the engine's "quit") ends a hanging child at once, long before its timeout,
// with or without a capture; a stop that comes after the end changes nothing.
TEST (Process, StopRequestKillsTheChildBeforeItsTimeout)
{
    for (const auto capture : { os::OutputCapture::none, os::OutputCapture::combined })
    {
        std::stop_source stop;
        // Declared after the stop source, so it is joined before the source it refers to is
        // destroyed.
        std::jthread stopper ([&] {
            std::this_thread::sleep_for (200ms);
            stop.request_stop();
        });
        const auto begin = std::chrono::steady_clock::now();
        const auto r = os::runProcess (child ({ "sleep", "20000" }, capture), 30s, stop.get_token());
        EXPECT_TRUE (r.started);
        EXPECT_TRUE (r.cancelled);
        EXPECT_FALSE (r.timedOut);
        EXPECT_FALSE (r.succeeded());
        EXPECT_LT (std::chrono::steady_clock::now() - begin, 5s);
    }
    std::stop_source late;
    const auto r = os::runProcess (child ({ "exit", "3" }), 30s, late.get_token());
    late.request_stop();
    EXPECT_FALSE (r.cancelled);
    EXPECT_EQ (r.exitCode, 3);
}

// The timeout counts from the child's start, so on a busy machine it can fire before the child has
// started its grandchild and the grandchild has printed its id: such a run shows nothing and is run
// again with a longer timeout, until the grandchild existed when the timeout came.
TEST (Process, TimeoutAlsoEndsWhatTheChildStarted)
{
    pid_t grandchild = 0;
    // Tries 500 ms, 2 s, 8 s and 32 s. Empty output converts to 0, which asks for another round.
    for (auto timeout = std::chrono::milliseconds (500); grandchild == 0 && timeout <= 32s; timeout *= 4)
    {
        const auto r = os::runProcess (child ({ "tree" }, os::OutputCapture::stdOut), timeout);
        ASSERT_TRUE (r.timedOut) << "the tree sleeps far longer than any timeout here";
        grandchild = std::atoi (r.output.c_str());
    }
    ASSERT_GT (grandchild, 0) << "the grandchild never printed its id within 32 s";
    // Gone, or a zombie waiting for the system to reap it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool ended = false;
    while (! ended && std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream stat ("/proc/" + std::to_string (grandchild) + "/stat");
        std::string pidText, name, state;
        // Once the process is gone its stat file cannot be opened, so the read fails and counts as
        // ended.
        ended = ! (stat >> pidText >> name >> state) || state == "Z";
        if (! ended)
            std::this_thread::sleep_for (10ms);
    }
    EXPECT_TRUE (ended);
}

TEST (Process, GrandchildHoldingThePipeDoesNotHoldTheCaller)
{
    const auto begin = std::chrono::steady_clock::now();
    const auto r = os::runProcess (child ({ "grandchild" }, os::OutputCapture::stdOut));
    EXPECT_EQ (r.exitCode, 0);
    // The helper forks before it prints, so the grandchild holds no buffered copy and the text
    // comes once.
    EXPECT_EQ (r.output, "parent done\n");
    EXPECT_LT (std::chrono::steady_clock::now() - begin, 10s);
}

TEST (Process, StillRunningReadsAs259)
{
    os::ChildProcess c;
    std::string error;
    ASSERT_TRUE (c.start (child ({ "sleep", "20000" }), error)) << error;
    EXPECT_EQ (c.exitCode(), os::stillActiveExitCode);
    EXPECT_FALSE (c.wait (50ms));
    c.kill();
    EXPECT_TRUE (c.wait (10s));
    // A death by signal is reported as 128 plus the signal number, here 137, and is read after
    // wait has seen the end.
    EXPECT_EQ (c.exitCode(), 128 + SIGKILL);
}

TEST (Process, MissingProgramFailsToStartWithAReason)
{
    os::ProcessOptions o;
    o.program = "/nonexistent/program";
    const auto r = os::runProcess (o);
    EXPECT_FALSE (r.started);
    EXPECT_NE (r.error.find ("/nonexistent/program"), std::string::npos) << r.error;

    o.program = "no-such-program-on-the-path-anywhere";
    const auto bare = os::runProcess (o);
    EXPECT_FALSE (bare.started);
    EXPECT_NE (bare.error.find ("search path"), std::string::npos) << bare.error;
}

TEST (Process, BareNameIsFoundOnThePath)
{
    // Needs a PATH that holds this program and a process that does not count as elevated, since
    // bare names are not looked up for an elevated one.
    os::ProcessOptions o;
    o.program = "true";
    const auto r = os::runProcess (o);
    EXPECT_TRUE (r.succeeded()) << r.error;
}

TEST (Process, ChildCannotSeeTheParentsListeningSocket)
{
    // A socket made the way a library that forgets close-on-exec makes it.
    const int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (listener, 0);
    // The port stays 0, so the system picks a free one.
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&a), sizeof a), 0);
    ASSERT_EQ (::listen (listener, 1), 0);

    const auto r = os::runProcess (child ({ "fds" }, os::OutputCapture::stdOut));
    EXPECT_EQ (r.output, "") << "descriptors the child inherited";
    ::close (listener);
}

TEST (Process, ChildGetsDefaultSignalHandlingAlthoughTheParentIgnoresSigpipe)
{
    // An ignored signal stays ignored across exec, so the child reports the default only if the
    // start resets it.
    auto* old = std::signal (SIGPIPE, SIG_IGN);
    const auto r = os::runProcess (child ({ "sigpipe" }, os::OutputCapture::stdOut));
    std::signal (SIGPIPE, old);
    EXPECT_EQ (r.output, "default\n");
}

TEST (Process, DetachedChildLeadsItsOwnSession)
{
    // Detached output goes nowhere, so the child's answer comes back through a file.
    const auto file = std::filesystem::temp_directory_path() / ("os-detached-" + std::to_string (::getpid()));
    auto o = child ({ "session" });
    o.detached = true;
    o.program = "/bin/sh";
    // After the script, sh takes the next arguments as $0 and $1: the helper and the file. The
    // exec keeps the shell's process id, so the id the helper prints can be compared with c.id().
    o.arguments = { "-c", std::string ("exec \"$0\" session > \"$1\""), OS_PROCESS_CHILD, file.string() };
    os::ChildProcess c;
    std::string error;
    ASSERT_TRUE (c.start (o, error)) << error;
    ASSERT_TRUE (c.wait (10s));
    std::string text;
    if (FILE* f = std::fopen (file.c_str(), "r"))
    {
        char buffer[128] = {};
        text = std::fgets (buffer, sizeof buffer, f) ? buffer : "";
        std::fclose (f);
    }
    std::filesystem::remove (file);
    const auto pid = std::to_string (c.id());
    EXPECT_EQ (text, "sid=" + pid + " pgid=" + pid + " pid=" + pid + "\n");
}

} // namespace
