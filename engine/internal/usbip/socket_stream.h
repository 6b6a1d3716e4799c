#pragma once

// The USB/IP stream over a connected TCP socket: reads through a buffer (a record header
// of 48 bytes must not cost a system call of its own) and writes straight through. The
// connection's task reads while completion and unlink replies write from other tasks under
// the connection's write lock; one read and one write may run at once, as sockets allow.

#include "internal/usbip/stream.h"

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lunthe::usbip
{

class SocketStream final : public Reader, public Writer
{
public:
    static constexpr std::size_t defaultBufferSize = 64 * 1024;

    explicit SocketStream (asio::ip::tcp::socket& socket, std::size_t bufferSize = defaultBufferSize);

    // 0 once the peer has closed its side (or this side was shut down).
    Result<std::size_t> read (std::span<std::uint8_t> into) override;
    Result<std::size_t> write (std::span<const std::uint8_t> bytes) override;

private:
    asio::ip::tcp::socket& socket;
    std::vector<std::uint8_t> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

} // namespace lunthe::usbip
