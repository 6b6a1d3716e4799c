#pragma once

// For tests of the start gate (Linux): this process counts as elevated while the scope lives
// (or as not elevated, when asked), and the gate's refusals are collected instead of printed.

#include "os/trusted_program.h"
#include "os/winstate/state.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace os::testing
{

class ElevatedScope
{
public:
    explicit ElevatedScope (bool elevated = true)
        : previous (os::setRefusalLog ([this] (const std::string& line) { refusals.push_back (line); }))
    {
        if (const char* v = std::getenv (winstate::elevationVariable))
            old = v;
        ::setenv (winstate::elevationVariable, elevated ? "1" : "0", 1);
    }

    ~ElevatedScope()
    {
        if (old)
            ::setenv (winstate::elevationVariable, old->c_str(), 1);
        else
            ::unsetenv (winstate::elevationVariable);
        os::setRefusalLog (previous);
    }

    ElevatedScope (const ElevatedScope&) = delete;
    ElevatedScope& operator= (const ElevatedScope&) = delete;

    std::vector<std::string> refusals;

private:
    os::RefusalLog previous;
    std::optional<std::string> old;
};

} // namespace os::testing
