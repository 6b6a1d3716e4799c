#pragma once

// Big-endian packing for the record readers and writers. Each record's layout is one function
// template that lists its fields in wire order and is run with an Encoder to write the record
// or with a Decoder to read it, so the two directions cannot disagree and no record code
// computes offsets. A Decoder only runs over a record whose whole fixed size was already read.

#include "internal/base/error.h"
#include "internal/usbip/stream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lunthe::usbip
{

class Encoder
{
public:
    explicit Encoder (std::vector<std::uint8_t>& out) : bytes (out) {}

    void u8 (std::uint8_t v) { bytes.push_back (v); }
    void u16 (std::uint16_t v)
    {
        u8 (static_cast<std::uint8_t> (v >> 8));
        u8 (static_cast<std::uint8_t> (v));
    }
    void u32 (std::uint32_t v)
    {
        u16 (static_cast<std::uint16_t> (v >> 16));
        u16 (static_cast<std::uint16_t> (v));
    }
    void i32 (std::int32_t v) { u32 (static_cast<std::uint32_t> (v)); }
    template <std::size_t N>
    void raw (const std::array<std::uint8_t, N>& b)
    {
        bytes.insert (bytes.end(), b.begin(), b.end());
    }
    void raw (std::span<const std::uint8_t> b) { bytes.insert (bytes.end(), b.begin(), b.end()); }
    void pad (std::size_t n) { bytes.insert (bytes.end(), n, 0); }

    // A text field of exactly size bytes: cut to size, zero padded.
    void text (const std::string& s, std::size_t size)
    {
        const auto n = s.size() < size ? s.size() : size;
        bytes.insert (bytes.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t> (n));
        pad (size - n);
    }

private:
    std::vector<std::uint8_t>& bytes;
};

class Decoder
{
public:
    explicit Decoder (std::span<const std::uint8_t> in) : bytes (in) {}

    void u8 (std::uint8_t& v) { v = next(); }
    void u16 (std::uint16_t& v)
    {
        std::uint8_t hi = next();
        v = static_cast<std::uint16_t> (hi << 8 | next());
    }
    void u32 (std::uint32_t& v)
    {
        std::uint16_t hi = 0, lo = 0;
        u16 (hi);
        u16 (lo);
        v = static_cast<std::uint32_t> (hi) << 16 | lo;
    }
    void i32 (std::int32_t& v)
    {
        std::uint32_t u = 0;
        u32 (u);
        v = static_cast<std::int32_t> (u);
    }
    template <std::size_t N>
    void raw (std::array<std::uint8_t, N>& b)
    {
        for (auto& x : b)
            x = next();
    }
    void pad (std::size_t n) { pos = n < bytes.size() - pos ? pos + n : bytes.size(); }

    // A zero-padded text field: the bytes up to the trailing zeros.
    void text (std::string& s, std::size_t size)
    {
        s.clear();
        for (std::size_t i = 0; i < size; ++i)
            s.push_back (static_cast<char> (next()));
        while (! s.empty() && s.back() == '\0')
            s.pop_back();
    }

private:
    std::uint8_t next() { return pos < bytes.size() ? bytes[pos++] : 0; }

    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

// Reads one fixed-size record into rec with its layout. recordStart as for readFull.
template <std::size_t Size, class Record, class Layout>
Result<Record> readRecord (Reader& r, Record rec, Layout layout, bool recordStart = false)
{
    std::array<std::uint8_t, Size> raw {};
    if (auto s = readFull (r, raw, recordStart); ! s)
        return s.error();
    Decoder d (raw);
    layout (d, rec);
    return rec;
}

} // namespace lunthe::usbip
