/*
 * Serves reads from a buffer that is refilled from the socket only once it is used up, and passes
 * writes straight to the socket. The unread bytes lie between begin and end; equal values mean
 * none. Both directions may move fewer bytes than asked, so callers must loop for a full record.
 */
#include "internal/usbip/socket_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace lunthe::usbip
{

SocketStream::SocketStream (asio::ip::tcp::socket& s, std::atomic<std::int64_t>* heard, std::size_t bufferSize)
    : socket (s), heardAt (heard), buffer (bufferSize)
{
}

Result<std::size_t> SocketStream::read (std::span<std::uint8_t> into)
{
    // Answered without touching the socket; for a non-empty span, 0 means the end of the stream.
    if (into.empty())
        return std::size_t { 0 };
    // Buffered bytes go out first, even to a large read, since going to the socket now would put
    // later bytes ahead of them.
    if (begin == end)
    {
        asio::error_code ec;
        // A large read bypasses the buffer instead of copying through it.
        const bool direct = into.size() >= buffer.size();
        const auto n = direct ? socket.read_some (asio::buffer (into.data(), into.size()), ec)
                              : socket.read_some (asio::buffer (buffer), ec);
        if (ec == asio::error::eof)
            return std::size_t { 0 };
        if (ec)
            return errorf ("read: {}", ec.message());
        // Once per system call, not per record.
        if (heardAt != nullptr)
            heardAt->store (std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (direct)
            return n;
        begin = 0;
        end = n;
    }
    // With 1000 bytes buffered, a 48-byte read moves begin to 48 and leaves 952 for later reads
    // without a system call.
    const auto n = std::min (into.size(), end - begin);
    std::memcpy (into.data(), buffer.data() + begin, n);
    begin += n;
    return n;
}

void tuneSocket (asio::ip::tcp::socket& s)
{
    using asio::ip::tcp;
    // Tuning is best effort: an option the system refuses leaves its default, and the connection
    // is served all the same.
    asio::error_code ignored;
    s.set_option (tcp::no_delay (true), ignored);
    s.set_option (asio::socket_base::keep_alive (true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    s.set_option (asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> (KeepAlive::idleSeconds), ignored);
    s.set_option (asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL> (KeepAlive::intervalSeconds), ignored);
#elif defined(_WIN32) && defined(TCP_KEEPALIVE) && defined(TCP_KEEPINTVL)
    // Windows names the idle time TCP_KEEPALIVE.
    s.set_option (asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPALIVE> (KeepAlive::idleSeconds), ignored);
    s.set_option (asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL> (KeepAlive::intervalSeconds), ignored);
#endif
#if defined(TCP_KEEPCNT)
    s.set_option (asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT> (KeepAlive::probes), ignored);
#endif
}

Result<std::size_t> SocketStream::write (std::span<const std::uint8_t> bytes)
{
    asio::error_code ec;
    // write_some may take only part of the bytes, so the caller has to send the rest from the
    // returned count on.
    const auto n = socket.write_some (asio::buffer (bytes.data(), bytes.size()), ec);
    if (ec)
        return errorf ("write: {}", ec.message());
    return n;
}

} // namespace lunthe::usbip
