// The server against a raw-socket client in the same process: management requests, control
// transfers, the paced completion of isochronous transfers, unlink, playback and capture data,
// per-connection reorder buffers and shutdown.

#include "server_fixture.h"
#include "test_env.h"

#include "internal/audio/tests/null_buffer.h"

#include "internal/base/thread_name.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <numeric>
#include <random>
#include <set>

namespace lunthe::usbip
{
namespace
{

using namespace testing;

constexpr std::uint32_t packet48k = 48 * 6; // one 1 ms packet of 24-bit stereo at 48 kHz

std::vector<std::uint8_t> pattern (std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> b (n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t> ((i * 7 + seed) % 251 + 1); // never 0: every frame is sound
    return b;
}

// The server's own threads (connections, completions, statistics), told by their names, so a
// sanitizer's threads do not count.
int serverThreads() { return threadsNamed ("usbip-"); }

std::vector<std::uint8_t> ringContents (audio::Ring& ring)
{
    std::vector<std::uint8_t> b (static_cast<std::size_t> (ring.Available()));
    (void) ring.ReadSilence (b);
    return b;
}

TEST (Server, ListsCablesAndImportsOneByBusID)
{
    ServedCables s;
    {
        RawClient c (s.port);
        auto list = c.list();
        ASSERT_TRUE (list.ok()) << list.error().message();
        ASSERT_EQ (list->size(), 2u);
        EXPECT_EQ ((*list)[1].device.busId, "1-2");
        EXPECT_EQ ((*list)[1].device.idVendor, 0x1209);
        EXPECT_EQ ((*list)[1].interfaces.size(), 3u);
        EXPECT_TRUE (c.closedWithin (2s));
    }
    {
        RawClient c (s.port);
        auto reply = c.import ("1-2");
        ASSERT_TRUE (reply.ok()) << reply.error().message();
        ASSERT_TRUE (reply->device.has_value());
        EXPECT_EQ (reply->device->busId, "1-2");
        EXPECT_EQ (reply->device->devNum, 2u);
        EXPECT_TRUE (s.log.waitFor ("import accepted: 1-2 (TESK 02) 48000 Hz/24 bit, client 127.0.0.1:"));
    }
    {
        RawClient c (s.port);
        auto reply = c.import ("1-9");
        ASSERT_TRUE (reply.ok()) << reply.error().message();
        EXPECT_EQ (reply->status, 1u);
        EXPECT_FALSE (reply->device.has_value());
        EXPECT_TRUE (c.closedWithin (2s));
        EXPECT_TRUE (s.log.waitFor ("client requested unknown bus ID \"1-9\""));
    }
    EXPECT_TRUE (s.log.waitFor ("USB/IP session closed for 1-2")) << s.log.text();
}

// A second importer of a cable once wrecked the first one's stream (its payloads and
// requests went to the same device). It is refused with the busy status a USB/IP host's
// exporter sends, and the cable is free again once the first connection ends.
TEST (Server, ACableHasOneImporterAtATime)
{
    ServedCables s (2);
    auto first = std::make_unique<RawClient> (s.port);
    ASSERT_TRUE (first->import ("1-1").ok());
    {
        RawClient second (s.port);
        auto reply = second.import ("1-1");
        ASSERT_TRUE (reply.ok()) << reply.error().message();
        EXPECT_EQ (reply->status, opStatusBusy);
        EXPECT_FALSE (reply->device);
        EXPECT_TRUE (second.closedWithin (2s));
        EXPECT_TRUE (s.log.waitFor ("import of 1-1 from 127.0.0.1:")) << s.log.text();
        EXPECT_TRUE (s.log.contains ("refused: the cable is in use by 127.0.0.1:"));
    }
    RawClient other (s.port);
    EXPECT_TRUE (other.import ("1-2").ok()) << "other cables stay free";
    EXPECT_TRUE (startStreaming (*first, 1, 1)) << "the holder goes on undisturbed";

    first.reset();
    EXPECT_TRUE (importWhenFree (s.port, "1-1")) << "the cable is free once its importer left";
}

// A stopped importer (SIGSTOP: its kernel still answers keep-alive) held its cable for ever:
// every new import was refused. An importer that sent nothing for the idle limit gives the
// cable up when another client asks; one that is sending keeps it.
TEST (Server, ASilentImporterLosesItsCableToANewClientALiveOneKeepsIt)
{
    struct Case
    {
        const char* name;
        std::chrono::milliseconds idleLimit;
        bool holderSends; // right before the second client asks
        bool secondGetsIt;
    };
    const Case cases[] {
        { "silent past the limit", 300ms, false, true },
        { "live", 5s, true, false },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        ServerOptions options;
        options.importerIdleLimit = k.idleLimit;
        ServedCables s (1, options);
        RawClient holder (s.port);
        ASSERT_TRUE (holder.import ("1-1").ok());
        ASSERT_TRUE (startStreaming (holder, 1, 1));
        if (k.holderSends)
        {
            holder.control (setupBytes (0x80, 0, 0, 0, 2));
            ASSERT_TRUE (holder.nextSubmit());
        }
        else
            std::this_thread::sleep_for (k.idleLimit + 300ms);

        RawClient second (s.port);
        auto reply = second.import ("1-1");
        ASSERT_TRUE (reply.ok()) << reply.error().message();
        if (k.secondGetsIt)
        {
            EXPECT_EQ (reply->status, 0u);
            EXPECT_TRUE (holder.closedWithin (2s)) << "the silent importer's connection is closed";
            EXPECT_TRUE (startStreaming (second, 1, 1)) << "the new importer streams";
            EXPECT_TRUE (s.log.contains ("import of 1-1 from 127.0.0.1:")) << s.log.text();
            EXPECT_TRUE (s.log.contains ("sent nothing for")) << s.log.text();
        }
        else
        {
            EXPECT_EQ (reply->status, opStatusBusy);
            EXPECT_TRUE (second.closedWithin (2s));
            EXPECT_TRUE (startStreaming (holder, 1, 1)) << "the live importer goes on undisturbed";
        }
    }
}

TEST (Server, ControlTransfersAreAnsweredByTheDevice)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());

