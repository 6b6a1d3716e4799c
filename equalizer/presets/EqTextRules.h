#pragma once

// Character, number and encoding rules of the preset texts, independent of the C locale: a user
// locale with ',' as decimal point or its own idea of blanks and letter case must not change what
// a file means or how a number is written.

#include "params/Utf8Literal.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace dravik::textrules
{

// Unicode's White_Space set (ASCII blanks and line ends, NBSP, the ideographic space, ...).
bool isWhiteSpace (char32_t c) noexcept;
std::u32string_view trim (std::u32string_view text) noexcept;
std::u32string_view trimStart (std::u32string_view text) noexcept;

// Case folding of the ASCII letters only: every keyword of the formats is ASCII.
char32_t toLowerAscii (char32_t c) noexcept;
std::u32string toLowerAscii (std::u32string_view text);
bool equalsIgnoringCase (std::u32string_view text, std::u32string_view asciiWord) noexcept;
bool startsWithIgnoringCase (std::u32string_view text, std::u32string_view asciiPrefix) noexcept;
bool isAsciiLetter (char32_t c) noexcept;
bool isAsciiDigit (char32_t c) noexcept;

// The characters a number word may hold: digits, '+', '-', '.', 'e', 'E'.
bool isNumberCharacter (char32_t c) noexcept;

// A number word: only number characters, at least one digit; read from its start as a decimal
// floating-point number (1-2 reads as 1), finite.
std::optional<double> parseEqNumber (std::u32string_view word);
// An integer word: only digits, '+' and '-', at least one digit; read from its start.
std::optional<long long> parseEqInteger (std::u32string_view word);

// Fixed-point with exactly `decimals` digits after a '.', correctly rounded, no grouping.
juce::String formatFixed (double value, int decimals);

std::u32string toU32 (const juce::String& text);
juce::String fromU32 (std::u32string_view text);

// Well-formed UTF-8 as Unicode's table of byte sequences gives it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool isWellFormedUtf8 (std::string_view bytes) noexcept;

// The framework's decoding of a text file's bytes (UTF-16 or UTF-8 by byte-order mark, else UTF-8
// when valid, else Windows-1252). Exactly a UTF-8 byte-order mark, as an editor saves an empty
// file, is the empty text: the framework's decoder reads one byte past it.
juce::String decodeTextBytes (const void* data, size_t size);
bool isUtf8ByteOrderMarkOnly (const void* data, size_t size) noexcept;

// A literal of this source (UTF-8) as a framework string.
using dravik::utf8;

} // namespace dravik::textrules
