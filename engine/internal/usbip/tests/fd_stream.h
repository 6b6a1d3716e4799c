/*
 * Maps each read and write to one socket call, so a returned count can be shorter than the span
 * and a caller needing every byte must repeat.
 */
#pragma once

// A connected socket as the records' Reader and Writer, for tests. Reads wait at most until
// the deadline when one is set.

#include "internal/usbip/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

namespace lunthe::usbip::testing
{

struct FdStream : Reader, Writer
{
    using Clock = std::chrono::steady_clock;

    explicit FdStream (int f = -1) : fd (f) {}

    Result<std::size_t> read (std::span<std::uint8_t> into) override
    {
        if (deadline)
        {
            // Rounds down to whole milliseconds, so less than 1 ms left already counts as a
            // timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (*deadline - Clock::now()).count();
            pollfd p { fd, POLLIN, 0 };
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) != 1)
                return errorf ("timeout");
        }
        // A peer that has closed its end gives 0, which is returned as a success.
        const auto n = ::recv (fd, into.data(), into.size(), 0);
        if (n < 0)
            return errorf ("recv failed");
        return static_cast<std::size_t> (n);
    }

    Result<std::size_t> write (std::span<const std::uint8_t> bytes) override
    {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that ends the
        // process.
        const auto n = ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errorf ("send failed");
        return static_cast<std::size_t> (n);
    }

    // Not closed by this struct; the caller does that.
    int fd;
    std::optional<Clock::time_point> deadline;
};

} // namespace lunthe::usbip::testing