    // GET_DESCRIPTOR(device) asking for 64 bytes into an 18-byte buffer: cut to the buffer.
    SubmitRequest r;
    r.Basic.Direction = dirIn;
    r.TransferBufferLength = 12;
    r.NumberOfPackets = 0; // the form of the protocol's wire example
    r.Setup = setupBytes (0x80, 6, 0x0100, 0, 64);
    const auto seq = c.submit (r);
    auto reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Basic.Sequence, seq);
    EXPECT_EQ (reply->Status, 0);
    EXPECT_EQ (reply->NumberOfPackets, 0u); // the request's own convention comes back
    const auto& descriptor = s.cables[0].device->Descriptors.Device;
    EXPECT_EQ (reply->data, std::vector<std::uint8_t> (descriptor.begin(), descriptor.begin() + 12));

    // A request the device does not know stalls.
    c.control (setupBytes (0x80, 0xEE, 0, 0, 4));
    reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Status, statusPipe);
    EXPECT_EQ (reply->NumberOfPackets, noIsoPackets);
    EXPECT_EQ (reply->ActualLength, 0u);
    EXPECT_TRUE (s.log.waitFor ("1-1 CTRL STALL bmRequestType=0x80 bRequest=0xEE"));

    // An OUT request answers with its data length and no data.
    ASSERT_TRUE (startStreaming (c, 1, 0));
    const std::vector<std::uint8_t> rate44k { 0x44, 0xAC, 0x00 };
    c.control (setupBytes (0x22, 0x01, 0x0100, 0x01, 3), rate44k);
    reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Status, 0);
    EXPECT_EQ (reply->ActualLength, 3u);
    EXPECT_EQ (s.cables[0].device->SampleRate(), 44100u);
}

TEST (Server, IsochronousInTransfersCompleteAtTheTimeTheirPacketsSpan)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));

    const auto sent = Clock::now();
    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < 8; ++i)
        seqs.push_back (c.iso (2, dirIn, std::vector<std::uint32_t> (8, packet48k)));
    for (int i = 0; i < 8; ++i)
    {
        auto reply = c.nextSubmit();
        ASSERT_TRUE (reply) << "transfer " << i;
        EXPECT_EQ (reply->Basic.Sequence, seqs[static_cast<std::size_t> (i)]);
        EXPECT_EQ (reply->Status, 0);
        EXPECT_EQ (reply->ActualLength, 8 * packet48k);
        // Never before the schedule: the server received them after `sent`.
        EXPECT_GE (c.receivedAt - sent, std::chrono::milliseconds (8 * (i + 1))) << "transfer " << i;
    }
    EXPECT_LT (c.receivedAt - sent, 2s);
}

