#pragma once

// UTF-8 as Unicode's table of well-formed byte sequences gives it: no overlong forms, no
// surrogates, nothing above U+10FFFF. The one reading of it for the engine and the seams.

#include <cstddef>
#include <optional>
#include <string_view>

namespace os
{

struct Utf8Char
{
    char32_t codePoint = 0;
    std::size_t length = 0; // bytes, 1 to 4
};

// The character at the start of text; nothing when text is empty or does not start with a
// well-formed sequence.
std::optional<Utf8Char> decodeUtf8 (std::string_view text);

bool isWellFormedUtf8 (std::string_view text);

} // namespace os
