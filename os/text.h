#pragma once

#include <string>
#include <string_view>

namespace os
{

// The text without surrounding blanks, tabs and line ends.
inline std::string trimBlank (std::string_view s)
{
    const auto first = s.find_first_not_of (" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of (" \t\r\n\v\f");
    return std::string (s.substr (first, last - first + 1));
}

} // namespace os
