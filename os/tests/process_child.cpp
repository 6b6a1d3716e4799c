// A small program the process tests start: each first argument is one behaviour.

#include "os/priority.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The nice value of each thread of this process, as /proc shows it: "TID NICE" lines.
void printNiceOfEveryThread()
{
    DIR* tasks = ::opendir ("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (const dirent* e = ::readdir (tasks))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream stat (std::string ("/proc/self/task/") + e->d_name + "/stat");
        std::string text ((std::istreambuf_iterator<char> (stat)), {});
        // After the command's closing parenthesis: state is field 3, nice field 19.
        std::istringstream fields (text.substr (text.rfind (')') + 2));
        std::string field;
        for (int n = 3; n <= 19 && fields >> field; ++n)
            if (n == 19)
                std::printf ("%s %s\n", e->d_name, field.c_str());
    }
    ::closedir (tasks);
}

// Two threads wait while the priority is set from the main thread; then the main thread and one
// of the waiting threads each start one more. Prints "set=0/1" and every thread's nice value.
int priorityOfEveryThread (const std::string& how)
{
    std::mutex m;
    std::condition_variable cv;
    int stage = 0; // 1: the priority is set; 2: all checked, end
    std::vector<std::thread> threads;
    std::thread startedLater;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back ([&, i] {
            std::unique_lock lock (m);
            cv.wait (lock, [&] { return stage >= 1; });
            if (i == 0)
                startedLater = std::thread ([&] {
                    std::unique_lock inner (m);
                    cv.wait (inner, [&] { return stage >= 2; });
                });
            cv.wait (lock, [&] { return stage >= 2; });
        });
    bool set = false;
    if (how == "high")
        set = os::setOwnProcessPriority (os::PriorityClass::high);
    else // three steps nicer than now: allowed to anybody
        set = os::setNiceOfEveryThread (::getpriority (PRIO_PROCESS, 0) + 3);
    std::thread fromMain ([&] {
        std::unique_lock lock (m);
        cv.wait (lock, [&] { return stage >= 2; });
    });
    {
        std::lock_guard lock (m);
        stage = 1;
    }
    cv.notify_all();
    // Every thread exists once /proc lists six (main, two waiting, two started after).
    for (int i = 0; i < 2000; ++i)
    {
        int count = 0;
        if (DIR* tasks = ::opendir ("/proc/self/task"))
        {
            while (const dirent* e = ::readdir (tasks))
                count += e->d_name[0] != '.';
            ::closedir (tasks);
        }
        if (count >= 5)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    std::printf ("set=%d\n", set ? 1 : 0);
    printNiceOfEveryThread();
    {
        std::lock_guard lock (m);
        stage = 2;
    }
    cv.notify_all();
    for (auto& t : threads)
        t.join();
    fromMain.join();
    if (startedLater.joinable())
        startedLater.join();
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2)
        return std::atoi (argv[2]);
    if (mode == "print") // "print OUT ERR": one text on each stream
    {
        std::fputs (argv[2], stdout);
        std::fflush (stdout);
        std::fputs (argv[3], stderr);
        std::fflush (stderr);
        return 0;
    }
    if (mode == "args") // every argument after the mode, one per line, in brackets
    {
        for (int i = 2; i < argc; ++i)
            std::printf ("[%s]\n", argv[i]);
        return 0;
    }
    if (mode == "sleep")
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (std::atoi (argv[2])));
        return 0;
    }
    if (mode == "flood") // more output than a pipe holds, then exit 3
    {
        const std::string line (1000, 'x');
        for (int i = 0; i < 1000; ++i)
            std::printf ("%s\n", line.c_str());
        return 3;
    }
    if (mode == "grandchild") // leaves a grandchild that sleeps with the output pipe open
    {
        if (::fork() == 0)
        {
            std::this_thread::sleep_for (std::chrono::seconds (3));
            return 0;
        }
        std::puts ("parent done");
        return 0;
    }
    if (mode == "tree") // a grandchild that prints its id and sleeps far past any timeout; this process waits for it
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            std::printf ("%d\n", static_cast<int> (::getpid()));
            std::fflush (stdout);
            std::this_thread::sleep_for (std::chrono::seconds (600));
            return 0;
        }
        int status = 0;
        ::waitpid (pid, &status, 0);
        return 0;
    }
    if (mode == "fds") // the descriptors above the standard three, one per line
    {
        DIR* d = ::opendir ("/proc/self/fd");
        const int own = ::dirfd (d);
        while (auto* e = ::readdir (d))
        {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi (e->d_name);
            if (fd > 2 && fd != own)
                std::printf ("%d\n", fd);
        }
        ::closedir (d);
        return 0;
    }
    if (mode == "session") // whether this process leads its own session and process group
    {
        std::printf ("sid=%d pgid=%d pid=%d\n", static_cast<int> (::getsid (0)), static_cast<int> (::getpgid (0)),
                     static_cast<int> (::getpid()));
        return 0;
    }
    if (mode == "sigpipe") // the disposition of SIGPIPE that the child got
    {
        struct sigaction a {};
        ::sigaction (SIGPIPE, nullptr, &a);
        std::puts (a.sa_handler == SIG_IGN ? "ignored" : "default");
        return 0;
    }
    if (mode == "priority" && argc > 2) // "priority high" or "priority lower": threads before and after, each one's nice
        return priorityOfEveryThread (argv[2]);
    return 99;
}