TEST (Server, IsochronousOutCompletionsArePacedUnlessPacingIsOff)
{
    for (const bool paced : { true, false })
    {
        ScopedEnv env ("TESK_PLAYBACK_NO_PACING", paced ? nullptr : "1");
        ServedCables s (1);
        RawClient c (s.port);
        ASSERT_TRUE (c.import ("1-1").ok());
        ASSERT_TRUE (startStreaming (c, 1, 0));

        // 30 transfers of 8 ms sent at once: the paced schedule spreads them over about 200 ms
        // (8, 16, then 7 ms apart while more than 20 ms ahead).
        const auto sent = Clock::now();
        const auto payload = pattern (8 * packet48k, 1);
        for (int i = 0; i < 30; ++i)
            c.iso (1, dirOut, std::vector<std::uint32_t> (8, packet48k), payload);
        for (int i = 0; i < 30; ++i)
        {
            auto reply = c.nextSubmit();
            ASSERT_TRUE (reply);
            EXPECT_EQ (reply->Status, 0);
            EXPECT_EQ (reply->ActualLength, payload.size());
        }
        const auto took = c.receivedAt - sent;
        if (paced)
            EXPECT_GE (took, 16ms + 28 * 7ms);
        else
            EXPECT_LT (took, 120ms);
    }
}

// The session tells the schedule what the client keeps in flight: four 8 ms transfers, each
// completion answered by a new one, run at real time (they ran at 8/7 when every transfer was
// pulled in by 1 ms). The schedule's own test covers the full table on a simulated clock.
TEST (Server, OutCompletionsKeepRealTimeWithManyTransfersInFlight)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 1, 0));
    const auto payload = pattern (8 * packet48k, 3);
    auto send = [&] { c.iso (1, dirOut, std::vector<std::uint32_t> (8, packet48k), payload); };
    const auto sent = Clock::now();
    for (int i = 0; i < 4; ++i)
        send();
    constexpr int more = 100;
    for (int i = 0; i < more; ++i)
    {
        ASSERT_TRUE (c.nextSubmit());
        send();
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (c.nextSubmit());
    // The schedule is gap-free from the first arrival, so the last of 104 transfers of 8 ms
    // cannot complete before 832 ms have passed (at 8/7 it did after about 730 ms); a loaded
    // machine can only make it later.
    const auto took = std::chrono::duration<double> (c.receivedAt - sent).count();
    EXPECT_GE (took, (4 + more) * 0.008);
    EXPECT_LT (took, (4 + more) * 0.008 / 0.8);
}

TEST (Server, IsochronousInReplyActualLengthIsTheSumOfItsPackets)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));
    const auto audio = pattern (48000 * 6 / 10, 3);
    ASSERT_EQ (s.cables[0].ring->Write (audio), audio.size());

    // A packet of length 0 takes no room and a short packet carries its whole frames; the data
    // follows packet after packet without gaps.
    c.iso (2, dirIn, { packet48k, 0, packet48k, 100, packet48k });
    auto reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    ASSERT_EQ (reply->packets.size(), 5u);
    const std::vector<std::uint32_t> want { packet48k, 0, packet48k, 96, packet48k };
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (reply->packets[i].ActualLength, want[i]) << "packet " << i;
        EXPECT_EQ (reply->packets[i].Status, 0);
        sum += reply->packets[i].ActualLength;
    }
    EXPECT_EQ (reply->ActualLength, sum);
    EXPECT_EQ (reply->data, std::vector<std::uint8_t> (audio.begin(), audio.begin() + sum));

    // While no streaming interface is active the frame size is 0: every packet is empty.
    ASSERT_TRUE (startStreaming (c, 0, 0));
    c.iso (2, dirIn, { packet48k, packet48k });
    reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Status, 0);
    EXPECT_EQ (reply->ActualLength, 0u);
    EXPECT_TRUE (reply->data.empty());
}

