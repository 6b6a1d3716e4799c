// Clients that send truncated, garbled or absurd records, disconnect at every phase, or stop
// reading: none brings the server down, makes it allocate what the client announces, or
// disturbs a well-behaved connection streaming beside it.

#include "allocation_probe.h"
#include "server_fixture.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace lunthe::usbip
{
namespace
{

using namespace testing;

constexpr std::uint32_t packet48k = 48 * 6;
constexpr std::size_t smallAllocation = 1024 * 1024;

ServerOptions strictOptions()
{
    ServerOptions o;
    o.managementDeadline = 300ms;
    o.maxConnections = 8;
    return o;
}

// An imported connection that keeps using its cable between the bad clients.
class GoodClient
{
public:
    explicit GoodClient (std::uint16_t port) : c (port)
    {
        EXPECT_TRUE (c.import ("1-2").ok());
        EXPECT_TRUE (startStreaming (c, 0, 1));
    }

    // A control transfer and a paced capture transfer, both answered correctly.
    void check (const std::string& after)
    {
        SCOPED_TRACE ("good connection after: " + after);
        const auto ctrl = c.control (setupBytes (0x80, 6, 0x0100, 0, 18));
        const auto iso = c.iso (2, dirIn, std::vector<std::uint32_t> (4, packet48k));
        auto a = c.nextSubmit();
        auto b = c.nextSubmit();
        ASSERT_TRUE (a && b);
        EXPECT_EQ (a->Basic.Sequence, ctrl);
        EXPECT_EQ (a->data.size(), 18u);
        EXPECT_EQ (b->Basic.Sequence, iso);
        EXPECT_EQ (b->Status, 0);
        EXPECT_EQ (b->ActualLength, 4 * packet48k);
    }

    RawClient c;
};

std::vector<std::uint8_t> submitHeader (std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t length,
                                        std::uint32_t packets)
{
    return hex (fmt::format ("00000001 {:08x} 00010001 {:08x} {:08x} 00000000 {:08x} 00000000 {:08x} 00000000 "
                             "0000000000000000",
                             seq, dir, ep, length, packets));
}

struct BadCase
{
    const char* name;
    bool imports;                               // imports 1-1 before it misbehaves
    std::function<void (RawClient&)> misbehave; // then the test closes the connection
    bool serverCloses;                          // the server ends the connection by itself
    const char* logLine;                        // a line the server writes, or null
};

const std::vector<BadCase> badCases {
    { "connects and sends nothing", false, [] (RawClient&) {}, true, "management handshake from 127.0.0.1:" },
    { "truncated operation header", false, [] (RawClient& c) { c.send (hex ("0111 80")); }, true,
      "failed: unexpected end of stream" },
    { "wrong protocol version", false, [] (RawClient& c) { c.send (hex ("0106 8005 00000000")); }, true,
      "failed: unsupported USB/IP version 0x0106" },
    { "unknown operation", false, [] (RawClient& c) { c.send (hex ("0111 1234 00000000")); }, true,
      "unsupported management opcode 0x1234 from 127.0.0.1:" },
    { "import with a cut bus ID", false, [] (RawClient& c) { c.send (hex ("0111 8003 00000000 312d31")); }, true,
      "import request failed: unexpected end of stream" },
    { "import and leave before the reply", false,
      [] (RawClient& c) { c.send (hex ("0111 8003 00000000") + text ("1-1") + zeros (29)); }, false, nullptr },
    { "device list and leave before the reply", false, [] (RawClient& c) { c.send (hex ("0111 8005 00000000")); },
      false, nullptr },
    { "truncated URB header", true, [] (RawClient& c) { c.send (hex ("00000001 00000001 0001")); }, false,
      "1-1 disconnected: unexpected end of stream" },
    { "unknown URB command", true, [] (RawClient& c) { c.send (hex ("deadbeef") + zeros (44)); }, true,
      "1-1 unsupported URB command 0xdeadbeef" },
    { "absurd transfer length", true, [] (RawClient& c) { c.send (submitHeader (7, dirOut, 1, 0x7FFFFFFF, 8)); },
      true, "1-1 could not parse SUBMIT seq=7: invalid transfer length 2147483647" },
    { "absurd packet count", true, [] (RawClient& c) { c.send (submitHeader (8, dirIn, 2, 1024, 0x10000000)); }, true,
      "1-1 could not parse SUBMIT seq=8: invalid isochronous packet count 268435456" },
    { "invalid direction", true, [] (RawClient& c) { c.send (submitHeader (9, 7, 1, 16, 1)); }, true,
      "1-1 could not parse SUBMIT seq=9: invalid direction 7" },
    { "announces 16 MiB and sends 100 bytes", true,
      [] (RawClient& c) { c.send (submitHeader (10, dirOut, 1, 0x1000000, 4096) + zeros (100)); }, false,
      "1-1 could not parse SUBMIT seq=10: unexpected end of stream" },
    { "announces 4096 packets and sends 3", true,
      [] (RawClient& c) { c.send (submitHeader (11, dirIn, 2, 4096 * 288, 4096) + zeros (48)); }, false,
      "1-1 could not parse SUBMIT seq=11: unexpected end of stream" },
    { "truncated unlink", true, [] (RawClient& c) { c.send (hex ("00000002 00000005 00010001 00000000 00000000 0001")); },
      false, "1-1 disconnected: unexpected end of stream" },
    { "leaves with transfers held", true,
      [] (RawClient& c)
      {
          (void) startStreaming (c, 0, 1);
          for (int i = 0; i < 4; ++i)
              c.iso (2, dirIn, std::vector<std::uint32_t> (100, packet48k));
      },
      false, "USB/IP session closed for 1-1" },
    { "never reads its replies", true,
      [] (RawClient& c)
      {
          // Requests for the configuration descriptor until the kernel takes no more: the
          // replies fill the socket and the server's task for this connection blocks writing.
          const auto request = submitHeader (20, dirIn, 0, 0xFFFF, 0xFFFFFFFF);
          auto withSetup = request;
          const auto setup = setupBytes (0x80, 6, 0x0200, 0, 0xFFFF);
          std::copy (setup.begin(), setup.end(), withSetup.end() - 8);
          for (int i = 0; i < 200000; ++i)
              if (::send (c.fd, withSetup.data(), withSetup.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                  != static_cast<ssize_t> (withSetup.size()))
                  break;
          std::this_thread::sleep_for (200ms);
      },
      false, nullptr },
};

TEST (BadClients, NeverStopTheServerOrDisturbAnotherConnection)
{
    ServedCables s (2, strictOptions());
    GoodClient good (s.port);
    good.check ("start");
    for (const auto& bad : badCases)
    {
        SCOPED_TRACE (bad.name);
        {
            AllocationProbe probe;
            auto client = bad.imports ? importWhenFree (s.port, "1-1") : std::make_unique<RawClient> (s.port);
            ASSERT_TRUE (client && client->connected);
            auto& c = *client;
            bad.misbehave (c);
            if (bad.serverCloses)
            {
                EXPECT_TRUE (c.closedWithin (2s));
            }
            c.close();
            if (bad.logLine != nullptr)
            {
                EXPECT_TRUE (s.log.waitFor (bad.logLine)) << s.log.text();
            }
            good.check (bad.name);
            EXPECT_LT (probe.largest(), smallAllocation);
        }
        RawClient lister (s.port);
        auto list = lister.list();
        ASSERT_TRUE (list.ok()) << list.error().message();
        EXPECT_EQ (list->size(), 2u);
    }
}

TEST (BadClients, OversizedPlaybackPayloadIsRefusedNotBuffered)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 1, 0));
    // One packet of 1 MiB: no packet of the endpoint (at most 576 bytes here) can carry it.
    const std::vector<std::uint8_t> payload (1 << 20, 0x55);
    c.iso (1, dirOut, { static_cast<std::uint32_t> (payload.size()) }, payload);
    auto reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Status, statusPipe);
    EXPECT_EQ (reply->ErrorCount, 1u);
    std::this_thread::sleep_for (50ms);
    EXPECT_EQ (s.cables[0].ring->Counters().written, 0u);
}

