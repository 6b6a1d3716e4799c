// The transfer phase of one connection on in-memory streams: what a session does once a reply
// could not be written; and the options of a served socket.

#include "internal/usbip/socket_stream.h"
#include "internal/usbip/transfer_session.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace lunthe::usbip
{
namespace
{

using namespace testing;

// Hands out the given records, then waits (as a socket does) until released: end of stream.
class HeldOpenReader final : public Reader
{
public:
    explicit HeldOpenReader (std::vector<std::uint8_t> bytes) : data (std::move (bytes)) {}

    Result<std::size_t> read (std::span<std::uint8_t> into) override
    {
        if (pos < data.size())
        {
            const auto n = std::min (into.size(), data.size() - pos);
            std::copy_n (data.begin() + static_cast<std::ptrdiff_t> (pos), n, into.begin());
            pos += n;
            return n;
        }
        std::unique_lock lock (mu);
        cv.wait (lock, [this] { return released; });
        return std::size_t { 0 };
    }

    void release()
    {
        const std::lock_guard lock (mu);
        released = true;
        cv.notify_all();
    }

private:
    std::vector<std::uint8_t> data;
    std::size_t pos = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

class FailingWriter final : public Writer
{
public:
    Result<std::size_t> write (std::span<const std::uint8_t>) override { return errorf ("write: broken pipe"); }
};

std::vector<std::uint8_t> isoInSubmit (std::uint32_t seq, int packets, std::uint32_t packetBytes)
{
    SubmitRequest r;
    r.Basic = { cmdSubmit, seq, 0x10001, dirIn, 2 };
    r.NumberOfPackets = static_cast<std::uint32_t> (packets);
    r.TransferBufferLength = packetBytes * static_cast<std::uint32_t> (packets);
    std::vector<IsoPacket> p;
    for (int i = 0; i < packets; ++i)
        p.push_back ({ static_cast<std::uint32_t> (i) * packetBytes, packetBytes, 0, 0 });
    VectorWriter w;
    EXPECT_TRUE (writeCmdSubmit (w, r, {}, p).ok());
    return w.bytes;
}

// Once a reply failed the stream cannot be framed any more; a later reply used to report
// success although nothing was written. It now fails with "connection is closing".
TEST (TransferSession, RepliesAfterAFailedWriteReportTheClosingConnection)
{
    auto cable = makeCable (1);
    auto& d = *cable.device;
    ASSERT_EQ (d.HandleControl ({ 0x00, 9, 1, 0, 0 }, {}).Status, 0);
    ASSERT_EQ (d.HandleControl ({ 0x01, 11, 1, 2, 0 }, {}).Status, 0); // capture streams

    auto records = isoInSubmit (1, 1, 288);
    const auto second = isoInSubmit (2, 1, 288);
    records.insert (records.end(), second.begin(), second.end());
    HeldOpenReader reader (records);
    FailingWriter writer;
    LogLines log;
    ServerDiagnostics diagnostics (log.logger());
    TransferSession session ({ reader, writer, cable.device, log.logger(), diagnostics,
                               std::make_shared<std::mutex>(), [] {}, SessionLimits {} });
    std::thread reading ([&] { session.run(); });
    EXPECT_TRUE (log.waitFor ("1-1 asynchronous SUBMIT seq=1 failed: write: broken pipe")) << log.text();
    EXPECT_TRUE (log.waitFor ("1-1 asynchronous SUBMIT seq=2 failed: connection is closing")) << log.text();
    reader.release();
    reading.join();
}

// A peer that vanishes without closing is noticed by keep-alive: after the idle time and the
// unanswered probes, well inside half a minute.
TEST (ServedSockets, KeepAliveNoticesAVanishedPeerWithinHalfAMinute)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor (io, { asio::ip::address_v4::loopback(), 0 });
    asio::ip::tcp::socket client (io), served (io);
    client.connect (acceptor.local_endpoint());
    acceptor.accept (served);
    tuneSocket (served);

    auto option = [&] (int level, int name)
    {
        int v = -1;
        socklen_t n = sizeof v;
        EXPECT_EQ (::getsockopt (served.native_handle(), level, name, &v, &n), 0);
        return v;
    };
    EXPECT_EQ (option (SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ (option (IPPROTO_TCP, TCP_NODELAY), 1);
    const int idle = option (IPPROTO_TCP, TCP_KEEPIDLE);
    const int detect = idle + option (IPPROTO_TCP, TCP_KEEPINTVL) * option (IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_EQ (idle, 15);
    EXPECT_GE (detect, 15);
    EXPECT_LE (detect, 30);
}

} // namespace
} // namespace lunthe::usbip