TEST (Server, UnlinkOfAHeldTransferIsAnsweredOnlyByRetUnlink)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));

    const auto held = c.iso (2, dirIn, std::vector<std::uint32_t> (200, packet48k)); // 200 ms
    const auto unlinkSeq = c.unlink (held);
    auto r = c.next();
    ASSERT_TRUE (r && std::holds_alternative<RetUnlinkRecord> (*r));
    EXPECT_EQ (std::get<RetUnlinkRecord> (*r).Basic.Sequence, unlinkSeq);
    EXPECT_EQ (std::get<RetUnlinkRecord> (*r).Status, statusConnReset);

    // Past the transfer's completion time the next reply is that of a later request.
    std::this_thread::sleep_for (300ms);
    const auto later = c.control (setupBytes (0x80, 0, 0, 0, 2)); // GET_STATUS
    auto reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Basic.Sequence, later);
    EXPECT_FALSE (c.next (300ms));
    EXPECT_TRUE (s.log.contains (fmt::format ("1-1 UNLINK seq={} target={} found=true", unlinkSeq, held)));
}

TEST (Server, UnlinkAfterTheCompletionWasSentAnswersZero)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));

    const auto iso = c.iso (2, dirIn, { packet48k });
    auto reply = c.nextSubmit();
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->Basic.Sequence, iso);
    for (const auto target : { iso, 1u /* a control transfer */, 999u /* never submitted */ })
    {
        c.unlink (target);
        auto r = c.next();
        ASSERT_TRUE (r && std::holds_alternative<RetUnlinkRecord> (*r));
        EXPECT_EQ (std::get<RetUnlinkRecord> (*r).Status, 0) << "target " << target;
    }
}

// Unlinks sent while transfers complete every millisecond: each transfer is answered either by
// its RET_SUBMIT followed by an unlink status of 0, or by an unlink status of -104 alone.
TEST (Server, UnlinkRacingACompletionNeverAnswersATransferTwice)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));

    std::map<std::uint32_t, std::uint32_t> unlinkOf; // unlink seq -> target
    std::vector<std::uint32_t> targets;
    for (int i = 0; i < 200; ++i)
        targets.push_back (c.iso (2, dirIn, { packet48k }));
    std::mt19937 rng (7);
    auto order = targets;
    std::shuffle (order.begin(), order.end(), rng);
    for (auto t : order)
    {
        unlinkOf[c.unlink (t)] = t;
        if (rng() % 4 == 0)
            std::this_thread::sleep_for (1ms);
    }

    std::set<std::uint32_t> completed;
    std::map<std::uint32_t, std::int32_t> unlinkStatus;
    while (unlinkStatus.size() < unlinkOf.size())
    {
        auto r = c.next();
        ASSERT_TRUE (r) << unlinkStatus.size() << " unlink replies of " << unlinkOf.size();
        if (auto* sub = std::get_if<RetSubmitRecord> (&*r))
        {
            EXPECT_TRUE (completed.insert (sub->Basic.Sequence).second) << "answered twice: " << sub->Basic.Sequence;
            EXPECT_FALSE (unlinkStatus.contains (sub->Basic.Sequence)) << "RET_SUBMIT after its RET_UNLINK";
        }
        else
        {
            const auto& u = std::get<RetUnlinkRecord> (*r);
            const auto target = unlinkOf.at (u.Basic.Sequence);
            unlinkStatus[target] = u.Status;
            EXPECT_EQ (u.Status, completed.contains (target) ? 0 : statusConnReset) << "target " << target;
        }
    }
    EXPECT_FALSE (c.next (300ms)) << "a reply after every transfer was settled";
}

TEST (Server, IsochronousTransfersToEndpointsNotServedAreRefused)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    for (const auto& [ep, dir] : { std::pair { 3u, dirIn }, std::pair { 1u, dirIn }, std::pair { 2u, dirOut } })
    {
        const std::vector<std::uint8_t> out (dir == dirOut ? 4 * 16 : 0, 1);
        c.iso (ep, dir, { 16, 16, 16, 16 }, out);
        auto reply = c.nextSubmit();
        ASSERT_TRUE (reply);
        EXPECT_EQ (reply->Status, statusPipe) << "ep " << ep;
        EXPECT_EQ (reply->ErrorCount, 4u);
        EXPECT_EQ (reply->ActualLength, 0u);
        for (const auto& p : reply->packets)
            EXPECT_EQ (p.Status, statusPipe);
    }
}

