/*
 * Formats durations and quoted strings for messages. Durations are split as an unsigned count of
 * nanoseconds, with the sign put in front and the fraction left to decimal. Quoting walks the text
 * one UTF-8 character at a time, copies the printable ones and escapes the rest.
 */
#include "internal/base/text.h"

#include "os/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace lunthe
{
namespace
{

// Integer part, then the fraction of `frac` digits with trailing zeros dropped.
std::string decimal (std::uint64_t v, int frac)
{
    std::uint64_t div = 1;
    for (int i = 0; i < frac; ++i)
        div *= 10;
    std::string s = std::to_string (v / div);
    // Padded to frac digits so that leading zeros survive: 2050 with 3 digits gives 2 and 050,
    // which ends as 2.05.
    std::string f = fmt::format ("{:0{}}", v % div, frac);
    while (! f.empty() && f.back() == '0')
        f.pop_back();
    if (frac > 0 && ! f.empty())
        s += "." + f;
    return s;
}

bool printable (char32_t cp)
{
    if (cp < 0x20 || cp == 0x7F)
        return false;
    if (cp >= 0x80 && cp < 0xA0) // C1 controls
        return false;
    // Characters that are invisible, change text direction or have no agreed glyph: soft hyphen,
    // zero-width and bidirectional controls, private use, and noncharacters such as U+1FFFF.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)
        || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

} // namespace

std::string durationText (std::chrono::nanoseconds d)
{
    const std::int64_t ns = d.count();
    if (ns == 0)
        return "0s";
    std::string sign = ns < 0 ? "-" : "";
    // Magnitude without overflowing on the most negative value.
    const std::uint64_t u = ns < 0 ? static_cast<std::uint64_t> (-(ns + 1)) + 1 : static_cast<std::uint64_t> (ns);
    if (u < 1000)
        return sign + std::to_string (u) + "ns";
    if (u < 1000000)
        return sign + decimal (u, 3) + "µs";
    if (u < 1000000000)
        return sign + decimal (u, 6) + "ms";

    const std::uint64_t totalSeconds = u / 1000000000;
    const std::uint64_t h = totalSeconds / 3600;
    const std::uint64_t m = totalSeconds / 60 % 60;
    std::string out = sign;
    if (h > 0)
        out += std::to_string (h) + "h";
    // Zero minutes are still written after hours, so the units never skip one.
    if (h > 0 || m > 0)
        out += std::to_string (m) + "m";
    // What is left below a minute, still in nanoseconds: 63 s leaves 3000000000, written as 3.
    return out + decimal (u % 60000000000ULL, 9) + "s";
}

std::string quoteText (std::string_view text)
{
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto d = os::decodeUtf8 (text.substr (i));
        if (! d)
        {
            // Only the one bad byte is consumed, so valid characters right after it are still
            // decoded.
            out += fmt::format ("\\x{:02x}", static_cast<unsigned char> (text[i]));
            ++i;
            continue;
        }
        const char32_t cp = d->codePoint;
        switch (cp)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Printable characters keep their original bytes. Others get an escape of two,
                // four or eight hex digits, depending on the size of the code point.
                if (printable (cp))
                    out.append (text.substr (i, d->length));
                else if (cp < 0x80)
                    out += fmt::format ("\\x{:02x}", static_cast<unsigned> (cp));
                else if (cp < 0x10000)
                    out += fmt::format ("\\u{:04x}", static_cast<unsigned> (cp));
                else
                    out += fmt::format ("\\U{:08x}", static_cast<unsigned> (cp));
        }
        i += d->length;
    }
    return out + "\"";
}

} // namespace lunthe
