/*
 * Generates or loads audio, packs it into isochronous OUT transfers and keeps a fixed number of
 * them queued; the interface setup, packet timing and queue shutdown here serve the capture stream
 * too. start() selects the alternate and launches the first transfers, and each successful
 * completion then renders and submits the next on the connection's reader thread. inFlight.mu
 * covers the source, the packet counter and the list of pending transfers. stop() must therefore
 * not run on the reader thread, because it waits for callbacks that run there.
 */
#include "out_stream.h"

#include "wav_file.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <numbers>

namespace standin::usbip
{
namespace
{

class Tone final : public SignalSource
{
public:
    Tone (std::vector<double> f, double levelDb) : freqs (std::move (f)), amplitude (std::pow (10.0, levelDb / 20.0))
    {
        // Decibels become a linear factor, -6 dB about 0.501. The list must not stay empty, as
        // render() indexes up to size() - 1.
        if (freqs.empty())
            freqs.push_back (1000.0);
    }

    void render (float* out, int frames, int channels, std::uint32_t rate) override
    {
        for (int i = 0; i < frames; ++i, ++position)
            for (int c = 0; c < channels; ++c)
            {
                // Channels beyond the list repeat its last entry: 440,880 on four channels plays
                // 440, 880, 880, 880.
                const double f = freqs[std::min<std::size_t> (static_cast<std::size_t> (c), freqs.size() - 1)];
                // The phase from the frame count, so long runs keep their frequency exactly.
                const double phase = std::fmod (static_cast<double> (position) * f / rate, 1.0);
                *out++ = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * phase));
            }
    }

private:
    std::vector<double> freqs;
    double amplitude;
    std::uint64_t position = 0;
};

class Wav final : public SignalSource
{
public:
    explicit Wav (WavData d) : data (std::move (d)) {}

    // Loops the file and converts its rate by linear interpolation between neighbouring frames.
    // The frame count must not be zero, since it is used as a modulus.
    void render (float* out, int frames, int channels, std::uint32_t rate) override
    {
        const auto total = data.frames();
        // File frames advanced per output frame: a 44100 Hz file played at 48000 Hz moves by
        // 0.91875.
        const double step = static_cast<double> (data.rate) / rate;
        for (int i = 0; i < frames; ++i)
        {
            const auto i0 = static_cast<std::size_t> (position);
            const double frac = position - static_cast<double> (i0);
            // b wraps to frame 0 after the last frame, so the loop point is interpolated as well.
            const auto a = i0 % total, b = (i0 + 1) % total;
            for (int c = 0; c < channels; ++c)
            {
                // A mono file is heard on every channel; with more channels than the file has, the
                // last one repeats.
                const int src = std::min (c, data.channels - 1);
                const float x0 = data.samples[a * static_cast<std::size_t> (data.channels) + static_cast<std::size_t> (src)];
                const float x1 = data.samples[b * static_cast<std::size_t> (data.channels) + static_cast<std::size_t> (src)];
                *out++ = static_cast<float> (x0 + (x1 - x0) * frac);
            }
            position += step;
            if (position >= static_cast<double> (total))
                position -= static_cast<double> (total);
        }
    }

private:
    WavData data;
    double position = 0;
};

constexpr std::uint8_t requestSetInterface = 11;
constexpr std::uint8_t requestSetCur = 0x01;

} // namespace

std::unique_ptr<SignalSource> makeTone (std::vector<double> frequencies, double levelDb)
{
    return std::make_unique<Tone> (std::move (frequencies), levelDb);
}

std::unique_ptr<SignalSource> makeWav (const std::string& path, std::string& error)
{
    auto data = readWavFile (path, error);
    if (! data)
        return nullptr;
    // Wav::render() divides by the frame count, so an empty file has to be refused here.
    if (data->frames() == 0)
    {
        error = path + ": no audio frames";
        return nullptr;
    }
    return std::make_unique<Wav> (std::move (*data));
}