// wMaxPacketSize of endpoint 0x82 in each alternate setting of interface 2, read from the
// configuration descriptor set the device sends.
std::map<int, std::uint16_t> capturePacketSizes (RawClient& c)
{
    c.control (setupBytes (0x80, 6, 0x0200, 0, 0xFFFF));
    auto r = c.nextSubmit();
    std::map<int, std::uint16_t> sizes;
    if (! r)
        return sizes;
    const auto& d = r->data;
    int iface = -1, alt = -1;
    for (std::size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at])
    {
        if (d[at + 1] == 4 && at + 4 <= d.size())
        {
            iface = d[at + 2];
            alt = d[at + 3];
        }
        else if (d[at + 1] == 5 && at + 6 <= d.size() && iface == 2 && d[at + 2] == 0x82)
            sizes[alt] = static_cast<std::uint16_t> (d[at + 4] | d[at + 5] << 8);
    }
    return sizes;
}

// Bytes one service interval can carry under a wMaxPacketSize: the transaction size times the
// transactions (bits 11 and 12 add high-bandwidth ones).
std::uint32_t intervalBytes (std::uint16_t wMaxPacketSize)
{
    return static_cast<std::uint32_t> (wMaxPacketSize & 0x7FF) * (1 + ((wMaxPacketSize >> 11) & 3));
}

