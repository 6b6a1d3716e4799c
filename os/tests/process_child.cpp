// A small program the process tests start: each first argument is one behaviour.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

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
    return 99;
}
