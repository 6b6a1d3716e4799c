/*
 * Lets a test run the real server on a background thread and talk to it from the test's own
 * thread. ServedCables builds the cables, waits until the server is ready and publishes its port;
 * a RawClient connects there, imports one cable, starts it streaming and then sends transfers and
 * reads replies one at a time. Requests and replies are tied together by sequence number, which
 * the client counts itself and tests may move on purpose. LogLines is the state shared between
 * threads, so a mutex guards it.
 */
#pragma once

// An in-process USB/IP server on 127.0.0.1 with a free port, serving cables on in-process
// rings, and a raw-socket client for driving it record by record.

#include "internal/audio/ring.h"
#include "internal/uac1/config.h"
#include "internal/uac1/device.h"
#include "internal/usbip/management.h"
#include "internal/usbip/server.h"
#include "internal/usbip/urb.h"

#include "allocation_probe.h"
#include "fd_stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lunthe::usbip::testing
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Log lines collected from every task of the server.
class LogLines
{
public:
    // The returned function keeps a pointer to this object, so the LogLines must outlive the
    // server that logs through it.
    Logger logger()
    {
        return [this] (const std::string& line)
        {
            const NotCounted notTheServer;
            const std::lock_guard lock (mu);
            lines.push_back (line);
        };
    }
    // Returns a copy, so a caller can walk the lines while the server goes on writing.
    std::vector<std::string> all() const
    {
        const std::lock_guard lock (mu);
        return lines;
    }
    bool contains (std::string_view needle) const
    {
        const std::lock_guard lock (mu);
        return std::any_of (lines.begin(), lines.end(),
                            [&] (const std::string& l) { return l.find (needle) != std::string::npos; });
    }
    // Polls for a line the server writes from another task.
    bool waitFor (std::string_view needle, std::chrono::milliseconds timeout = 3000ms) const
    {
        // The lock is taken inside contains() and is free during the sleep; holding it across the
        // wait would block the very line waited for.
        const auto until = Clock::now() + timeout;
        while (! contains (needle))
        {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for (5ms);
        }
        return true;
    }
    std::string text() const
    {
        std::string out;
        for (const auto& l : all())
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

struct Cable
{
    // Null when the device was built on other buffers, as tests that record the device's output
    // do.
    std::shared_ptr<audio::Ring> ring;
    std::shared_ptr<uac1::Device> device;
};

// Cable n on a ring of 2 s, its playback looped to its capture.
inline Cable makeCable (int n, const uac1::Config& cfg)
{
    Cable c;
    // Size in bytes: at a highest rate of 96000 Hz and 6-byte frames, 96000 * 2 * 6 = 1,152,000.
    c.ring = audio::NewRing (static_cast<int> (cfg.Format.MaxRate()) * 2 * cfg.Format.FrameSize());
    c.ring->SetFrameSize (cfg.Format.FrameSize());
    auto d = uac1::NewDeviceWithBuffer (n, cfg, 200, c.ring);
    // A fatal assertion needs a void function, so a failure is only recorded here and the cable
    // comes back with a null device.
    EXPECT_TRUE (d.ok()) << d.error().message();
    if (d)
        c.device = *d;
    return c;
}
inline Cable makeCable (int n) { return makeCable (n, uac1::DefaultConfig (n)); }

class ServedCables
{
public:
    // Cables are numbered from 1, so the default count gives bus IDs 1-1 and 1-2.
    explicit ServedCables (int count = 2, ServerOptions options = {})
    {
        for (int n = 1; n <= count; ++n)
            cables.push_back (makeCable (n));
        start (options);
    }
    ServedCables (std::vector<Cable> list, ServerOptions options) : cables (std::move (list)) { start (options); }

    ~ServedCables() { (void) stop(); }

    ServedCables (const ServedCables&) = delete;
    ServedCables& operator= (const ServedCables&) = delete;

    // Can be called more than once: later calls find no thread to join and return the same result.
    // The server object stays, so a test can still try its port after the stop.
    Status stop()
    {
        if (serving.joinable())
        {
            serving.request_stop();
            serving.join();
        }
        return result;
    }

    DeviceList devices() const
    {
        DeviceList d;
        for (auto& c : cables)
            d.push_back (c.device);
        return d;
    }

    std::vector<Cable> cables;
    // Declared before server, so it is destroyed after it and the logger's pointer stays valid.
    LogLines log;
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;

private:
    void start (ServerOptions options)
    {
        server = std::make_unique<Server> ("127.0.0.1:0", devices(), log.logger(), options);
        serving = std::jthread ([this] (std::stop_token st) { result = server->Serve (st); });
        // Port 0 lets the system choose, so the real port is read only after the server reports
        // ready.
        EXPECT_EQ (server->Ready().wait_for (5s), std::future_status::ready);
        port = server->Port();
    }

    // Written by the serving thread when Serve returns; stop() reads it only after the join, which
    // is why it needs no lock.
    Status result;
    std::jthread serving;
};

// A socket to the server; every read is bounded by a deadline.
class RawClient final : public FdStream
{
public:
    explicit RawClient (std::uint16_t port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (port);
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Kept rather than asserted, so a test can check that a stopped server refuses
        // connections.
        connected = ::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) == 0;
        // Without this, small records could be held back until earlier ones are acknowledged,
        // which would distort the timing tests.
        const int one = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        deadline = Clock::now() + 3s;
    }
    ~RawClient() override { close(); }
    RawClient (const RawClient&) = delete;
    RawClient& operator= (const RawClient&) = delete;

    void close()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    bool send (std::span<const std::uint8_t> bytes) { return writeAll (*this, bytes).ok(); }

    // True when the server closed the connection (end of stream or reset) within the timeout.
    bool closedWithin (std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        std::uint8_t sink[4096];
        for (;;)
        {
            // Counted from a fixed end, so arriving data cannot prolong the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - Clock::now()).count();
            pollfd p { fd, POLLIN, 0 };
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) != 1)
                return false;
            // Replies still on the way are read and thrown away to reach the end of the stream;
            // next() cannot return them afterwards.
            const auto n = ::recv (fd, sink, sizeof sink, 0);
            if (n <= 0)
                return true;
        }
    }

    // A refusal is not an error: the reply arrives with a nonzero status. An error means the
    // exchange itself failed.
    Result<ImportReply> import (std::string_view busId)
    {
        if (auto s = writeImportRequest (*this, busId); ! s)
            return s.error();
        // The deadline is a point in time, so it is renewed here; otherwise a connection older
        // than 3 s would have none left for the reply.
        deadline = Clock::now() + 3s;
        return readImportReply (*this);
    }

    Result<std::vector<ExportedDevice>> list()
    {
        if (auto s = writeOpHeader (*this, opReqDevlist, 0); ! s)
            return s.error();
        deadline = Clock::now() + 3s;
        return readDeviceList (*this);
    }

    std::uint32_t submit (SubmitRequest req, std::span<const std::uint8_t> out = {},
                          std::span<const IsoPacket> packets = {})
    {
        req.Basic.Command = cmdSubmit;
        // Incremented first, so a fresh client starts at 1. Tests set seq to n - 1 to send n next,
        // or raise it by one to leave a gap.
        req.Basic.Sequence = ++seq;
        req.Basic.DeviceID = 0x10001;
        // A submit reply is parsed by the direction of its request, so next() looks it up here.
        directions[req.Basic.Sequence] = req.Basic.Direction;
        EXPECT_TRUE (writeCmdSubmit (*this, req, out, packets).ok());
        return req.Basic.Sequence;
    }

    std::uint32_t control (std::array<std::uint8_t, 8> setup, std::span<const std::uint8_t> out = {})
    {
        SubmitRequest r;
        // The top bit of the first setup byte means device to host. The length then comes from
        // bytes 6 and 7, low byte first: 0x40, 0x01 gives 320. Otherwise it is the size of out.
        r.Basic.Direction = (setup[0] & 0x80) ? dirIn : dirOut;
        r.TransferBufferLength = r.Basic.Direction == dirIn ? static_cast<std::uint32_t> (setup[6] | setup[7] << 8)
                                                             : static_cast<std::uint32_t> (out.size());
        r.Setup = setup;
        return submit (r, out);
    }

    // An isochronous transfer with one packet per entry of lengths.
    std::uint32_t iso (std::uint32_t ep, std::uint32_t dir, const std::vector<std::uint32_t>& lengths,
                       std::span<const std::uint8_t> out = {})
    {
        SubmitRequest r;
        r.Basic.Direction = dir;
        r.Basic.Endpoint = ep;
        r.NumberOfPackets = static_cast<std::uint32_t> (lengths.size());
        std::vector<IsoPacket> packets;
        std::uint32_t offset = 0;
        for (auto n : lengths)
        {
            // Packets lie back to back: lengths 288, 0, 288, 100 get offsets 0, 288, 288, 576 and
            // a total of 676. For an OUT transfer, out should hold that total.
            packets.push_back ({ offset, n, 0, 0 });
            offset += n;
        }
        r.TransferBufferLength = offset;
        return submit (r, out, packets);
    }

    std::uint32_t unlink (std::uint32_t target)
    {
        // An unlink takes a number of its own from the same counter. No direction is stored,
        // because next() recognises its reply by the command.
        const auto s = ++seq;
        EXPECT_TRUE (writeCmdUnlink (*this, s, target).ok());
        return s;
    }

    using Record = std::variant<RetSubmitRecord, RetUnlinkRecord>;

    // The next reply, or nothing when none arrives in time.
    std::optional<Record> next (std::chrono::milliseconds timeout = 3000ms)
    {
        // One deadline covers header and body. A timeout, a closed connection and an unreadable
        // record all come back as nothing.
        deadline = Clock::now() + timeout;
        auto basic = readBasicHeader (*this);
        if (! basic)
            return std::nullopt;
        // Taken before the body is read, so the time to read a large capture reply does not count.
        receivedAt = Clock::now();
        if (basic->Command == retUnlink)
        {
            auto r = readRetUnlinkBody (*this, *basic);
            if (! r)
                return std::nullopt;
            return Record (*r);
        }
        auto r = readRetSubmitBody (*this, *basic, directions[basic->Sequence]);
        if (! r)
            return std::nullopt;
        return Record (*r);
    }

    std::optional<RetSubmitRecord> nextSubmit (std::chrono::milliseconds timeout = 3000ms)
    {
        auto r = next (timeout);
        // An unlink reply that comes first is consumed and lost, so use next() where both kinds
        // may arrive.
        if (! r || ! std::holds_alternative<RetSubmitRecord> (*r))
            return std::nullopt;
        return std::get<RetSubmitRecord> (*r);
    }

    bool connected = false;
    std::uint32_t seq = 0;
    std::map<std::uint32_t, std::uint32_t> directions;
    Clock::time_point receivedAt;
};

