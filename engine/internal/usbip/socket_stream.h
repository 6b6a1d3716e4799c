#pragma once

// The USB/IP stream over a connected TCP socket: reads through a buffer (a record header
// of 48 bytes must not cost a system call of its own) and writes straight through. The
// connection's task reads while completion and unlink replies write from other tasks under
// the connection's write lock; one read and one write may run at once, as sockets allow.

#include "internal/usbip/stream.h"

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lunthe::usbip
{

// Keep-alive of a served connection: the first probe after 15 s of silence, then three more
// 3 s apart, so a peer that vanished without closing is noticed after about 24 s (the
// system's nine probes at the 15 s period took about 150 s).
struct KeepAlive
{
    static constexpr int idleSeconds = 15;
    static constexpr int intervalSeconds = 3;
    static constexpr int probes = 3;
};

// Small replies leave at once (no delay), and keep-alive as above where the platform lets
// its timing be set.
void tuneSocket (asio::ip::tcp::socket& s);

class SocketStream final : public Reader, public Writer
{
public:
    static constexpr std::size_t defaultBufferSize = 64 * 1024;

    // heardAt, when given, takes the steady clock's time (in its ticks) of every read that
    // brought bytes.
    explicit SocketStream (asio::ip::tcp::socket& socket, std::atomic<std::int64_t>* heardAt = nullptr,
                           std::size_t bufferSize = defaultBufferSize);

    // 0 once the peer has closed its side (or this side was shut down).
    Result<std::size_t> read (std::span<std::uint8_t> into) override;
    Result<std::size_t> write (std::span<const std::uint8_t> bytes) override;

private:
    asio::ip::tcp::socket& socket;
    std::atomic<std::int64_t>* const heardAt;
    std::vector<std::uint8_t> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

} // namespace lunthe::usbip
