// Child processes on Linux: fork and exec with every descriptor above the standard three
// closed in the child (whatever the parent's libraries forgot to mark close-on-exec), signal
// dispositions reset, and the child in a process group of its own so a timeout ends its
// children too.

#include "process.h"


#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to execve, so the child gets the parent's environment.
extern char** environ;

namespace os
{

// Exists only after a successful start. Its destructor closes the pipe but neither signals nor
// waits for the child.
struct ChildProcess::State
{
    pid_t pid = -1;
    bool detached = false;
    bool reaped = false;
    int status = 0;
    int outputFd = -1;

    ~State()
    {
        if (outputFd >= 0)
            ::close (outputFd);
    }

    // True once the child has ended. The kernel hands out an exit status once, so it is kept here
    // and later calls answer from it. Flags of 0 block, WNOHANG only looks.
    bool poll (int flags)
    {
        if (reaped)
            return true;
        int st = 0;
        const pid_t r = ::waitpid (pid, &st, flags);
        if (r == pid)
        {
            reaped = true;
            status = st;
            return true;
        }
        if (r < 0 && errno == ECHILD)
        {
            // Reaped elsewhere (a SIGCHLD set to be ignored): the code is lost.
            reaped = true;
            status = 0;
            return true;
        }
        return false;
    }
};

namespace
{

