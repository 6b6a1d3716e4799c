#pragma once

// Where the USB/IP server's diagnostic lines go: the engine log in the program, a vector in
// tests. One call is one line, without a line end.

#include <cstdlib>
#include <functional>
#include <string>

namespace lunthe::usbip
{

using Logger = std::function<void (const std::string& line)>;

// Diagnostics are switched by environment variables read where they act; any non-empty
// value means on.
inline bool diagnosticEnabled (const char* variable)
{
    const char* v = std::getenv (variable);
    return v != nullptr && *v != '\0';
}

} // namespace lunthe::usbip
