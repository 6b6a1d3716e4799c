/*
 * Reads bytes as text and text as numbers. decodeTextBytes yields a framework string, toU32
 * spreads it to one char32_t per character, and the trimming, comparing and parsing functions work
 * on views of that; fromU32 leads back. The views own nothing, so the u32string behind them must
 * outlive them. Numbers go through from_chars and to_chars, which ignore the C locale, and no
 * state is kept between calls.
 */
#include "presets/EqTextRules.h"

#include "processor/StateXmlCheck.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace dravik::textrules
{

bool isWhiteSpace (char32_t c) noexcept
{
    // U+200B and U+FEFF are outside these ranges, so trim leaves a zero-width space or a stray
    // byte-order mark in place.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f
        || c == 0x3000;
}

std::u32string_view trimStart (std::u32string_view text) noexcept
{
    while (! text.empty() && isWhiteSpace (text.front()))
        text.remove_prefix (1);

    return text;
}

std::u32string_view trim (std::u32string_view text) noexcept
{
    text = trimStart (text);

    while (! text.empty() && isWhiteSpace (text.back()))
        text.remove_suffix (1);

    return text;
}

char32_t toLowerAscii (char32_t c) noexcept
{
    // The mapping is one to one ('A' 65 becomes 'a' 97, 'É' stays), so folding never changes a
    // text's length and equalsIgnoringCase may compare sizes first.
    return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
}

std::u32string toLowerAscii (std::u32string_view text)
{
    std::u32string lower (text);

    for (auto& c : lower)
        c = toLowerAscii (c);

    return lower;
}

bool equalsIgnoringCase (std::u32string_view text, std::u32string_view asciiWord) noexcept
{
    if (text.size() != asciiWord.size())
        return false;

    for (size_t i = 0; i < text.size(); ++i)
        if (toLowerAscii (text[i]) != toLowerAscii (asciiWord[i]))
            return false;

    return true;
}

bool startsWithIgnoringCase (std::u32string_view text, std::u32string_view asciiPrefix) noexcept
{
    return text.size() >= asciiPrefix.size() && equalsIgnoringCase (text.substr (0, asciiPrefix.size()), asciiPrefix);
}

bool isAsciiLetter (char32_t c) noexcept
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool isAsciiDigit (char32_t c) noexcept
{
    return c >= U'0' && c <= U'9';
}

bool isNumberCharacter (char32_t c) noexcept
{
    return isAsciiDigit (c) || c == U'+' || c == U'-' || c == U'.' || c == U'e' || c == U'E';
}

namespace
{
// The word as ASCII when every character passes `allowed` and one is a digit.
template <typename Allowed>
std::optional<std::string> asciiWord (std::u32string_view word, Allowed allowed)
{
    word = trim (word);
    std::string ascii;
    bool hasDigit = false;

    for (auto c : word)
    {
        // One foreign character refuses the whole word: "1,5" and "3dB" give nothing rather than 1
        // and 3.
        if (! allowed (c))
            return std::nullopt;

        hasDigit = hasDigit || isAsciiDigit (c);
        // The narrowing loses nothing because both predicates used here admit ASCII only; a new
        // one must do the same.
        ascii.push_back ((char) c);
    }

    if (! hasDigit)
        return std::nullopt;

    return ascii;
}

// from_chars takes no leading '+'; a '+' directly before another sign is no number, as in strtod.
std::string_view withoutPlus (std::string_view text)
{
    // "+5" becomes "5", while "+-5" keeps its '+' and from_chars then refuses it.
    if (! text.empty() && text.front() == '+' && (text.size() == 1 || (text[1] != '+' && text[1] != '-')))
        text.remove_prefix (1);

    return text;
}
} // namespace

std::optional<double> parseEqNumber (std::u32string_view word)
{
    const auto ascii = asciiWord (word, isNumberCharacter);

    if (! ascii)
        return std::nullopt;

    // This view points into `ascii`, which has to stay alive until from_chars is done.
    const auto text = withoutPlus (*ascii);
    double value = 0.0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value, std::chars_format::general);

    // `end` is not compared with the end of the word, so "1.2.3" reads as 1.2 and "1e" as 1. An
    // overflowing "1e999" sets `error` and gives nothing.
    if (error != std::errc() || end == text.data() || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

std::optional<long long> parseEqInteger (std::u32string_view word)
{
    // Without '.' among the allowed characters, "3.0" is refused instead of being cut to 3.
    const auto ascii = asciiWord (word, [] (char32_t c) { return isAsciiDigit (c) || c == U'+' || c == U'-'; });

    if (! ascii)
        return std::nullopt;

    const auto text = withoutPlus (*ascii);
    long long value = 0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);

    // A value outside the long long range is an error here, not a wrapped number.
    if (error != std::errc() || end == text.data())
        return std::nullopt;

    return value;
}

juce::String formatFixed (double value, int decimals)
{
    // The largest double has 309 digits before the point, so with sign and point 89 decimals
    // always fit. Asking for more can fail and returns "nan".
    std::array<char, 400> buffer {};
    const auto [end, error] = std::to_chars (buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);

    if (error != std::errc())
        return "nan";

    return juce::String (buffer.data(), (size_t) (end - buffer.data()));
}

std::u32string toU32 (const juce::String& text)
{
    std::u32string result;
    result.reserve ((size_t) text.length());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        result.push_back ((char32_t) p.getAndAdvance());

    return result;
}

juce::String fromU32 (std::u32string_view text)
{
    std::vector<juce::juce_wchar> chars;
    chars.reserve (text.size() + 1);

    // A zero in the middle would end the string early, so zeros are dropped and the text after
    // them is kept.
    for (auto c : text)
        if (c != 0)
            chars.push_back ((juce::juce_wchar) c);

    chars.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (chars.data()));
}

