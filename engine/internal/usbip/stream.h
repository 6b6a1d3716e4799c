#pragma once

// The byte streams the USB/IP records are read from and written to. The server puts its TCP
// connection behind these; the tests use the in-memory ones below.

#include "internal/base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lunthe::usbip
{

class Reader
{
public:
    virtual ~Reader() = default;

    // Reads between 1 and into.size() bytes, or returns 0 at the end of the stream.
    virtual Result<std::size_t> read (std::span<std::uint8_t> into) = 0;
};

class Writer
{
public:
    virtual ~Writer() = default;

    // Writes some of bytes and says how many; 0 without an error means no progress.
    virtual Result<std::size_t> write (std::span<const std::uint8_t> bytes) = 0;
};

// The stream ended cleanly before a record began: the peer closed the connection.
Error endOfStream();
// The stream ended inside a record.
Error unexpectedEndOfStream();
bool isEndOfStream (const Error& e);

// Fills all of into. A record's first read passes recordStart, so that a stream ending
// before any byte of it reports endOfStream rather than unexpectedEndOfStream.
Status readFull (Reader& r, std::span<std::uint8_t> into, bool recordStart = false);

// Reads exactly n bytes of a record's body. The buffer grows with the bytes that really
// arrive, so a peer that announces a large length and sends nothing holds no large buffer.
Result<std::vector<std::uint8_t>> readBytes (Reader& r, std::size_t n);

// Repeats the write until every byte is out; a write without progress is a short write.
Status writeAll (Writer& w, std::span<const std::uint8_t> bytes);

// A bounded stream over bytes held in memory. maxChunk > 0 hands them out in pieces of at
// most that size, as a socket would.
class SpanReader final : public Reader
{
public:
    explicit SpanReader (std::span<const std::uint8_t> bytes, std::size_t maxChunk = 0);

    Result<std::size_t> read (std::span<std::uint8_t> into) override;
    std::size_t remaining() const { return data.size() - pos; }

private:
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    std::size_t chunk;
};

class VectorWriter final : public Writer
{
public:
    Result<std::size_t> write (std::span<const std::uint8_t> bytes) override;

    std::vector<std::uint8_t> bytes;
    int writes = 0; // calls that wrote something, so tests can see a reply leave in one piece
};

} // namespace lunthe::usbip
