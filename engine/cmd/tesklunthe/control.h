#pragma once

// The control port: one request line and one reply line per connection, on 127.0.0.1 at the
// USB/IP port + 1. "quit", "force-rate RATE" and "set-rate RATE". What a local client can make
// the engine hold is bounded: the connections are served on one network task, and the actions
// run in order on one more task, whatever the number of requests. A "force-rate" that is still
// waiting there is replaced by a newer one (only the newest rate matters). A connection that
// sends more than a line's worth without a line feed, or nothing within the deadline, is closed
// without reply; at most a few connections are open at once, and when they are all taken the
// oldest that has not sent its request yet makes room for the new one.

#include "internal/base/error.h"
#include "internal/usbip/logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lunthe
{

// The listen option's port + 1 when that port is a decimal number in 1..65534, else 3241.
std::uint16_t controlPort (std::string_view listen);

// Whether the listen option's port is 0: the system picks the USB/IP port, and then the control
// port too (the engine reports both), so a test never picks a port and lets it go first.
bool listensOnSystemPort (std::string_view listen);

// A rate word: an optional sign and decimal digits, 8000..384000.
std::optional<std::uint32_t> parseControlRate (std::string_view word);

// One request line (blanks and the line end around it ignored) as the server reads it.
struct ControlRequest
{
    enum class Kind
    {
        quit,
        forceRate,
        setRate,
        badRate, // "force-rate" or "set-rate" with a word that is no rate in range
        unknown,
    };
    Kind kind = Kind::unknown;
    std::uint32_t rate = 0; // for forceRate and setRate
};
ControlRequest parseControlRequest (std::string_view line);

// The actions run on the server's action task, one after the other; what they throw is logged
// (and, for "set-rate", is the reply). `quit` only signals the end: it runs on the network task
// after its reply, so it must not block.
struct ControlActions
{
    std::function<Result<std::string> (std::uint32_t rate)> setRate;
    std::function<std::string (std::uint32_t rate)> forceRate;
    std::function<void()> quit;
};

struct ControlLimits
{
    std::chrono::milliseconds deadline { 180000 }; // to read the request and write the reply
    std::size_t maxLine = 256;                      // bytes before a line feed must have come
    std::size_t maxConnections = 16;
};

class ControlServer
{
public:
    ControlServer (std::string listen, usbip::Logger log, ControlActions actions, ControlLimits limits = {});
    // Stops listening, closes the connections and joins both tasks.
    ~ControlServer();

    ControlServer (const ControlServer&) = delete;
    ControlServer& operator= (const ControlServer&) = delete;

    // Listens on 127.0.0.1 at the control port (port 0 in `portOverride` picks a free one, for
    // tests). A port that cannot be had logs "control port ... unavailable" and returns the error.
    Status start (std::optional<std::uint16_t> portOverride = std::nullopt);
    // The same, trying again every `pause` while the port is taken, for up to `limit`: the error
    // "could not open control port ... after retrying for Ns", or "engine is stopping" when
    // `stop` came first. Only the first failed attempt is logged.
    Status startRetrying (std::chrono::milliseconds limit, std::chrono::milliseconds pause, std::stop_token stop,
                          std::optional<std::uint16_t> portOverride = std::nullopt);
    // Answers the "set-rate" requests still waiting with "error engine is stopping", lets the
    // running action finish, then closes the port and every connection.
    void stop();
    std::uint16_t port() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The client mode: sends "set-rate RATE" and returns the reply line (trimmed), or the error.
Result<std::string> requestSetRate (std::string_view listen, std::uint32_t rate,
                                    std::chrono::milliseconds connectLimit = std::chrono::seconds (3),
                                    std::chrono::milliseconds deadline = std::chrono::seconds (180));

// The whole client mode as main runs it: the reply on `out` and exit code 0 for an "ok" reply;
// an "error" reply or a failed request (printed as "set-rate failed: ...") gives exit code 1.
int runSetRateClient (std::string_view listen, std::uint32_t rate, std::string& out, std::string& err);

} // namespace lunthe
