/*
 * Turns hex digits, zero runs and text into byte vectors that operator+ joins into longer ones.
 */
#pragma once

// Byte strings written by hand in tests: hex digits with blanks for readability.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe::usbip::testing
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex (std::string_view digits)
{
    Bytes out;
    // High nibble awaiting its partner, or -1 for none; blanks leave it alone, so "a 5" still
    // gives 0xa5 (10 << 4 | 5).
    int pending = -1;
    for (char c : digits)
    {
        if (c == ' ' || c == '\n')
            continue;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            throw std::invalid_argument ("bad hex digit");
        if (pending < 0)
            pending = v;
        else
        {
            out.push_back (static_cast<std::uint8_t> (pending << 4 | v));
            pending = -1;
        }
    }
    // A leftover nibble throws, so "abc" fails instead of losing its c.
    if (pending >= 0)
        throw std::invalid_argument ("odd number of hex digits");
    return out;
}

inline Bytes zeros (std::size_t n) { return Bytes (n, 0); }
inline Bytes text (std::string_view s) { return Bytes (s.begin(), s.end()); }

// Bytes aliases a std type, so argument-dependent lookup misses this operator; callers outside the
// namespace need a using.
inline Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

} // namespace lunthe::usbip::testing