TEST (Server, PlaybackReachesTheCableInSequenceOrder)
{
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 1, 0));

    // Two transfers in flight, as a host keeps them: the device is fed at the rate it plays.
    const auto audio = pattern (40 * 8 * packet48k, 5); // 320 ms
    const std::size_t chunk = 8 * packet48k;
    for (std::size_t at = 0; at < audio.size(); at += chunk)
    {
        if (at >= 2 * chunk)
        {
            ASSERT_TRUE (c.nextSubmit());
        }
        c.iso (1, dirOut, std::vector<std::uint32_t> (8, packet48k), std::span (audio).subspan (at, chunk));
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (c.nextSubmit());
    std::this_thread::sleep_for (300ms); // the pacer releases what it holds
    const auto got = ringContents (*s.cables[0].ring);
    ASSERT_EQ (got.size(), audio.size());
    // Past the 5 ms fade-in of a stream start the bytes are the client's own.
    const std::size_t fade = 48000 / 200 * 6;
    EXPECT_TRUE (std::equal (got.begin() + fade, got.end(), audio.begin() + fade));
}

// A reorder buffer left behind by an earlier connection would hold a new stream's first
// payload, waiting for the sequence number the old stream would have sent next; and one bound
// to a replaced device would play into the old cable.
TEST (Server, ReorderBuffersBelongToOneConnection)
{
    ServedCables s (1);
    auto& first = *s.cables[0].ring;
    const auto payload = pattern (8 * packet48k, 9);
    auto stream = [&] (std::unique_ptr<RawClient>& client, std::uint32_t firstSeq, int transfers)
    {
        client = importWhenFree (s.port, "1-1");
        ASSERT_TRUE (client);
        auto& c = *client;
        ASSERT_TRUE (startStreaming (c, 1, 0));
        c.seq = firstSeq - 1;
        for (int i = 0; i < transfers; ++i)
            c.iso (1, dirOut, std::vector<std::uint32_t> (8, packet48k), payload);
        for (int i = 0; i < transfers; ++i)
            ASSERT_TRUE (c.nextSubmit());
    };
    {
        std::unique_ptr<RawClient> a;
        stream (a, 10, 3);
    }
    std::this_thread::sleep_for (100ms);
    const auto before = first.Counters().written;
    {
        std::unique_ptr<RawClient> b;
        stream (b, 500, 1);
        std::this_thread::sleep_for (100ms);
        EXPECT_EQ (first.Counters().written - before, payload.size());
    }

    auto rebuilt = makeCable (1);
    s.server->SetDevices ({ rebuilt.device });
    const auto oldTotal = first.Counters().written;
    {
        std::unique_ptr<RawClient> c;
        stream (c, 600, 2);
        std::this_thread::sleep_for (100ms);
    }
    EXPECT_EQ (rebuilt.ring->Counters().written, 2 * payload.size());
    EXPECT_EQ (first.Counters().written, oldTotal);
}

// Everything the device writes, kept whatever resets it: a consumer that reads all of it, as
// the equalizer reads the bridge ring (whose writer's reset keeps what it published).
class RecordingBuffer final : public audio::testing::NullBuffer
{
public:
    std::size_t Write (std::span<const std::uint8_t> p) override
    {
        const std::lock_guard lock (mu);
        bytes.insert (bytes.end(), p.begin(), p.end());
        return p.size();
    }

    std::vector<std::uint8_t> written() const
    {
        const std::lock_guard lock (mu);
        return bytes;
    }

private:
    mutable std::mutex mu;
    std::vector<std::uint8_t> bytes;
};

bool setPlaybackRate (RawClient& c, std::uint32_t rate)
{
    const std::array<std::uint8_t, 3> bytes { static_cast<std::uint8_t> (rate), static_cast<std::uint8_t> (rate >> 8),
                                              static_cast<std::uint8_t> (rate >> 16) };
    c.control (setupBytes (0x22, 0x01, 0x0100, 0x01, 3), bytes);
    auto r = c.nextSubmit();
    return r && r->Status == 0;
}

bool selectPlaybackAlternate (RawClient& c, std::uint8_t alt)
{
    c.control (setupBytes (0x01, 11, alt, 1, 0));
    auto r = c.nextSubmit();
    return r && r->Status == 0;
}