// A non-isochronous IN transfer to the capture endpoint was answered with zeros of the
// length it declared, up to 16 MiB each; one client took the engine from 6 to 88 MB. What the
// endpoint can carry in a transaction is all such a request gets, and the connection goes on.
TEST (BadClients, NonIsochronousCaptureRequestGetsNoMoreThanOnePacket)
{
    auto cfg = uac1::DefaultConfig (1);
    cfg.Capture16BitAlt = true;
    ServedCables s ({ makeCable (1, cfg) }, strictOptions());
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 0));
    const auto sizes = capturePacketSizes (c);
    ASSERT_EQ (sizes.size(), 2u) << "alternate settings 1 and 2";

    for (const int alt : { 1, 2, 0 })
    {
        SCOPED_TRACE (fmt::format ("capture alternate setting {}", alt));
        ASSERT_TRUE (startStreaming (c, 0, static_cast<std::uint8_t> (alt)));
        // Zero-bandwidth alternate setting 0 has no endpoint: nothing to carry.
        const std::uint32_t cap = alt == 0 ? 0 : intervalBytes (sizes.at (alt));
        AllocationProbe probe;
        SubmitRequest r;
        r.Basic.Direction = dirIn;
        r.Basic.Endpoint = 2;
        r.TransferBufferLength = maxTransferLength;
        const auto seq = c.submit (r);
        auto reply = c.nextSubmit();
        ASSERT_TRUE (reply);
        EXPECT_EQ (reply->Basic.Sequence, seq);
        EXPECT_EQ (reply->Status, 0);
        EXPECT_LE (reply->ActualLength, cap);
        EXPECT_EQ (reply->data.size(), reply->ActualLength);
        EXPECT_LT (probe.largest(), smallAllocation);
    }

    ASSERT_TRUE (startStreaming (c, 0, 1));
    c.control (setupBytes (0x80, 6, 0x0100, 0, 18));
    c.iso (2, dirIn, std::vector<std::uint32_t> (4, packet48k));
    auto a = c.nextSubmit();
    auto b = c.nextSubmit();
    ASSERT_TRUE (a && b) << "the connection stays usable";
    EXPECT_EQ (a->data.size(), 18u);
    EXPECT_EQ (b->ActualLength, 4 * packet48k);
}

// Past the limit of held transfers the server stops reading the connection until completions
// make room: a request sent behind ten held transfers is read once six of them were answered.
TEST (BadClients, TransfersBeyondTheHeldLimitWaitToBeRead)
{
    auto options = strictOptions();
    options.limits.maxHeldTransfers = 4;
    ServedCables s (1, options);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));
    for (int i = 0; i < 10; ++i)
        c.iso (2, dirIn, std::vector<std::uint32_t> (50, packet48k));
    const auto ctrl = c.control (setupBytes (0x80, 0, 0, 0, 2));
    int isoBefore = 0;
    for (;;)
    {
        auto r = c.nextSubmit();
        ASSERT_TRUE (r);
        if (r->Basic.Sequence == ctrl)
            break;
        ++isoBefore;
    }
    EXPECT_EQ (isoBefore, 6);
}