// A connection that imported busId, retried while the previous importer's session is still
// ending (the server refuses a second importer); null when it never succeeds within 3 s.
inline std::unique_ptr<RawClient> importWhenFree (std::uint16_t port, std::string_view busId)
{
    const auto until = Clock::now() + 3s;
    for (;;)
    {
        // Each try needs a new connection, since the server closes one it refused.
        auto c = std::make_unique<RawClient> (port);
        auto reply = c->import (busId);
        if (reply && reply->status == 0)
            return c;
        // Only the busy status is worth retrying; a missing reply or another status ends the loop
        // at once.
        if (! reply || reply->status != opStatusBusy || Clock::now() > until)
            return nullptr;
        std::this_thread::sleep_for (10ms);
    }
}

inline std::array<std::uint8_t, 8> setupBytes (std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                               std::uint16_t index, std::uint16_t length)
{
    // The 16-bit fields go low byte first, as USB requires: value 0x0100 becomes 0x00, 0x01.
    return { type,
             request,
             static_cast<std::uint8_t> (value),
             static_cast<std::uint8_t> (value >> 8),
             static_cast<std::uint8_t> (index),
             static_cast<std::uint8_t> (index >> 8),
             static_cast<std::uint8_t> (length),
             static_cast<std::uint8_t> (length >> 8) };
}

// What a host does to start a cable streaming: SET_CONFIGURATION 1, then the alternates of
// interface 1 (playback) and 2 (capture); true when every request succeeded.
inline bool startStreaming (RawClient& c, std::uint8_t playbackAlt, std::uint8_t captureAlt)
{
    bool ok = true;
    for (auto setup : { setupBytes (0x00, 9, 1, 0, 0), setupBytes (0x01, 11, playbackAlt, 1, 0),
                        setupBytes (0x01, 11, captureAlt, 2, 0) })
    {
        // All three requests are sent even after one fails, so each reply is consumed. On a fresh
        // connection they take sequence numbers 1 to 3, and the first transfer after them is 4. No
        // other reply may be pending, or it would be taken for one of these.
        c.control (setup);
        auto r = c.nextSubmit();
        ok = ok && r && r->Status == 0;
    }
    return ok;
}

} // namespace lunthe::usbip::testing