// How a host feeds the playback endpoint.
struct HostPattern
{
    const char* name;
    int packets;         // packets of 1 ms per transfer
    int inFlight;        // transfers kept in flight
    int periodTransfers; // every n-th transfer ends the host's period one packet short; 0: none
    bool gaps;           // the host's other transfers take sequence numbers in between
    int heldAtStop;      // transfers not yet completed when alternate setting 0 comes
};

// Plays audio as a host does: each completion answered by the next transfer until the audio
// is sent. With gaps, every third transfer (and the last) follows a number taken by another
// transfer (a capture stream, other devices on its controller). Returns with heldAtStop
// transfers still uncompleted; their completions are the next records.
void playLikeAHost (RawClient& c, std::span<const std::uint8_t> audio, std::uint32_t rate, int frame, const HostPattern& h)
{
    const std::size_t frames = audio.size() / static_cast<std::size_t> (frame);
    std::size_t at = 0, sentFrames = 0;
    int inFlight = 0, ms = 0, transfers = 0;
    while (at < audio.size() || inFlight > h.heldAtStop)
    {
        if (inFlight == h.inFlight || at == audio.size())
        {
            ASSERT_TRUE (c.nextSubmit());
            --inFlight;
            continue;
        }
        ++transfers;
        const int packets = h.periodTransfers > 0 && transfers % h.periodTransfers == 0 ? h.packets - 1 : h.packets;
        std::vector<std::uint32_t> lengths;
        const std::size_t from = at;
        for (int p = 0; p < packets && at < audio.size(); ++p, ++ms)
        {
            const std::size_t upTo = std::min<std::size_t> (frames, std::size_t { rate } * static_cast<std::size_t> (ms + 1) / 1000);
            lengths.push_back (static_cast<std::uint32_t> ((upTo - sentFrames) * static_cast<std::size_t> (frame)));
            at += lengths.back();
            sentFrames = upTo;
        }
        if (h.gaps && (transfers % 3 == 0 || at == audio.size()))
            ++c.seq;
        c.iso (1, dirOut, lengths, audio.subspan (from, at - from));
        ++inFlight;
    }
}

// A host counts a completed playback transfer as played. Stopping a stream (alternate setting
// 0, or the connection closing) and starting the next sound at once lost the last 13 to 20 ms:
// the pacer's queue was emptied at the restart, and payloads held behind a gap in the sequence
// numbers were never handed over. Short sounds lost their ends.
TEST (Server, PlaybackThatCompletedPlaysOutWhenTheHostStops)
{
    constexpr int frame = 6;
    const HostPattern host { "8 packets, 4 in flight", 8, 4, 0, true, 0 };
    for (const std::uint32_t rate : { 44100u, 48000u, 96000u })
        for (const bool closeConnection : { false, true })
        {
            SCOPED_TRACE (fmt::format ("{} Hz, stopped by {}", rate,
                                       closeConnection ? "closing the connection" : "alternate setting 0"));
            auto recorder = std::make_shared<RecordingBuffer>();
            auto device = uac1::NewDeviceWithBuffers (1, uac1::DefaultConfig (1), 200, recorder, nullptr);
            ASSERT_TRUE (device.ok());
            ServedCables s ({ { nullptr, *device } }, {});
            auto c = std::make_unique<RawClient> (s.port);
            ASSERT_TRUE (c->import ("1-1").ok());
            ASSERT_TRUE (startStreaming (*c, 0, 0));
            ASSERT_TRUE (setPlaybackRate (*c, rate));
            ASSERT_TRUE (selectPlaybackAlternate (*c, 1));

            const auto audio = pattern (rate / 2 * frame, 7); // half a second
            playLikeAHost (*c, audio, rate, frame, host);
            if (::testing::Test::HasFatalFailure())
                return;

            // Stopped, and the next sound starts at once.
            if (closeConnection)
            {
                c.reset();
                c = importWhenFree (s.port, "1-1");
                ASSERT_TRUE (c);
                ASSERT_TRUE (startStreaming (*c, 0, 0));
            }
            else
            {
                ASSERT_TRUE (selectPlaybackAlternate (*c, 0));
            }
            ASSERT_TRUE (selectPlaybackAlternate (*c, 1));

            // The pacer releases what it holds at the stream's pace, well within a second.
            const auto until = Clock::now() + 30s;
            while (recorder->written().size() < audio.size() && Clock::now() < until)
                std::this_thread::sleep_for (10ms);
            const auto got = recorder->written();
            const auto lost = static_cast<std::int64_t> (audio.size()) - static_cast<std::int64_t> (got.size());
            EXPECT_EQ (got.size(), audio.size()) << "frames lost: " << lost / frame;
            // Past the 5 ms fade-in of the stream's start the bytes are the host's own.
            const auto fade = static_cast<std::ptrdiff_t> (rate / 200 * frame);
            if (got.size() == audio.size())
            {
                EXPECT_TRUE (std::equal (got.begin() + fade, got.end(), audio.begin() + fade));
            }
        }
}