    // In the child between fork and exec: only async-signal-safe calls.
    void closeFrom (int first, int keep)
    {
        // Spares one descriptor by closing two ranges: with first 3 and keep 7, it closes 3 to 6,
        // then 8 and up.
        if (keep >= first)
        {
            if (keep > first && ::syscall (SYS_close_range, first, keep - 1, 0) != 0)
                for (int fd = first; fd < keep; ++fd)
                    ::close (fd);
            first = keep + 1;
        }
        // A kernel without close_range fails the call; then descriptors are closed one by one, up
        // to the limit but below 65536.
        if (::syscall (SYS_close_range, first, ~0U, 0) != 0)
        {
            const long max = ::sysconf (_SC_OPEN_MAX);
            for (int fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
                ::close (fd);
        }
    }

    void closeBoth (int (&fds)[2])
    {
        // An end holding -1 was never opened or is closed already, so this fits a half-made set of
        // pipes.
        for (int& fd : fds)
            if (fd >= 0)
                ::close (fd), fd = -1;
    }

} // namespace

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess (ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator= (ChildProcess&&) noexcept = default;

bool ChildProcess::start (const ProcessOptions& options, std::string& error)
{
    // Dropped first, so a failed start leaves started() false. A child from an earlier start keeps
    // running.
    state.reset();
    const auto resolved = resolveProgram (options.program, error);
    if (! resolved)
        return false;
    const std::filesystem::path program = *resolved;

    // Everything the child needs is made before the fork.
    std::vector<std::string> strings;
    strings.push_back (program.native());
    for (const auto& a : options.arguments)
        strings.push_back (a);
    // Pointers are taken only after the last push_back, since growing the vector could move the
    // strings.
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back (s.data());
    argv.push_back (nullptr);
    const std::string folder = options.workingFolder.native();

    const int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
    {
        error = std::string ("cannot open /dev/null: ") + std::strerror (errno);
        return false;
    }
    // The report pipe tells the parent whether exec worked: success closes the write end and the
    // parent reads end of file, failure sends errno through it.
    int report[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    const bool capture = options.capture != OutputCapture::none && ! options.detached;
    if (::pipe2 (report, O_CLOEXEC) != 0 || (capture && ::pipe2 (output, O_CLOEXEC) != 0))
    {
        error = std::string ("cannot make a pipe: ") + std::strerror (errno);
        closeBoth (report);
        ::close (devNull);
        return false;
    }

    const pid_t pid = ::fork();
    if (pid < 0)
    {
        error = std::string ("cannot start a process: ") + std::strerror (errno);
        closeBoth (report);
        closeBoth (output);
        ::close (devNull);
        return false;
    }
    // Only the forking thread exists in the child, and a lock another thread held stays locked, so
    // nothing here may allocate memory.
    if (pid == 0)
    {
        // Either way the child leads a group whose id is its pid; a new session also leaves the
        // terminal.
        if (options.detached)
            ::setsid();
        else
            ::setpgid (0, 0);
        // Ignored signals and the blocked mask survive exec, so both are reset. The calls for
        // SIGKILL and SIGSTOP fail, but those can never be ignored.
        struct sigaction dflt {};
        dflt.sa_handler = SIG_DFL;
        sigemptyset (&dflt.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction (sig, &dflt, nullptr);
        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        const int outFd = capture ? output[1] : devNull;
        const int errFd = options.capture == OutputCapture::combined && capture ? output[1] : devNull;
        // The copies dup2 makes do not carry close-on-exec, so they stay open in the new program.
        if (::dup2 (devNull, 0) < 0 || ::dup2 (outFd, 1) < 0 || ::dup2 (errFd, 2) < 0)
            goto failed;
        if (! folder.empty() && ::chdir (folder.c_str()) != 0)
            goto failed;
        // The report pipe is close-on-exec and must survive until exec.
        {
            int reportFd = report[1];
            if (reportFd < 3)
                reportFd = ::fcntl (report[1], F_DUPFD_CLOEXEC, 3);
            closeFrom (3, reportFd);
            ::execve (argv[0], argv.data(), environ);
            // Reached only when execve failed. errno is saved before another call can change it,
            // and _exit skips the exit handlers and buffered output copied from the parent.
            const int e = errno;
            [[maybe_unused]] const auto n = ::write (reportFd, &e, sizeof e);
            ::_exit (127);
        }
    failed:
        const int e = errno;
        [[maybe_unused]] const auto n = ::write (report[1], &e, sizeof e);
        ::_exit (127);
    }

    // Also set here, so the group exists before the parent may have to kill it.
    if (! options.detached)
        ::setpgid (pid, pid);
    ::close (report[1]);
    // With the parent's write end still open, readOutput would never see end of file.
    if (capture)
        ::close (output[1]);
    ::close (devNull);

    int childErrno = 0;
    ssize_t n;
    // Blocks until the child has run exec or given up: 0 bytes means exec succeeded, a whole int
    // is the errno of the failed step.
    do
        n = ::read (report[0], &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    ::close (report[0]);

    auto s = std::make_unique<State>();
    s->pid = pid;
    s->detached = options.detached;
    s->outputFd = capture ? output[0] : -1;
    if (n == static_cast<ssize_t> (sizeof childErrno))
    {
        // Reaps the failed child so no zombie stays; s closes the output pipe as it goes.
        s->poll (0);
        error = program.native() + ": " + std::strerror (childErrno);
        return false;
    }
    state = std::move (s);
    return true;
}

bool ChildProcess::started() const { return state != nullptr; }
std::uint32_t ChildProcess::id() const { return state ? static_cast<std::uint32_t> (state->pid) : 0; }

int ChildProcess::exitCode()
{
    if (state == nullptr)
        return -1;
    if (! state->poll (WNOHANG))
        return stillActiveExitCode;
    if (WIFEXITED (state->status))
        return WEXITSTATUS (state->status);
    // SIGKILL is 9, so a child ended by kill() reads as 137.
    if (WIFSIGNALED (state->status))
        return 128 + WTERMSIG (state->status);
    return -1;
}

bool ChildProcess::wait (std::chrono::milliseconds timeout)
{
    if (state == nullptr)
        return true;
    // waitpid takes no timeout, so the child is polled with pauses of 1, 2, 4, 8, 16 and then 20
    // ms, cut short at the deadline. The child is tested before the clock, so a zero timeout still
    // looks once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds (1);
    while (! state->poll (WNOHANG))
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for (std::min<std::chrono::steady_clock::duration> (pause, deadline - now));
        pause = std::min (pause * 2, std::chrono::milliseconds (20));
    }
    return true;
}

void ChildProcess::waitForever()
{
    if (state != nullptr)
        state->poll (0);
}

void ChildProcess::kill()
{
    // After reaping, the pid may belong to another process and must not be signalled.
    if (state == nullptr || state->reaped)
        return;
    // A negative pid addresses the whole group; for a detached child only the process itself is
    // hit. The killed child still has to be reaped by a wait.
    if (state->detached)
        ::kill (state->pid, SIGKILL);
    else
        ::kill (-state->pid, SIGKILL);
}

bool ChildProcess::readOutput (std::string& out, std::chrono::steady_clock::time_point deadline)
{
    // Nothing to read counts as done, not as a timeout.
    if (state == nullptr || state->outputFd < 0)
        return true;
    // Once the child has ended, what it started may still hold the pipe; its output is taken
    // for a short while only.
    std::chrono::steady_clock::time_point afterExit {};
    while (true)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // The epoch value means the end has not been seen yet, so the 250 ms start once. This poll
        // may also reap the child; its status stays in state.
        if (afterExit == std::chrono::steady_clock::time_point {} && state->poll (WNOHANG))
            afterExit = now + std::chrono::milliseconds (250);
        if (afterExit != std::chrono::steady_clock::time_point {} && now >= afterExit)
            break;
        // Waits last at most 50 ms, so the child's end is noticed even on a silent pipe. The added
        // 1 makes up for truncation: with 0.4 ms left it waits 1 ms instead of spinning.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now).count();
        pollfd p { state->outputFd, POLLIN, 0 };
        const int r = ::poll (&p, 1, static_cast<int> (std::min<long long> (left + 1, 50)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read (state->outputFd, buffer, sizeof buffer);
        // A read of 0 means every write end is closed.
        if (got > 0)
            out.append (buffer, static_cast<std::size_t> (got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close (state->outputFd);
    // Marks the pipe as closed for later calls and the destructor. A passed deadline returns
    // earlier and leaves it open.
    state->outputFd = -1;
    return true;
}

} // namespace os
