// devnode.exe stand-in: removes and installs usbip-win2's root device node in the Windows-state
// file, the way the real tool does on the machine.
//   devnode remove HWID ROOT          removes every root node made for HWID (exit 0, 1 when none)
//   devnode install INF HWID          needs the driver file; adds the node HWID\0000 (exit 0)
// A script in the state's fault switches ("devnode.exe:install", "devnode.exe:remove" or
// "devnode.exe") replaces the work: its exit code and output, no state change.

#include "script.h"

#include "os/winstate/store.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

int usage()
{
    std::fputs ("usage: devnode remove HWID ROOT | devnode install INF HWID\n", stderr);
    return 2;
}

bool startsWithIgnoringCase (const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && winstate::namesEqualIgnoringCase (text.substr (0, prefix.size()), prefix);
}

} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);
    standin::recordCall ("devnode.exe", args);
    if (args.size() != 3 || (args[0] != "remove" && args[0] != "install"))
        return usage();

    std::string error;
    auto store = winstate::Store::fromEnvironment (error);
    if (! store)
    {
        std::fprintf (stderr, "devnode: %s\n", error.c_str());
        return 3;
    }
    winstate::State state;
    if (! store->read (state, error))
    {
        std::fprintf (stderr, "devnode: %s\n", error.c_str());
        return 3;
    }
    if (const auto script = standin::scriptFor (state, "devnode.exe", args[0]))
        return standin::play (*script);

    if (args[0] == "remove")
    {
        const std::string prefix = args[1] + "\\";
        int removed = 0;
        if (! store->update (
                [&] (winstate::State& s, std::string&) {
                    std::erase_if (s.nodes, [&] (const winstate::DeviceNode& n) {
                        const bool match = startsWithIgnoringCase (n.instanceId, prefix);
                        removed += match ? 1 : 0;
                        return match;
                    });
                    return true;
                },
                error))
        {
            std::fprintf (stderr, "devnode: %s\n", error.c_str());
            return 3;
        }
        std::printf (removed > 0 ? "Removed %d device node(s).\n" : "No device node found (%d).\n", removed);
        return removed > 0 ? 0 : 1;
    }

    std::error_code ec;
    if (! std::filesystem::is_regular_file (args[1], ec))
    {
        std::fprintf (stderr, "devnode: cannot open %s\n", args[1].c_str());
        return 2;
    }
    if (! store->update (
            [&] (winstate::State& s, std::string&) {
                s.putNode ({ args[2] + "\\0000", "USB", "usbip-win2 UDE host controller", "OK" });
                return true;
            },
            error))
    {
        std::fprintf (stderr, "devnode: %s\n", error.c_str());
        return 3;
    }
    std::puts ("Device node installed.");
    return 0;
}
