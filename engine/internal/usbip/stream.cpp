/*
 * Moves whole buffers over streams that may handle only part of one per call. The loops advance
 * through a span until it is used up, an error comes back or a call reports 0 bytes, and readBytes
 * fills its growing vector through readFull. The in-memory reader and writer implement the same
 * two interfaces.
 */
#include "internal/usbip/stream.h"

#include <algorithm>
#include <cstring>

namespace lunthe::usbip
{

namespace
{
constexpr const char* endText = "end of stream";
constexpr const char* unexpectedEndText = "unexpected end of stream";
constexpr std::size_t growStep = 64 * 1024;
} // namespace

Error endOfStream() { return Error (endText); }
Error unexpectedEndOfStream() { return Error (unexpectedEndText); }
bool isEndOfStream (const Error& e) { return e.contains (endText); }

Status readFull (Reader& r, std::span<std::uint8_t> into, bool recordStart)
{
    std::size_t got = 0;
    while (got < into.size())
    {
        auto n = r.read (into.subspan (got));
        if (! n)
            return n.error();
        // Once some bytes have arrived the record is cut, even with recordStart set.
        if (*n == 0)
            return (recordStart && got == 0) ? endOfStream() : unexpectedEndOfStream();
        got += *n;
    }
    return {};
}

Result<std::vector<std::uint8_t>> readBytes (Reader& r, std::size_t n)
{
    std::vector<std::uint8_t> out;
    while (out.size() < n)
    {
        const auto have = out.size();
        // For n = 150000 the size goes 65536, 131072, 150000, each step filled before the next.
        out.resize (have + std::min (growStep, n - have));
        if (auto s = readFull (r, std::span (out).subspan (have)); ! s)
            return s.error();
    }
    return out;
}

Status writeAll (Writer& w, std::span<const std::uint8_t> bytes)
{
    while (! bytes.empty())
    {
        auto n = w.write (bytes);
        if (! n)
            return n.error();
        if (*n == 0)
            return errorf ("short write");
        // subspan past the end is undefined, so a larger count is clamped.
        bytes = bytes.subspan (std::min (*n, bytes.size()));
    }
    return {};
}

SpanReader::SpanReader (std::span<const std::uint8_t> bytes, std::size_t maxChunk)
    : data (bytes), chunk (maxChunk)
{
}

Result<std::size_t> SpanReader::read (std::span<std::uint8_t> into)
{
    std::size_t n = std::min (into.size(), remaining());
    if (chunk > 0)
        n = std::min (n, chunk);
    // memcpy needs valid pointers even for zero bytes, and an empty span may hold null.
    if (n > 0)
        std::memcpy (into.data(), data.data() + pos, n);
    pos += n;
    return n;
}

Result<std::size_t> VectorWriter::write (std::span<const std::uint8_t> b)
{
    if (! b.empty())
        ++writes;
    bytes.insert (bytes.end(), b.begin(), b.end());
    return b.size();
}

} // namespace lunthe::usbip
