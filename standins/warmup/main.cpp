// warmup.exe stand-in: opens the active endpoints whose name holds NAME once.
//   warmup.exe NAME MILLISECONDS
// Exit 0 when at least one endpoint was there to open, else 1.

#include "tool_script.h"

#include <cstdio>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: warmup.exe NAME MILLISECONDS\n");
        return 2;
    }
    const std::string name = argv[1];
    const auto store = standins::stateStore ("warmup.exe");
    if (! store)
        return 1;
    if (const auto code = standins::scriptedRun (*store, "warmup.exe"))
        return *code;
    winstate::State s;
    std::string error;
    if (! store->read (s, error))
    {
        std::fprintf (stderr, "warmup.exe: %s\n", error.c_str());
        return 1;
    }
    int opened = 0;
    for (const auto& e : s.endpoints)
        if (e.state == winstate::EndpointState::active && e.friendlyName && standins::containsIgnoringCase (*e.friendlyName, name))
        {
            std::printf ("opened %s\n", e.friendlyName->c_str());
            ++opened;
        }
    if (opened == 0)
    {
        std::printf ("no endpoint matches \"%s\"\n", name.c_str());
        return 1;
    }
    return 0;
}
