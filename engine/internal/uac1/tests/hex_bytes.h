#pragma once

// Byte strings written as hexadecimal text in tests: hex ("09 02 2A 01").

#include "internal/uac1/descriptors.h"

#include <sstream>
#include <string>
#include <string_view>

namespace lunthe::uac1
{

inline Bytes hex (std::string_view text)
{
    Bytes b;
    std::istringstream in { std::string (text) };
    std::string tok;
    while (in >> tok)
        b.push_back (static_cast<std::uint8_t> (std::stoi (tok, nullptr, 16)));
    return b;
}

} // namespace lunthe::uac1