// A client that submits isochronous transfers without reading made its session hold up to
// 65,536 packets and 512 transfers, about 65 s of audio per cable. Past an endpoint's time bound
// a transfer is now answered at once with -EFBIG, as a host controller refuses to schedule that
// far ahead; the others complete as before, and the connection goes on. (How the bound adds up
// over held transfers is the held queue's test, on a clock of its own.)
TEST (BadClients, IsochronousFloodsAreRefusedPastTheEndpointsTimeBound)
{
    auto options = strictOptions();
    options.limits.maxInFlight = 100ms;
    ServedCables s (1, options);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 1, 1));
    std::map<std::uint32_t, std::size_t> refused, held; // sequence number to packets
    for (const std::size_t n : { 101, 100 })
    {
        const std::vector<std::uint32_t> packets (n, packet48k);
        auto& to = n > 100 ? refused : held;
        to[c.iso (2, dirIn, packets)] = n;
        to[c.iso (1, dirOut, packets, std::vector<std::uint8_t> (n * packet48k))] = n;
    }
    for (int i = 0; i < 4; ++i)
    {
        auto r = c.nextSubmit();
        ASSERT_TRUE (r);
        const bool beyond = refused.contains (r->Basic.Sequence);
        SCOPED_TRACE (fmt::format ("seq {}{}", r->Basic.Sequence, beyond ? ", beyond the bound" : ""));
        const auto n = beyond ? refused[r->Basic.Sequence] : held[r->Basic.Sequence];
        EXPECT_EQ (r->Status, beyond ? -27 : 0);
        EXPECT_EQ (r->ErrorCount, beyond ? n : 0u);
        ASSERT_EQ (r->packets.size(), n);
        EXPECT_EQ (r->packets.front().Status, beyond ? -27 : 0);
    }
    EXPECT_TRUE (s.log.waitFor ("refused an isochronous transfer"));
    c.control (setupBytes (0x80, 0, 0, 0, 2));
    auto r = c.nextSubmit();
    ASSERT_TRUE (r) << "the connection goes on";
    EXPECT_EQ (r->Status, 0);

    // By default an endpoint takes 2 s ahead: 4,096 packets of 1 ms are refused.
    ServedCables d (1, strictOptions());
    RawClient flood (d.port);
    ASSERT_TRUE (flood.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (flood, 0, 1));
    flood.iso (2, dirIn, std::vector<std::uint32_t> (4096, packet48k));
    auto big = flood.nextSubmit();
    ASSERT_TRUE (big);
    EXPECT_EQ (big->Status, -27);
}

// Measured before: 64 idle connections locked every new client out for as long as their
// management deadline ran, again and again under a crowd that kept reconnecting. At the limit
// the oldest connection that holds no cable now makes room; importers are never closed, and
// only a server full of importers refuses.
TEST (BadClients, IdleConnectionsMakeRoomAndImportersKeepTheirCables)
{
    auto options = strictOptions();
    options.managementDeadline = 30s;
    options.maxConnections = 4;
    ServedCables s (4, options);
    GoodClient good (s.port); // holds 1-2
    RawClient other (s.port);
    ASSERT_TRUE (other.import ("1-1").ok());

    // A crowd of twenty that connects and waits: each new one pushes out the oldest idle one.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 20; ++i)
    {
        crowd.push_back (std::make_unique<RawClient> (s.port));
        ASSERT_TRUE (crowd.back()->connected);
    }
    EXPECT_TRUE (crowd.front()->closedWithin (2s));
    EXPECT_TRUE (s.log.waitFor ("closed to make room: it holds no cable"));
    RawClient lister (s.port);
    auto list = lister.list();
    ASSERT_TRUE (list.ok()) << list.error().message();
    EXPECT_EQ (list->size(), 4u);
    good.check ("the crowd came");
    EXPECT_TRUE (startStreaming (other, 0, 1)) << "an importer is never pushed out";

    // With every place held by an importer, a new connection is refused.
    crowd.clear();
    // Each of the crowd's connections ends with one failed handshake line.
    const auto handshakes = [&]
    {
        const auto lines = s.log.all();
        return std::count_if (lines.begin(), lines.end(),
                              [] (const std::string& l) { return l.find ("management handshake from") != std::string::npos; });
    };
    for (int i = 0; i < 200 && handshakes() < 20; ++i)
        std::this_thread::sleep_for (10ms);
    ASSERT_EQ (handshakes(), 20);
    std::this_thread::sleep_for (50ms);
    RawClient third (s.port);
    ASSERT_TRUE (third.import ("1-3").ok());
    RawClient fourth (s.port);
    ASSERT_TRUE (fourth.import ("1-4").ok());
    RawClient refused (s.port);
    EXPECT_TRUE (refused.closedWithin (2s));
    EXPECT_TRUE (s.log.waitFor ("refused: 4 connections open"));
    good.check ("the limit was reached");
}

} // namespace
} // namespace lunthe::usbip
