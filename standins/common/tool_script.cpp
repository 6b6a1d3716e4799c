#include "tool_script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace standins
{

std::optional<winstate::Store> stateStore (const char* program)
{
    std::string error;
    auto store = winstate::Store::fromEnvironment (error);
    if (! store)
        std::fprintf (stderr, "%s: %s\n", program, error.c_str());
    return store;
}

std::optional<int> scriptedRun (const winstate::Store& store, const std::string& program)
{
    winstate::State s;
    std::string error;
    // An unreadable state counts as no script, so the caller goes on to its real work.
    if (! store.read (s, error))
        return std::nullopt;
    const auto it = s.faults.tools.find (program);
    if (it == s.faults.tools.end())
        return std::nullopt;
    if (it->second.hangMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (it->second.hangMs));
    std::fputs (it->second.output.c_str(), stdout);
    std::fflush (stdout);
    return it->second.exitCode;
}

bool containsIgnoringCase (std::string_view text, std::string_view part)
{
    const auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; };
    // With an empty part, search returns the beginning, so a non-empty text matches and an empty
    // one does not.
    return std::search (text.begin(), text.end(), part.begin(), part.end(),
                        [&] (char a, char b) { return lower (a) == lower (b); })
           != text.end();
}

} // namespace standins
