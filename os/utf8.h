#pragma once

// UTF-8 as Unicode's table of well-formed byte sequences gives it: no overlong forms, no
// surrogates, nothing above U+10FFFF. The one reading of it for the engine and the seams.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The character at text[at], moving at past it: for text from outside that is read anyway. A
// byte that starts no well-formed sequence reads as U+FFFD and is passed over alone, so the
// bytes after it are read afresh. at must lie before the end.
char32_t nextCodePointOrReplacement (std::string_view text, std::size_t& at);

// The text as UTF-16 code units, read with nextCodePointOrReplacement.
std::u16string utf16FromUtf8 (std::string_view text);

void appendUtf8 (std::string& out, char32_t codePoint);

// Little-endian UTF-16 bytes (a Windows string value) as UTF-8, up to the first NUL unit; an
// unpaired surrogate becomes U+FFFD and an odd last byte is ignored.
std::string utf8FromUtf16Le (std::span<const std::uint8_t> bytes);

} // namespace os