bool isUtf8ByteOrderMarkOnly (const void* data, size_t size) noexcept
{
    return size == 3 && std::memcmp (data, "\xef\xbb\xbf", 3) == 0;
}

juce::String decodeTextBytes (const void* data, size_t size)
{
    // The upper limit protects the cast to int at the end. Oversized data gives the same empty
    // string as an empty file, so callers must check the size themselves to tell them apart.
    if (size == 0 || isUtf8ByteOrderMarkOnly (data, size) || size > (size_t) std::numeric_limits<int>::max())
        return {};

    const auto* bytes = static_cast<const unsigned char*> (data);
    const auto utf16 = size >= 2 && ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff));

    if (! utf16)
    {
        // The framework's UTF-8 check lets overlong and five-byte forms through, and its strings
        // built from them later copy past their end. So text that is not well-formed UTF-8 up to
        // its first NUL is read as Windows-1252 here, as the framework reads other non-UTF-8 text.
        const auto skip = size >= 3 && std::memcmp (bytes, "\xef\xbb\xbf", 3) == 0 ? size_t { 3 } : size_t { 0 };
        const auto* start = reinterpret_cast<const char*> (bytes + skip);
        const auto* nul = static_cast<const char*> (std::memchr (start, 0, size - skip));
        const std::string_view text (start, nul != nullptr ? (size_t) (nul - start) : size - skip);

        if (! isWellFormedUtf8 (text))
        {
            std::vector<juce::juce_wchar> chars;
            chars.reserve (text.size() + 1);
            // The cast to uint8 matters where char is signed: byte 0xE9 must be looked up as 233,
            // not as a negative number.
            for (const auto c : text)
                chars.push_back (juce::CharacterFunctions::getUnicodeCharFromWindows1252Codepage ((juce::uint8) c));
            chars.push_back (0);
            return juce::String (juce::CharPointer_UTF32 (chars.data()));
        }
    }

    return juce::String::createStringFromData (data, (int) size);
}

bool isWellFormedUtf8 (std::string_view text) noexcept
{
    // One validator for all outside text the equalizer reads.
    return state::isWellFormedUtf8 (text);
}

} // namespace dravik::textrules
