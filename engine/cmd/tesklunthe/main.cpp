// Lunthe, the cable engine.

#include "options.h"

#include "os/console_signals.h"

#include <cstdio>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    // A closed standard output (a reader that went away) must not end the engine.
    os::ignoreBrokenPipe();

    const std::vector<std::string> arguments (argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = lunthe::parseFlags (arguments, lunthe::processHooks());
    std::fputs (parsed.out.c_str(), stdout);
    std::fputs (parsed.err.c_str(), stderr);
    std::fflush (stdout);
    return parsed.exitCode.value_or (0);
}
