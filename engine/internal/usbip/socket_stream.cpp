#include "internal/usbip/socket_stream.h"

#include <algorithm>
#include <cstring>

namespace lunthe::usbip
{

SocketStream::SocketStream (asio::ip::tcp::socket& s, std::size_t bufferSize) : socket (s), buffer (bufferSize)
{
}

Result<std::size_t> SocketStream::read (std::span<std::uint8_t> into)
{
    if (into.empty())
        return std::size_t { 0 };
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
        if (direct)
            return n;
        begin = 0;
        end = n;
    }
    const auto n = std::min (into.size(), end - begin);
    std::memcpy (into.data(), buffer.data() + begin, n);
    begin += n;
    return n;
}

Result<std::size_t> SocketStream::write (std::span<const std::uint8_t> bytes)
{
    asio::error_code ec;
    const auto n = socket.write_some (asio::buffer (bytes.data(), bytes.size()), ec);
    if (ec)
        return errorf ("write: {}", ec.message());
    return n;
}

} // namespace lunthe::usbip
