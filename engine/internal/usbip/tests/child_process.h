#pragma once

// Outside programs for the peer tests: started from an argument vector (never a shell), with
// standard output and standard error in files, always ended by the time the handle goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lunthe::usbip::testing
{

inline std::string readText (const std::filesystem::path& p)
{
    std::ifstream f (p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool executable (const char* path) { return ::access (path, X_OK) == 0; }

class ChildProcess
{
public:
    // out and err may be the same file.
    ChildProcess (const std::vector<std::string>& argv, const std::filesystem::path& out, const std::filesystem::path& err)
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err == out)
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        else
            posix_spawn_file_actions_addopen (&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Its own process group, so a kill reaches anything it started.
        posix_spawnattr_t attr;
        posix_spawnattr_init (&attr);
        posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup (&attr, 0);
        if (::posix_spawn (&pid, args[0], &actions, &attr, args.data(), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy (&attr);
        posix_spawn_file_actions_destroy (&actions);
    }

    ~ChildProcess()
    {
        if (running())
        {
            signal (SIGKILL);
            (void) wait (std::chrono::seconds (5));
        }
    }

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    bool running() const { return pid > 0 && ! status; }

    void signal (int sig)
    {
        if (running())
            ::kill (-pid, sig);
    }

    // The exit code (128 + signal when killed by one), or nothing while it still runs.
    std::optional<int> wait (std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (running())
        {
            int st = 0;
            const auto r = ::waitpid (pid, &st, WNOHANG);
            if (r == pid)
                status = WIFEXITED (st) ? WEXITSTATUS (st) : 128 + WTERMSIG (st);
            else if (r < 0)
                status = -1;
            else if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return status;
    }

private:
    pid_t pid = -1;
    std::optional<int> status;
};

// Runs a program to its end (killed after timeout); its exit code and merged output.
struct RunResult
{
    int code = -1;
    std::string output;
};

inline RunResult runProgram (const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                             std::chrono::milliseconds timeout)
{
    RunResult r;
    {
        ChildProcess p (argv, scratch, scratch);
        if (! p.started())
            return r;
        auto code = p.wait (timeout);
        if (! code)
        {
            p.signal (SIGKILL);
            code = p.wait (std::chrono::seconds (5));
        }
        r.code = code.value_or (-1);
    }
    r.output = readText (scratch);
    return r;
}

} // namespace lunthe::usbip::testing