// A Linux host's audio driver over the kernel's USB/IP client, as its traffic was recorded
// against the engine: full speed, transfers of 6 packets with every 21st one packet short (its
// period ends there), about 18 ms in flight, consecutive sequence numbers, and alternate setting
// 0 once its transfers completed; then the connection stays quiet. Also with alternate 0 coming
// while three transfers are still held: what the device accepted plays out all the same.
TEST (Server, ALinuxHostsStreamReachesTheCableWholeAfterAlternateZero)
{
    constexpr int frame = 6;
    const HostPattern hosts[] = {
        { "alternate 0 after the last completion", 6, 3, 21, false, 0 },
        { "alternate 0 with three transfers held", 6, 3, 21, false, 3 },
        { "alternate 0 with three held, sequence gaps", 6, 3, 21, true, 3 },
    };
    for (const std::uint32_t rate : { 44100u, 48000u, 96000u })
        for (const auto& host : hosts)
        {
            SCOPED_TRACE (fmt::format ("{} Hz, {}", rate, host.name));
            auto recorder = std::make_shared<RecordingBuffer>();
            auto device = uac1::NewDeviceWithBuffers (1, uac1::DefaultConfig (1), 200, recorder, nullptr);
            ASSERT_TRUE (device.ok());
            ServedCables s ({ { nullptr, *device } }, {});
            RawClient c (s.port);
            ASSERT_TRUE (c.import ("1-1").ok());
            ASSERT_TRUE (startStreaming (c, 0, 0));
            ASSERT_TRUE (setPlaybackRate (c, rate));
            ASSERT_TRUE (selectPlaybackAlternate (c, 1));

            const auto audio = pattern (rate / 2 * frame, 11); // half a second
            playLikeAHost (c, audio, rate, frame, host);
            if (::testing::Test::HasFatalFailure())
                return;
            const auto stop = c.control (setupBytes (0x01, 11, 0, 1, 0));
            for (int i = 0; i <= host.heldAtStop; ++i)
            {
                const auto r = c.nextSubmit();
                ASSERT_TRUE (r);
                EXPECT_EQ (r->Status, 0) << "seq " << r->Basic.Sequence << (r->Basic.Sequence == stop ? " (alternate 0)" : "");
            }

            const auto until = Clock::now() + 30s;
            while (recorder->written().size() < audio.size() && Clock::now() < until)
                std::this_thread::sleep_for (10ms);
            const auto got = recorder->written();
            EXPECT_EQ (got.size(), audio.size()) << "frames lost: "
                                                 << (static_cast<std::int64_t> (audio.size()) - static_cast<std::int64_t> (got.size())) / frame;
            const auto fade = static_cast<std::ptrdiff_t> (rate / 200 * frame);
            if (got.size() == audio.size())
            {
                EXPECT_TRUE (std::equal (got.begin() + fade, got.end(), audio.begin() + fade));
            }
        }
}

