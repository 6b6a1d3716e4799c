/*
 * Fills a queue of isochronous IN transfers and turns each reply into float samples. start() sets
 * up the device and launches the first transfers; after that every successful completion, running
 * on the connection's reader thread, stores its data and submits one successor, so the number in
 * flight holds until stop(). inFlight.mu guards the samples, the packet counter and the queue, and
 * recording() takes it too, so a copy can be made while capture runs.
 */
#include "in_stream.h"

#include "out_stream.h"

#include <algorithm>
#include <chrono>

namespace standin::usbip
{
namespace
{

constexpr std::size_t maxRecordedSeconds = 600;

float unpackSample (const std::uint8_t* p, int bytes)
{
    // The bytes, low first, go to the top of the word so that the sample's sign bit becomes bit
    // 31. With two bytes, 00 40 gives 0x40000000, which divides to 0.5.
    std::int32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::int32_t> (p[i]) << (8 * (4 - bytes + i));
    return static_cast<float> (v / 2147483648.0);
}

} // namespace

InStream::InStream (HostConnection& c, StreamingAlternate alt, bool highSpeed, std::uint32_t rate, int t, int p)
    : connection (c), alternate (std::move (alt)), sampleRate (rate), transferCount (std::clamp (t, 1, 32)),
      packets (std::clamp (p, 1, 64))
{
    const int exponent = std::clamp<int> (alternate.interval, 1, 16) - 1;
    packetMicros = (highSpeed ? 125u : 1000u) << exponent;
}

InStream::~InStream() { stop(); }

bool InStream::start (std::string& error)
{
    if (auto bad = selectAlternate (connection, alternate, sampleRate); ! bad.empty())
    {
        error = bad;
        return false;
    }
    std::lock_guard lock (inFlight.mu);
    return inFlight.launch (transferCount, [this] { submitNext(); }, error);
}

// Called with inFlight.mu held.
void InStream::submitNext()
{
    const int frameBytes = alternate.channels * alternate.subframeBytes;
    Submit s;
    s.devID = (connection.device().busNum << 16) | connection.device().devNum;
    s.direction = dirIn;
    s.endpoint = alternate.endpointAddress & 0x0F;
    s.flags = urbIsoAsap | urbDirIn;
    s.interval = 1;
    std::uint32_t offset = 0;
    for (int p = 0; p < packets; ++p)
    {
        // One frame of headroom per packet, as hosts ask for what the device may send.
        const auto length = static_cast<std::uint32_t> ((framesInPacket (nextPacket++, sampleRate, packetMicros) + 1) * frameBytes);
        // At 48000 Hz, 1000 microseconds and 4-byte frames this asks for (48 + 1) * 4 = 196 bytes,
        // unless maxPacketSize is smaller.
        s.packets.push_back (IsoPacket { offset, std::min<std::uint32_t> (length, alternate.maxPacketSize), 0, 0 });
        offset += s.packets.back().length;
    }
    s.bufferLength = offset;
    s.numberOfPackets = static_cast<std::uint32_t> (s.packets.size());
    const auto seq = connection.submit (std::move (s), [this] (const Reply& r) { onComplete (r.seq, r); });
    inFlight.add (seq);
}

void InStream::onComplete (std::uint32_t seq, const Reply& r)
{
    std::lock_guard lock (inFlight.mu);
    inFlight.remove (seq);
    if (r.status == 0)
    {
        // The data comes packet after packet, each its actual length.
        const int frameBytes = alternate.channels * alternate.subframeBytes;
        const std::size_t limit = maxRecordedSeconds * sampleRate * static_cast<std::size_t> (alternate.channels);
        std::size_t at = 0;
        for (const auto& p : r.packets)
        {
            // The inner min keeps the unsigned subtraction from wrapping, and the outer one stops
            // a packet's claimed length from reading past the data received.
            const std::size_t n = std::min<std::size_t> (p.actualLength, r.data.size() - std::min (at, r.data.size()));
            const std::size_t frames = n / static_cast<std::size_t> (frameBytes);
            for (std::size_t i = 0; i < frames * static_cast<std::size_t> (alternate.channels) && samples.size() < limit; ++i)
                samples.push_back (unpackSample (r.data.data() + at + i * static_cast<std::size_t> (alternate.subframeBytes),
                                                 alternate.subframeBytes));
            // Counts frames beyond the recording limit too, so this total can exceed what
            // recording() holds.
            receivedFrames += frames;
            at += n;
        }
    }
    // A failed transfer gets no successor, so the queue shrinks by one.
    if (inFlight.running && r.status == 0)
        submitNext();
    inFlight.notifyIfIdle();
}

void InStream::stop() { inFlight.stop (connection, alternate.interfaceNumber); }

WavData InStream::recording() const
{
    std::lock_guard lock (inFlight.mu);
    WavData d;
    d.rate = sampleRate;
    d.channels = alternate.channels;
    d.samples = samples;
    return d;
}

} // namespace standin::usbip
