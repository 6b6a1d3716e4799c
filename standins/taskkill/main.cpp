// taskkill.exe stand-in: ends processes by PID or image name, force only.
//   taskkill /F /PID N [/FI "IMAGENAME eq NAME"]
//   taskkill /F /IM NAME
// The machine a stand-in acts on is its Windows-state file: only processes of this user that
// run with the same MORNELL_WINSTATE are candidates, so a test never ends another test's or
// another user's programs. An image name matches the program file with or without ".exe".
// A script in the state's fault switches ("taskkill.exe") replaces the work.

#include "script.h"

#include "os/winstate/store.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

int usage()
{
    std::fputs ("ERROR: Invalid syntax. Use taskkill /F (/PID N [/FI \"IMAGENAME eq NAME\"] | /IM NAME).\n", stderr);
    return 1;
}

bool imageMatches (const std::string& image, const std::string& wanted)
{
    const auto bare = [] (std::string s) {
        if (s.size() > 4 && winstate::namesEqualIgnoringCase (s.substr (s.size() - 4), ".exe"))
            s.resize (s.size() - 4);
        return s;
    };
    return winstate::namesEqualIgnoringCase (bare (image), bare (wanted));
}

// The program file name of a process on the same machine; nothing for any other process.
std::optional<std::string> imageOnThisMachine (pid_t pid, const std::string& machine)
{
    if (pid <= 1 || pid == ::getpid())
        return std::nullopt;
    const auto proc = std::filesystem::path ("/proc") / std::to_string (pid);
    std::ifstream environ (proc / "environ", std::ios::binary);
    if (! environ)
        return std::nullopt;
    const std::string wanted = std::string (winstate::stateFileVariable) + "=" + machine;
    bool same = false;
    for (std::string entry; std::getline (environ, entry, '\0');)
        same = same || entry == wanted;
    if (! same)
        return std::nullopt;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink (proc / "exe", ec);
    if (ec)
        return std::nullopt;
    return exe.filename().string();
}

} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);
    standin::recordCall ("taskkill.exe", args);

    std::vector<pid_t> pids;
    std::optional<std::string> image, filterImage;
    bool force = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (winstate::namesEqualIgnoringCase (a, "/F"))
            force = true;
        else if (winstate::namesEqualIgnoringCase (a, "/PID") && hasValue)
            pids.push_back (static_cast<pid_t> (std::atol (args[++i].c_str())));
        else if (winstate::namesEqualIgnoringCase (a, "/IM") && hasValue)
            image = args[++i];
        else if (winstate::namesEqualIgnoringCase (a, "/FI") && hasValue)
        {
            const std::string filter = args[++i];
            const std::string prefix = "IMAGENAME eq ";
            if (filter.size() <= prefix.size() || ! winstate::namesEqualIgnoringCase (filter.substr (0, prefix.size()), prefix))
                return usage();
            filterImage = filter.substr (prefix.size());
        }
        else
            return usage();
    }
    if (! force || (pids.empty() == ! image.has_value()))
        return usage();

    const char* machine = std::getenv (winstate::stateFileVariable);
    if (machine == nullptr || *machine == 0)
    {
        std::fputs ("ERROR: no Windows-state file names the machine (MORNELL_WINSTATE).\n", stderr);
        return 1;
    }
    std::string error;
    winstate::State state;
    if (! winstate::Store (machine).read (state, error))
    {
        std::fprintf (stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    if (const auto script = standin::scriptFor (state, "taskkill.exe", ""))
        return standin::play (*script);

    std::vector<pid_t> candidates = pids;
    if (image)
        for (const auto& entry : std::filesystem::directory_iterator ("/proc", std::filesystem::directory_options::skip_permission_denied))
            if (const auto name = entry.path().filename().string(); name.find_first_not_of ("0123456789") == std::string::npos)
                candidates.push_back (static_cast<pid_t> (std::atol (name.c_str())));

    int ended = 0;
    for (const pid_t pid : candidates)
    {
        const auto found = imageOnThisMachine (pid, machine);
        if (! found || (image && ! imageMatches (*found, *image)) || (filterImage && ! imageMatches (*found, *filterImage)))
            continue;
        if (::kill (pid, SIGKILL) == 0)
        {
            std::printf ("SUCCESS: The process \"%s\" with PID %d has been terminated.\n", found->c_str(), static_cast<int> (pid));
            ++ended;
        }
    }
    if (ended == 0)
    {
        std::printf ("ERROR: The process \"%s\" not found.\n", image ? image->c_str() : std::to_string (pids.front()).c_str());
        return 128;
    }
    return 0;
}