TEST (Server, ShutdownAnswersHeldTransfersClosesConnectionsAndLeavesNoThread)
{
    const int before = serverThreads();
    auto s = std::make_unique<ServedCables> (2);
    RawClient streaming (s->port), idle (s->port), silent (s->port);
    ASSERT_TRUE (streaming.import ("1-1").ok());
    ASSERT_TRUE (idle.import ("1-2").ok());
    ASSERT_TRUE (startStreaming (streaming, 0, 1));
    // Nearly a second of capture each, long past any delay of a busy machine before the stop, and
    // together just within the two seconds an endpoint may hold.
    constexpr std::uint32_t packets = 990;
    const auto a = streaming.iso (2, dirIn, std::vector<std::uint32_t> (packets, packet48k));
    const auto b = streaming.iso (2, dirIn, std::vector<std::uint32_t> (packets, packet48k));
    // The connection reads its requests in order and answers a control request at once: with its
    // answer here, both transfers are held.
    const auto status = streaming.control (setupBytes (0x80, 0, 0, 0, 2));
    const auto answer = streaming.nextSubmit (10s);
    ASSERT_TRUE (answer);
    ASSERT_EQ (answer->Basic.Sequence, status) << "the held transfers were answered before the stop";
    // The silent client's connection has a thread once the server accepted it.
    const auto until = Clock::now() + 10s;
    while (serverThreads() < before + 4 && Clock::now() < until)
        std::this_thread::sleep_for (5ms);

    EXPECT_GE (serverThreads(), before + 4) << "three connections and a completion task, by name";
    EXPECT_TRUE (s->stop().ok());
    for (const auto seq : { a, b })
    {
        auto reply = streaming.nextSubmit (10s);
        ASSERT_TRUE (reply);
        EXPECT_EQ (reply->Basic.Sequence, seq);
        EXPECT_EQ (reply->Status, statusConnReset);
        EXPECT_EQ (reply->ErrorCount, packets);
        EXPECT_EQ (reply->ActualLength, 0u);
    }
    EXPECT_TRUE (streaming.closedWithin (10s));
    EXPECT_TRUE (idle.closedWithin (10s));
    EXPECT_TRUE (silent.closedWithin (10s));
    RawClient late (s->port);
    EXPECT_FALSE (late.connected);

    s.reset();
    EXPECT_EQ (serverThreads(), before);
}

TEST (Server, TransfersAreTracedAndTimedForTheStatisticsLines)
{
    ScopedEnv env ("TESK_ISO_STATS", "1");
    ServedCables s (1);
    RawClient c (s.port);
    ASSERT_TRUE (c.import ("1-1").ok());
    ASSERT_TRUE (startStreaming (c, 0, 1));
    // 2.4 s of capture, two transfers in flight: the statistics task writes a line after 2 s.
    c.iso (2, dirIn, std::vector<std::uint32_t> (8, packet48k));
    for (int i = 0; i < 300; ++i)
    {
        c.iso (2, dirIn, std::vector<std::uint32_t> (8, packet48k));
        ASSERT_TRUE (c.nextSubmit());
    }
    EXPECT_TRUE (s.log.contains ("1-1 CTRL seq=1 dir=OUT bmRequestType=0x00 bRequest=0x09"));
    EXPECT_TRUE (s.log.contains ("1-1 URB #1 seq=4 ep=2 dir=IN bytes=2304 iso_packets=8"));
    EXPECT_TRUE (s.log.contains ("1-1 ISO params ep=2 packets=8 packetDuration=1ms speed=false bInterval=1"));
    ASSERT_TRUE (s.log.waitFor ("ISO 1-1 ep=2 urbs=")) << s.log.text();
    // About 125 transfers a second, each counted as 8 packets of 288 bytes.
    for (const auto& line : s.log.all())
    {
        int urbs = 0, bytes = 0;
        if (std::sscanf (line.c_str(), "ISO 1-1 ep=2 urbs=%d/s bytes=%d/s", &urbs, &bytes) == 2)
        {
            EXPECT_NEAR (urbs, 125, 10) << line;
            EXPECT_NEAR (bytes, urbs * 2304, 2304) << line;
            break;
        }
    }
}

TEST (Server, ListenFailureIsReturnedAndShutdownBeforeServeEndsItAtOnce)
{
    ServedCables s (1);
    LogLines log;
    Server taken (fmt::format ("127.0.0.1:{}", s.port), {}, log.logger());
    const auto st = taken.Serve();
    ASSERT_FALSE (st.ok());
    EXPECT_NE (st.error().message().find ("listen on 127.0.0.1:"), std::string::npos) << st.error().message();

    Server early ("127.0.0.1:0", {}, log.logger());
    early.Shutdown();
    EXPECT_TRUE (early.Serve().ok());
    EXPECT_FALSE (early.Serve().ok()); // serves once
}

} // namespace
} // namespace lunthe::usbip
