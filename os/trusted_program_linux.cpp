// Elevation on Linux: the stand-in's variable, as the task stand-in sets it for a task of the
// highest run level (tests set it too). Read on every call: tests change it.

#include "trusted_program.h"

#include "os/winstate/state.h"

#include <cstdlib>
#include <string_view>

namespace os
{

bool processElevated()
{
    const char* v = std::getenv (winstate::elevationVariable);
    return v != nullptr && std::string_view (v) == "1";
}

} // namespace os
