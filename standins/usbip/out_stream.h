#pragma once

// Plays audio into an imported cable the way the Windows audio engine does: isochronous OUT
// transfers of several packets, a few in flight, the next one submitted as each completes, the
// frames per packet following the rate exactly (44.1 kHz alternates 44 and 45 frames per 1 ms).
// The server paces completions to the wall clock, so the stream runs at the device's rate.

#include "host_connection.h"
#include "usb_config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin::usbip
{

// Interleaved float frames in -1..1.
class SignalSource
{
public:
    virtual ~SignalSource() = default;
    virtual void render (float* interleaved, int frames, int channels, std::uint32_t rate) = 0;
};

// A sine per channel (the last frequency repeats for further channels), at a level in dBFS.
std::unique_ptr<SignalSource> makeTone (std::vector<double> frequencies, double levelDb);
// A WAV file (PCM 16/24/32 or float), looped, resampled linearly to the stream's rate.
std::unique_ptr<SignalSource> makeWav (const std::string& path, std::string& error);

// Packs one float sample into `bytes` little-endian bytes of a `bits`-bit PCM container.
void packSample (float v, int bytes, int bits, std::uint8_t* out);

// Frames in packet k of a stream at `rate` with `packetMicros` per packet: the exact running
// total rounded down, so the frames of any whole second add up to the rate.
int framesInPacket (std::uint64_t k, std::uint32_t rate, std::uint32_t packetMicros);

// The isochronous transfers one stream keeps in flight: a few submitted at start, the next one as
// each completes, all unlinked on stop. `mu` also guards the owning stream's own state.
struct InFlightTransfers
{
    mutable std::mutex mu;
    std::condition_variable idle;
    bool running = false;
    std::vector<std::uint32_t> seqs;

    // With mu held: submits `count` transfers through submitNext; false, stopped, when none went out.
    template <typename Submit>
    bool launch (int count, Submit&& submitNext, std::string& error)
    {
        running = true;
        for (int i = 0; i < count; ++i)
            submitNext();
        if (! seqs.empty())
            return true;
        running = false;
        error = "the connection refused the first transfer";
        return false;
    }
    // With mu held.
    void add (std::uint32_t seq)
    {
        if (seq != 0)
            seqs.push_back (seq);
    }
    void remove (std::uint32_t seq);
    void notifyIfIdle();
    // Unlinks what is in flight, waits up to 2 s for the answers, selects alternate 0.
    void stop (HostConnection& connection, std::uint8_t interfaceNumber);
};

struct OutStreamOptions
{
    int transfersInFlight = 3;
    int packetsPerTransfer = 6;
    // Notes when each transfer completed, for measuring the device's pacing (tests).
    bool noteCompletionTimes = false;
};

class OutStream
{
public:
    OutStream (HostConnection& connection, StreamingAlternate alternate, bool highSpeed, std::uint32_t rate,
               std::unique_ptr<SignalSource> source, OutStreamOptions options = {});
    ~OutStream();

    // Selects the alternate, sets the rate on the endpoint and submits the first transfers.
    bool start (std::string& error);
    // Unlinks what is in flight, waits for the answers, selects alternate 0.
    void stop();

    std::uint32_t rate() const { return sampleRate; }
    std::uint64_t framesCompleted() const { return completedFrames.load(); }
    std::uint64_t failedTransfers() const { return failures.load(); }
    // With noteCompletionTimes: when each transfer completed, in order.
    std::vector<std::chrono::steady_clock::time_point> completionTimes() const
    {
        std::lock_guard lock (inFlight.mu);
        return completedAt;
    }

private:
    void submitNext();
    void onComplete (std::uint32_t seq, std::uint64_t frames, const Reply& r);

    HostConnection& connection;
    StreamingAlternate alternate;
    std::uint32_t packetMicros;
    std::uint32_t sampleRate;
    std::unique_ptr<SignalSource> source;
    OutStreamOptions options;

    InFlightTransfers inFlight;
    std::uint64_t nextPacket = 0;
    std::vector<float> scratch;
    std::atomic<std::uint64_t> completedFrames { 0 };
    std::atomic<std::uint64_t> failures { 0 };
    std::vector<std::chrono::steady_clock::time_point> completedAt;
};

// Selects an alternate setting on an interface and (when the endpoint takes it) the sampling
// frequency; returns the first failing request's description or an empty text.
std::string selectAlternate (HostConnection& c, const StreamingAlternate& alt, std::uint32_t rate);
std::string selectZeroBandwidth (HostConnection& c, std::uint8_t interfaceNumber);

} // namespace standin::usbip
