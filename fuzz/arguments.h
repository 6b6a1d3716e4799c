#pragma once

// The fuzz input as a command line: arguments separated by zero bytes (as they sit in a
// process's argument block), an empty piece an empty argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz
{

inline std::vector<std::string> splitArguments (const std::uint8_t* data, std::size_t size, std::size_t maxArguments = 64)
{
    std::vector<std::string> args;
    if (size == 0)
        return args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] != 0)
        {
            current += static_cast<char> (data[i]);
            continue;
        }
        args.push_back (std::move (current));
        current.clear();
        if (args.size() == maxArguments)
            return args;
    }
    args.push_back (std::move (current));
    return args;
}

} // namespace fuzz