// Writes one sample as a signed little-endian integer. For 24 bits in 4 bytes, 0.5 scales to
// 0x400000, moves up 8 bits to 0x40000000 and is stored as 00 00 00 40.
void packSample (float v, int bytes, int bits, std::uint8_t* out)
{
    const double clamped = std::clamp (static_cast<double> (v), -1.0, 1.0);
    const int usedBits = std::clamp (bits, 8, bytes * 8);
    const double full = std::ldexp (1.0, usedBits - 1);
    auto value = static_cast<std::int64_t> (std::lround (clamped * full));
    // Positive full scale has no code of its own: at 16 bits 1.0 scales to 32768 and is held to
    // 32767, while -1.0 keeps -32768.
    value = std::clamp<std::int64_t> (value, static_cast<std::int64_t> (-full), static_cast<std::int64_t> (full) - 1);
    // Valid bits sit at the top of the container.
    const auto container = static_cast<std::uint64_t> (value) << (bytes * 8 - usedBits);
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t> (container >> (8 * i));
}

// Takes the difference of two rounded-down running totals, so rounding never accumulates. At 44100
// Hz and 1000 microseconds, packets 0 to 8 carry 44 frames and packet 9 carries 45, which makes
// 441 in 10 ms.
int framesInPacket (std::uint64_t k, std::uint32_t rate, std::uint32_t packetMicros)
{
    const auto total = [&] (std::uint64_t n) { return n * rate * packetMicros / 1000000u; };
    return static_cast<int> (total (k + 1) - total (k));
}

// Returns empty text on success, otherwise the message. The interface is switched before the rate
// is set because the endpoint belongs to the chosen alternate.
std::string selectAlternate (HostConnection& c, const StreamingAlternate& alt, std::uint32_t rate)
{
    Bytes in;
    if (const auto st = c.control (setupPacket (0x01, requestSetInterface, alt.alternate, alt.interfaceNumber, 0), {}, 0, in);
        st != 0)
        return "SET_INTERFACE " + std::to_string (alt.interfaceNumber) + " alt " + std::to_string (alt.alternate)
               + " failed with status " + std::to_string (st);
    // Hosts set the rate on an endpoint that lists several, whether or not its descriptor
    // advertises the control; only a device that advertises it must accept it.
    if (! alt.sampleRateControl && alt.rates.size() < 2)
        return {};
    // Three bytes, low first: 48000 is 0xBB80 and goes out as 80 BB 00.
    const Bytes freq { static_cast<std::uint8_t> (rate), static_cast<std::uint8_t> (rate >> 8),
                       static_cast<std::uint8_t> (rate >> 16) };
    // Class request to the endpoint: SET_CUR, SAMPLING_FREQ_CONTROL.
    if (const auto st = c.control (setupPacket (0x22, requestSetCur, 0x0100, alt.endpointAddress, 3), freq, 0, in);
        st != 0 && alt.sampleRateControl)
        return "SET_CUR sampling frequency " + std::to_string (rate) + " failed with status " + std::to_string (st);
    return {};
}

// By USB audio convention alternate 0 has no isochronous endpoint, so choosing it ends streaming
// and frees the bus time.
std::string selectZeroBandwidth (HostConnection& c, std::uint8_t interfaceNumber)
{
    Bytes in;
    if (const auto st = c.control (setupPacket (0x01, requestSetInterface, 0, interfaceNumber, 0), {}, 0, in); st != 0)
        return "SET_INTERFACE " + std::to_string (interfaceNumber) + " alt 0 failed with status " + std::to_string (st);
    return {};
}

OutStream::OutStream (HostConnection& c, StreamingAlternate alt, bool highSpeed, std::uint32_t rate,
                      std::unique_ptr<SignalSource> src, OutStreamOptions opts)
    : connection (c), alternate (std::move (alt)), sampleRate (rate), source (std::move (src)), options (opts)
{
    // The interval is an exponent: 4 at high speed gives 125 << 3 = 1000 microseconds per packet,
    // and 1 at full speed gives 1000 as well.
    const int exponent = std::clamp<int> (alternate.interval, 1, 16) - 1;
    packetMicros = (highSpeed ? 125u : 1000u) << exponent;
    options.transfersInFlight = std::clamp (options.transfersInFlight, 1, 32);
    options.packetsPerTransfer = std::clamp (options.packetsPerTransfer, 1, 64);
}

OutStream::~OutStream() { stop(); }

