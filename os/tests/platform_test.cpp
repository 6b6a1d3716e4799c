#include "os/console_signals.h"
#include "os/executable.h"
#include "os/known_folders.h"
#include "os/named_mutex.h"
#include "os/priority.h"
#include "os/thread_priority.h"
#include "os/process.h"
#include "os/trusted_program.h"
#include "os/tests/elevated_scope.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* n, const char* value) : name (n)
    {
        if (const char* v = std::getenv (n))
            old = v;
        if (value != nullptr)
            ::setenv (n, value, 1);
        else
            ::unsetenv (n);
    }
    ~ScopedEnvironment()
    {
        if (old)
            ::setenv (name, old->c_str(), 1);
        else
            ::unsetenv (name);
    }

private:
    const char* name;
    std::optional<std::string> old;
};

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/os-test-XXXXXX";
        path = ::mkdtemp (pattern);
    }
    ~TempFolder() { std::filesystem::remove_all (path); }
    std::filesystem::path path;
};

unsigned modeOf (const std::filesystem::path& p)
{
    struct stat st {};
    ::lstat (p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST (KnownFolders, EnvironmentWinsTrimmed)
{
    ScopedEnvironment local ("LOCALAPPDATA", "  /data/local ");
    ScopedEnvironment roaming ("APPDATA", "/data/roaming");
    ScopedEnvironment program ("ProgramFiles", "/data/programs");
    EXPECT_EQ (os::knownFolder (os::KnownFolder::localAppData), "/data/local");
    EXPECT_EQ (os::knownFolder (os::KnownFolder::roamingAppData), "/data/roaming");
    EXPECT_EQ (os::knownFolder (os::KnownFolder::programFiles), "/data/programs");
}

TEST (KnownFolders, BlankVariableFallsBackToAPrivateFolderOfTheUser)
{
    TempFolder home;
    ScopedEnvironment h ("HOME", home.path.c_str());
    ScopedEnvironment local ("LOCALAPPDATA", "   ");
    const auto folder = os::knownFolder (os::KnownFolder::localAppData);
    ASSERT_FALSE (folder.empty());
    EXPECT_EQ (folder.string().rfind (home.path.string(), 0), 0u) << folder;
    EXPECT_TRUE (std::filesystem::is_directory (folder));
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST (KnownFolders, TempFolderIsPrivateAndNeverTheSharedOneItself)
{
    TempFolder base;
    ScopedEnvironment t ("TMPDIR", base.path.c_str());
    const auto folder = os::userTempFolder();
    ASSERT_FALSE (folder.empty());
    EXPECT_NE (folder, base.path);
    EXPECT_EQ (folder.parent_path(), base.path);
    EXPECT_EQ (modeOf (folder), 0700u);

    // A looser mode on our own folder is tightened.
    ::chmod (folder.c_str(), 0777);
    EXPECT_EQ (os::userTempFolder(), folder);
    EXPECT_EQ (modeOf (folder), 0700u);
}

TEST (KnownFolders, PlantedSymbolicLinkIsRefused)
{
    TempFolder base;
    TempFolder elsewhere;
    ScopedEnvironment t ("TMPDIR", base.path.c_str());
    std::filesystem::create_directory_symlink (elsewhere.path, base.path / ("mornell-" + std::to_string (::geteuid())));
    EXPECT_TRUE (os::userTempFolder().empty());
}

class NamedMutexTest : public ::testing::Test
{
protected:
    TempFolder runtime;
    ScopedEnvironment xdg { "XDG_RUNTIME_DIR", runtime.path.c_str() };
};

TEST_F (NamedMutexTest, SecondCreatorLearnsItExistsUntilTheFirstReleases)
{
    os::NamedMutex first;
    os::NamedMutex second;
    EXPECT_EQ (first.create ("Local\\Dravik-VirtualChannel-811c9dc5"), os::NamedMutex::Outcome::created);
    EXPECT_EQ (second.create ("Local\\Dravik-VirtualChannel-811c9dc5"), os::NamedMutex::Outcome::alreadyExists);
    EXPECT_FALSE (second.held());
    EXPECT_EQ (second.create ("Local\\Dravik-VirtualChannel-00000000"), os::NamedMutex::Outcome::created);
    first.release();
    os::NamedMutex third;
    EXPECT_EQ (third.create ("Local\\Dravik-VirtualChannel-811c9dc5"), os::NamedMutex::Outcome::created);
}

// An engine at limited rights against an elevated one: the refused lock file means "taken",
// never "no mutex" (which would let two engines of one name run).
TEST (NamedMutexRefusal, AccessDeniedCountsAsAlreadyRunning)
{
    EXPECT_EQ (os::mutexOpenFailure (EACCES), os::NamedMutex::Outcome::alreadyExists);
    EXPECT_EQ (os::mutexOpenFailure (EPERM), os::NamedMutex::Outcome::alreadyExists);
    EXPECT_EQ (os::mutexOpenFailure (ENOSPC), os::NamedMutex::Outcome::failed);
    EXPECT_EQ (os::mutexOpenFailure (ELOOP), os::NamedMutex::Outcome::failed);
}

TEST_F (NamedMutexTest, HolderThatDiesReleasesTheName)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        os::NamedMutex m;
        const bool ok = m.create ("dies") == os::NamedMutex::Outcome::created;
        ::_exit (ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid (pid, &status, 0);
    ASSERT_EQ (WEXITSTATUS (status), 0);
    os::NamedMutex m;
    EXPECT_EQ (m.create ("dies"), os::NamedMutex::Outcome::created);
}

TEST_F (NamedMutexTest, NameCannotReachAnotherFolder)
{
    EXPECT_EQ (os::mutexFileName ("../x/y"), "mutex-%2E%2E%2Fx%2Fy.lock");
    os::NamedMutex m;
    std::string error;
    EXPECT_EQ (m.create (std::string ("a\0b", 3), &error), os::NamedMutex::Outcome::failed);
    EXPECT_FALSE (error.empty());
    EXPECT_EQ (m.create ("../../escape"), os::NamedMutex::Outcome::created);
    EXPECT_TRUE (std::filesystem::exists (runtime.path / "mornell" / os::mutexFileName ("../../escape")));
}

TEST (Executable, OwnPathIsTheTestProgram)
{
    const auto path = os::executablePath();
    ASSERT_TRUE (path.has_value());
    EXPECT_TRUE (path->is_absolute());
    EXPECT_EQ (path->filename(), "os_process_tests");
}

TEST (Executable, PathLookupTakesTheFirstRunnableFile)
{
    TempFolder a;
    TempFolder b;
    const auto write = [] (const std::filesystem::path& p, unsigned mode) {
        std::ofstream (p) << "#!/bin/sh\n";
        ::chmod (p.c_str(), mode);
    };
    write (a.path / "usbip.exe", 0644); // not runnable: skipped
    write (b.path / "usbip.exe", 0755);
    std::filesystem::create_directory (a.path / "folder.exe");
    const std::string path = "relative:" + a.path.string() + "::" + b.path.string();
    ScopedEnvironment p ("PATH", path.c_str());
    EXPECT_EQ (os::findOnPath ("usbip.exe"), b.path / "usbip.exe");
    EXPECT_FALSE (os::findOnPath ("folder.exe").has_value());
    EXPECT_FALSE (os::findOnPath ("missing.exe").has_value());
    EXPECT_FALSE (os::findOnPath ("sub/usbip.exe").has_value());
}

TEST (ConsoleSignals, InterruptAndTerminationReachTheHandlerOnItsOwnThread)
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> otherThread { false };
    const auto self = std::this_thread::get_id();
    os::ConsoleSignals signals;
    ASSERT_TRUE (signals.start ([&] {
        otherThread = std::this_thread::get_id() != self;
        ++calls;
    }));
    os::ConsoleSignals second;
    EXPECT_FALSE (second.start ([] {}));

    ::raise (SIGINT);
    for (int i = 0; i < 500 && calls < 1; ++i)
        std::this_thread::sleep_for (2ms);
    ::raise (SIGTERM);
    for (int i = 0; i < 500 && calls < 2; ++i)
        std::this_thread::sleep_for (2ms);
    EXPECT_EQ (calls.load(), 2);
    EXPECT_TRUE (otherThread.load());
    signals.stop();
    EXPECT_TRUE (second.start ([] {}));
}

TEST (ConsoleSignals, WritingToAClosedPipeFailsInsteadOfEndingTheProcess)
{
    os::ignoreBrokenPipe();
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    ::close (fds[0]);
    errno = 0;
    EXPECT_EQ (::write (fds[1], "x", 1), -1);
    EXPECT_EQ (errno, EPIPE);
    ::close (fds[1]);
}

// The child's answer to "priority HOW": whether it was set, and each thread's nice value.
struct ThreadNice
{
    bool set = false;
    std::vector<int> nice;
};

ThreadNice priorityInAChild (const std::string& how)
{
    os::ProcessOptions o;
    o.program = OS_PROCESS_CHILD;
    o.arguments = { "priority", how };
    o.capture = os::OutputCapture::stdOut;
    const auto r = os::runProcess (o, 60s);
    EXPECT_TRUE (r.started) << r.error;
    EXPECT_EQ (r.exitCode, 0) << r.output;
    ThreadNice t;
    std::istringstream lines (r.output);
    for (std::string line; std::getline (lines, line);)
        if (line.rfind ("set=", 0) == 0)
            t.set = line == "set=1";
        else if (const auto blank = line.find (' '); blank != std::string::npos)
            t.nice.push_back (std::stoi (line.substr (blank + 1)));
    return t;
}

// Linux keeps a nice value per thread: the priority must reach the threads that ran before it
// was set, as Windows' priority class covers the whole process, and those started after it by any
// of them. In a child, so the runner keeps its own priority.
TEST (Priority, ReachesEveryThreadStartedBeforeAndAfter)
{
    // Anybody may make a process nicer.
    const auto lowered = priorityInAChild ("lower");
    EXPECT_TRUE (lowered.set);
    ASSERT_GE (lowered.nice.size(), 5u);
    const int expected = std::min (::getpriority (PRIO_PROCESS, 0) + 3, 19);
    for (const int n : lowered.nice)
        EXPECT_EQ (n, expected);

    // The high class, where the system allows it (an ordinary user may not raise a priority).
    const auto high = priorityInAChild ("high");
    ASSERT_GE (high.nice.size(), 5u);
    const int refusedNice = ::getpriority (PRIO_PROCESS, 0); // refused: nothing changed
    for (const int n : high.nice)
    {
        EXPECT_EQ (n, high.set ? -10 : refusedNice);
    }
}

// The scheduling policy of a thread of this process as the kernel reports it (field 41 of its
// stat line: 0 ordinary, 1 FIFO).
int schedulingPolicyOf (pid_t thread)
{
    std::ifstream stat ("/proc/self/task/" + std::to_string (thread) + "/stat");
    std::string line;
    std::getline (stat, line);
    // The name in parentheses may hold blanks: count the fields after its closing one.
    std::istringstream rest (line.substr (line.rfind (')') + 2));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i)
        if (i == 41)
            return std::stoi (field);
    return -1;
}

// An audio thread runs ahead of a busy machine's ordinary work where the system allows it (root,
// or a real-time limit); the threads it starts are ordinary again. Refused, nothing changes.
TEST (Priority, AudioThreadRunsInRealTimeAndItsChildrenDoNot)
{
    bool raised = false;
    int own = -1, child = -1;
    std::thread audio ([&]
    {
        raised = os::raiseThreadForAudio();
        own = schedulingPolicyOf (::gettid());
        std::thread started ([&] { child = schedulingPolicyOf (::gettid()); });
        started.join();
    });
    audio.join();
    EXPECT_EQ (own, raised ? 1 : 0);
    EXPECT_EQ (child, 0);
}

TEST (Priority, TimerResolutionIsGrantedAndGivenBack)
{
    EXPECT_TRUE (os::raiseTimerResolution());
    os::lowerTimerResolution();
}

} // namespace

