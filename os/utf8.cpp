/*
 * Reads and writes UTF-8 one character at a time. The strict decoder is the base: the validity
 * check walks a text with it and stops at the first failure, while the UTF-16 conversion goes
 * through a lenient step that turns each failing byte into U+FFFD. The way back from UTF-16 pairs
 * surrogates first and then hands whole code points to the encoder.
 */
#include "os/utf8.h"

namespace os
{

std::optional<Utf8Char> decodeUtf8 (std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const auto lead = static_cast<unsigned char> (text[0]);
    if (lead < 0x80)
        return Utf8Char { lead, 1 };

    // The lead byte gives the length and narrows the second byte's range, which is what rules
    // out overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned secondLow = 0x80, secondHigh = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, cp = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, cp = lead & 0x0Fu, secondLow = lead == 0xE0 ? 0xA0 : 0x80, secondHigh = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, cp = lead & 0x07u, secondLow = lead == 0xF0 ? 0x90 : 0x80, secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    else
        return std::nullopt;
    if (text.size() < length)
        return std::nullopt;
    // Each continuation byte adds six bits. For E6 A0 A1 the lead leaves 6, A0 makes it 0x1A0 and
    // A1 makes it 0x6821. The narrowed range holds for the second byte only.
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto b = static_cast<unsigned char> (text[k]);
        const unsigned low = k == 1 ? secondLow : 0x80, high = k == 1 ? secondHigh : 0xBF;
        if (b < low || b > high)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return Utf8Char { cp, length };
}

bool isWellFormedUtf8 (std::string_view text)
{
    while (! text.empty())
    {
        const auto c = decodeUtf8 (text);
        if (! c)
            return false;
        text.remove_prefix (c->length);
    }
    return true;
}

char32_t nextCodePointOrReplacement (std::string_view text, std::size_t& at)
{
    const auto c = decodeUtf8 (text.substr (at));
    // The position moves by at least one byte even on failure, which is what lets a caller's loop
    // end.
    at += c ? c->length : 1;
    return c ? c->codePoint : U'\uFFFD';
}

std::u16string utf16FromUtf8 (std::string_view text)
{
    std::u16string out;
    for (std::size_t at = 0; at < text.size();)
    {
        const char32_t cp = nextCodePointOrReplacement (text, at);
        if (cp >= 0x10000)
        {
            // A code point above U+FFFF is split into two ten-bit halves. U+1F3A7 less 0x10000 is
            // 0xF3A7, whose top bits 0x3C give D83C and low bits 0x3A7 give DFA7.
            out += static_cast<char16_t> (0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t> (0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
            out += static_cast<char16_t> (cp);
    }
    return out;
}

void appendUtf8 (std::string& out, char32_t cp)
{
    // The caller must pass a code point that is no surrogate and not above U+10FFFF, as neither is
    // checked here. U+6821 takes the three-byte branch and becomes E6 A0 A1.
    if (cp < 0x80)
        out += static_cast<char> (cp);
    else if (cp < 0x800)
    {
        out += static_cast<char> (0xC0 | (cp >> 6));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char> (0xE0 | (cp >> 12));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char> (0xF0 | (cp >> 18));
        out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
}

std::string utf8FromUtf16Le (std::span<const std::uint8_t> d)
{
    std::string out;
    const std::size_t units = d.size() / 2;
    for (std::size_t i = 0; i < units; ++i)
    {
        const char32_t u = d[2 * i] | (d[2 * i + 1] << 8);
        if (u == 0)
            break;
        // The test on i + 1 keeps the read of the second half inside the data. When no low
        // surrogate follows, the next unit is not consumed and is read on its own in the next
        // round.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units)
        {
            const char32_t low = d[2 * i + 2] | (d[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000)
            {
                appendUtf8 (out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8 (out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    return out;
}

} // namespace os