bool OutStream::start (std::string& error)
{
    if (auto bad = selectAlternate (connection, alternate, sampleRate); ! bad.empty())
    {
        error = bad;
        return false;
    }
    std::lock_guard lock (inFlight.mu);
    return inFlight.launch (options.transfersInFlight, [this] { submitNext(); }, error);
}

// Called with inFlight.mu held.
void OutStream::submitNext()
{
    const int frameBytes = alternate.channels * alternate.subframeBytes;
    Submit s;
    s.devID = (connection.device().busNum << 16) | connection.device().devNum;
    s.direction = dirOut;
    s.endpoint = alternate.endpointAddress & 0x0F;
    s.flags = urbIsoAsap;
    s.interval = 1;
    std::uint64_t frames = 0;
    for (int p = 0; p < options.packetsPerTransfer; ++p)
    {
        // nextPacket runs on across transfers, so the fractional frames carry over from one to the
        // next.
        const int n = framesInPacket (nextPacket++, sampleRate, packetMicros);
        scratch.resize (static_cast<std::size_t> (n * alternate.channels));
        source->render (scratch.data(), n, alternate.channels, sampleRate);
        IsoPacket packet;
        packet.offset = static_cast<std::uint32_t> (s.data.size());
        packet.length = static_cast<std::uint32_t> (n * frameBytes);
        // Packets lie back to back, each starting where the data ended before it grew.
        const auto at = s.data.size();
        s.data.resize (at + packet.length);
        for (std::size_t i = 0; i < scratch.size(); ++i)
            packSample (scratch[i], alternate.subframeBytes, alternate.bits,
                        s.data.data() + at + i * static_cast<std::size_t> (alternate.subframeBytes));
        s.packets.push_back (packet);
        frames += static_cast<std::uint64_t> (n);
    }
    s.bufferLength = static_cast<std::uint32_t> (s.data.size());
    s.numberOfPackets = static_cast<std::uint32_t> (s.packets.size());
    // inFlight.mu is held, so a completion arriving before submit returns waits until seq is recorded.
    const auto seq = connection.submit (std::move (s), [this, frames] (const Reply& r) {
        onComplete (r.seq, frames, r);
    });
    inFlight.add (seq);
}

void OutStream::onComplete (std::uint32_t seq, std::uint64_t frames, const Reply& r)
{
    // Taken before the lock, so waiting for it does not distort the completion time.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock (inFlight.mu);
    inFlight.remove (seq);
    if (r.status == 0)
    {
        completedFrames += frames;
        if (options.noteCompletionTimes)
            completedAt.push_back (now);
    }
    else if (inFlight.running) // what stop() unlinks is no failure
    {
        ++failures;
        std::fprintf (stderr, "usbip: transfer %u failed with status %d\n", seq, r.status);
    }
    if (inFlight.running && r.status == 0)
        submitNext();
    // Checked after any resubmission, so waiters wake only when the queue has really drained.
    inFlight.notifyIfIdle();
}

void OutStream::stop() { inFlight.stop (connection, alternate.interfaceNumber); }

void InFlightTransfers::remove (std::uint32_t seq) { seqs.erase (std::remove (seqs.begin(), seqs.end(), seq), seqs.end()); }

void InFlightTransfers::notifyIfIdle()
{
    if (seqs.empty())
        idle.notify_all();
}

// Clears running under the lock first, so completions from then on submit nothing. A second call,
// such as the destructor's after an explicit stop, returns early once the queue is empty.
void InFlightTransfers::stop (HostConnection& connection, std::uint8_t interfaceNumber)
{
    std::vector<std::uint32_t> toUnlink;
    {
        std::lock_guard lock (mu);
        if (! running && seqs.empty())
            return;
        running = false;
        toUnlink = seqs;
    }
    // Works on a copy with the lock released, because completions need the same lock to remove
    // themselves.
    for (auto seq : toUnlink)
        connection.unlink (seq);
    {
        std::unique_lock lock (mu);
        // The wait gives up the lock so that callbacks can get in, and ends after 2 seconds even
        // if replies are still due.
        idle.wait_for (lock, std::chrono::seconds (2), [this] { return seqs.empty(); });
    }
    if (connection.isOpen())
        selectZeroBandwidth (connection, interfaceNumber);
}

} // namespace standin::usbip