namespace
{

// A program for the start gate: a script with the given mode in a folder of the given mode.
std::filesystem::path plantProgram (const std::filesystem::path& folder, unsigned folderMode, unsigned fileMode)
{
    std::filesystem::create_directories (folder);
    ::chmod (folder.c_str(), folderMode);
    const auto program = folder / "tool.exe";
    std::ofstream (program) << "#!/bin/sh\nexit 7\n";
    ::chmod (program.c_str(), fileMode);
    return program;
}

} // namespace

TEST (TrustedProgram, OthersCanChangeAGroupOrWorldWritableFileOrFolder)
{
    TempFolder t;
    struct Case
    {
        const char* name;
        unsigned folderMode, fileMode;
        bool fileNamed, folderNamed;
    };
    const Case cases[] = {
        { "safe", 0755, 0755, false, false },
        { "group-writable file", 0755, 0775, true, false },
        { "world-writable file", 0755, 0757, true, false },
        { "group-writable folder", 0775, 0755, false, true },
        { "world-writable folder", 0777, 0700, false, true },
        { "sticky shared folder", 01777, 0755, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto program = plantProgram (t.path / c.name, c.folderMode, c.fileMode);
        const auto reason = os::untrustedReason (program);
        const auto named = c.fileNamed ? program : program.parent_path();
        EXPECT_EQ (reason, c.fileNamed || c.folderNamed ? named.string() + " can be changed by non-administrators" : "");
    }

    // A relative path means whatever the current folder holds.
    EXPECT_EQ (os::untrustedReason ("safe/tool.exe"), "the path is not absolute");

    // A missing file in a safe folder is no reason (its start fails); in an unsafe one it is.
    EXPECT_EQ (os::untrustedReason (t.path / "safe" / "missing.exe"), "");
    EXPECT_NE (os::untrustedReason (t.path / "world-writable folder" / "missing.exe"), "");

    // A link in a safe folder to a program in an unsafe one.
    std::filesystem::create_directories (t.path / "links");
    std::filesystem::create_symlink (t.path / "group-writable folder" / "tool.exe", t.path / "links" / "tool.exe");
    EXPECT_EQ (os::untrustedReason (t.path / "links" / "tool.exe"),
               (t.path / "group-writable folder").string() + " can be changed by non-administrators");

    // Another user (not root) owns it: it may change the mode at will.
    if (::geteuid() == 0)
    {
        const auto program = plantProgram (t.path / "owned", 0755, 0755);
        ASSERT_EQ (::chown (program.c_str(), 4242, 4242), 0);
        EXPECT_EQ (os::untrustedReason (program), program.string() + " can be changed by non-administrators");
    }
}

// Whoever can rename a folder above the program's own can move that folder aside and put a
// look-alike in its place, however well the program's folder itself is kept.
TEST (TrustedProgram, TrustGateDoesNotLookAboveTheProgramsFolder)
{
    TempFolder t;
    struct Case
    {
        const char* name;
        unsigned aboveMode;
        bool refused;
    };
    const Case cases[] = {
        { "open", 0777, true },
        { "group", 0770, true },
        { "sticky", 01777, false },
        { "kept", 0755, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An administrators-only program folder two levels under the folder of the given mode.
        const auto above = t.path / c.name;
        const auto program = plantProgram (above / "vendor" / "app", 0755, 0755);
        ::chmod ((above / "vendor").c_str(), 0755);
        ::chmod (above.c_str(), c.aboveMode);
        EXPECT_EQ (os::untrustedReason (program),
                   c.refused ? above.string() + " lets non-administrators replace what it holds" : "");
        EXPECT_EQ (os::untrustedFolderReason (program.parent_path()).empty(), ! c.refused);
    }

    // A link from a kept folder to a program whose folders are kept but sit under an open one.
    std::filesystem::create_directories (t.path / "links");
    std::filesystem::create_symlink (t.path / "open" / "vendor" / "app" / "tool.exe", t.path / "links" / "tool.exe");
    EXPECT_EQ (os::untrustedReason (t.path / "links" / "tool.exe"), (t.path / "open").string() + " lets non-administrators replace what it holds");

    // Another user (not root) owns a folder above: it may change the mode at will.
    if (::geteuid() == 0)
    {
        const auto owned = t.path / "owned";
        const auto program = plantProgram (owned / "app", 0755, 0755);
        ASSERT_EQ (::chown (owned.c_str(), 4242, 4242), 0);
        ::chmod (owned.c_str(), 0755);
        EXPECT_EQ (os::untrustedReason (program), owned.string() + " lets non-administrators replace what it holds");
    }

    // The folders above the temporary folder (the root, a sticky /tmp) are no reason.
    EXPECT_EQ (os::untrustedReason (t.path / "kept" / "vendor" / "app" / "tool.exe"), "");
}

TEST (TrustedProgram, ElevatedStartsRefuseWhatOthersCanChangeAndNeverSearchThePath)
{
    TempFolder t;
    const auto safe = plantProgram (t.path / "safe", 0755, 0755);
    const auto planted = plantProgram (t.path / "planted", 0755, 0775);
    std::filesystem::copy_file (safe, t.path / "safe" / "onpath.exe");
    ScopedEnvironment path ("PATH", (t.path / "safe").c_str());
    const auto run = [] (const std::filesystem::path& program) {
        os::ProcessOptions o;
        o.program = program;
        return os::runProcess (o, 30s);
    };

    {
        os::testing::ElevatedScope limited (false);
        EXPECT_FALSE (os::processElevated());
        EXPECT_EQ (run (planted).exitCode, 7);
        EXPECT_EQ (run ("onpath.exe").exitCode, 7);
        EXPECT_EQ (os::findOnPathUnlessElevated ("onpath.exe"), t.path / "safe" / "onpath.exe");
        EXPECT_EQ (os::firstStartable ({ planted, safe }), planted);
        EXPECT_TRUE (limited.refusals.empty());
    }

    os::testing::ElevatedScope elevated;
    EXPECT_TRUE (os::processElevated());
    const std::string refusal = "refusing to start " + planted.string() + ": " + planted.string() + " can be changed by non-administrators";

    const auto refused = run (planted);
    EXPECT_FALSE (refused.started);
    EXPECT_EQ (refused.error, refusal);
    EXPECT_EQ (run (safe).exitCode, 7);

    const auto bare = run ("onpath.exe");
    EXPECT_FALSE (bare.started);
    EXPECT_EQ (bare.error, "program onpath.exe is not looked up on the search path by an elevated process");
    EXPECT_FALSE (os::findOnPathUnlessElevated ("onpath.exe"));

    // The next candidate after a refused one; a folder and a missing file are no candidates.
    EXPECT_EQ (os::firstStartable ({ t.path / "missing.exe", t.path / "safe", planted, safe }), safe);
    EXPECT_FALSE (os::firstStartable ({ planted }));

    const std::string onPath = "refusing to start " + (t.path / "safe" / "onpath.exe").string()
                               + ": found on the search path, which an elevated process does not use";
    EXPECT_EQ (elevated.refusals, (std::vector<std::string> { refusal, onPath, onPath, refusal, refusal }));
}
