/*
 * Splits the process's own wide command line, ignoring the parameters passed in, and converts each
 * argument to UTF-8; a failed split gives an empty list.
 */
#include "arguments.h"

#include <windows.h>
#include <shellapi.h>

namespace capscope
{

std::vector<std::string> commandLineArguments (int, char**)
{
    std::vector<std::string> out;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW (::GetCommandLineW(), &count);
    if (wide == nullptr)
        return out;
    for (int i = 1; i < count; ++i)
    {
        std::string text;
        const int n = ::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // The count includes the terminator, so 1 is an empty argument and 0 a failed conversion;
        // either way an empty string keeps the position.
        if (n > 1)
        {
            text.resize (static_cast<std::size_t> (n));
            if (::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, text.data(), n, nullptr, nullptr) == n)
                text.resize (static_cast<std::size_t> (n - 1));
            else
                text.clear();
        }
        out.push_back (std::move (text));
    }
    ::LocalFree (wide);
    return out;
}

} // namespace capscope
