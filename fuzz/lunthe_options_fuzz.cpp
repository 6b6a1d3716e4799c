// libFuzzer target: Lunthe's command line through the whole parse (flags, checks, normalisation)
// with hooks that only watch the steps with side effects, and the value readers on every
// argument. The parse ends every line with options or an exit code and a message.

#include "arguments.h"
#include "options.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto args = fuzz::splitArguments (data, size);

    lunthe::ParseHooks hooks;
    hooks.setPriority = [] (os::PriorityClass) { return true; };
    hooks.startUrbLog = [] {};
    hooks.firstOneShot = [] (const lunthe::options&) -> std::optional<int> { return std::nullopt; };
    hooks.secondOneShot = [] (const lunthe::options&) -> std::optional<int> { return std::nullopt; };
    const auto result = lunthe::parseFlags (args, hooks);
    if (result.exitCode && *result.exitCode != 0 && result.err.empty() && result.out.empty())
        std::abort(); // a refusal always says why

    for (const auto& a : args)
    {
        const auto rates = lunthe::parseRates (a);
        if (std::adjacent_find (rates.begin(), rates.end(), std::greater_equal<>()) != rates.end())
            std::abort(); // ascending and unique
        (void) lunthe::terminalCode (a);
        (void) lunthe::terminalInCode (a);
        (void) lunthe::priorityClassOf (a);
        if (const auto split = lunthe::splitListen (a))
            (void) lunthe::isLoopbackHost (split->host);
    }
    return 0;
}
