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

} // namespace os
