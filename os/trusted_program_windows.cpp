// Elevation on Windows: the elevation of this process's token. It cannot change while the
// process runs, so it is read once.

#include "trusted_program.h"

#include <windows.h>

namespace os
{

namespace
{
    bool tokenElevated()
    {
        HANDLE token = nullptr;
        if (! ::OpenProcessToken (::GetCurrentProcess(), TOKEN_QUERY, &token))
            return true; // cannot tell: the stricter rules apply
        TOKEN_ELEVATION elevation {};
        DWORD size = 0;
        const bool known = ::GetTokenInformation (token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
        ::CloseHandle (token);
        return ! known || elevation.TokenIsElevated != 0;
    }
} // namespace

bool processElevated()
{
    static const bool elevated = tokenElevated();
    return elevated;
}

} // namespace os
