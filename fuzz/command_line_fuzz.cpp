// libFuzzer target: Windows command lines as the stand-ins and the engine's children receive
// them, and the task lines the scheduler stand-in keeps. Any line splits without fault; every
// argument list written by the builder reads back whole; a task line split and joined splits
// the same way again.

#include "arguments.h"
#include "os/command_line.h"
#include "task_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view line (reinterpret_cast<const char*> (data), size);
    (void) os::parseWindowsCommandLine (line);

    // The input as an argument list (pieces between zero bytes), program name first.
    auto args = fuzz::splitArguments (data, size);
    if (! args.empty())
    {
        const auto program = args.front();
        args.erase (args.begin());
        if (const auto built = os::buildWindowsCommandLine (program, args))
        {
            const auto back = os::parseWindowsCommandLine (*built);
            if (back.size() != args.size() + 1 || back[0] != program)
                std::abort();
            for (std::size_t i = 0; i < args.size(); ++i)
                if (back[i + 1] != args[i])
                    std::abort();
        }
    }

    const auto task = standins::splitTaskLine (line);
    if (task.program.find ('"') == std::string::npos)
    {
        const auto again = standins::splitTaskLine (standins::joinTaskLine (task));
        if (again.program != task.program || again.arguments != task.arguments)
            std::abort();
    }
    return 0;
}
