#pragma once

// The equalizer's reader of the engine's bridge section: the calibration channel's playback
// audio, read out of the section's in ring with a cursor of its own in one of the eight reader
// slots, delivered as interleaved float frames. Holds silence until the prefill is buffered,
// bridges short gaps with the last values (a longer gap ramps them to silence) and fades back in,
// trims backlog, and counts underruns and dropped frames into the ring header, where the engine
// sees them too.
//
// No JUCE: the ring protocol is the bridge library's (the same code the engine's rings run)
// and the section comes through the os/ seam the engine creates it with.

#include "AudioFrameProvider.h"

#include "internal/bridge/ring_reader.h"
#include "os/named_section.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace dravik::platform
{

// The reader's clocks, replaceable so tests can run hours of audio in moments.
class BridgeClock
{
public:
    virtual ~BridgeClock() = default;
    virtual double highResolutionMs() const;  // monotonic, for gaps and the rate window
    virtual std::uint64_t uptimeMs() const;   // system uptime, shared by every process (slot heartbeats)
    virtual std::uint64_t wallClockNs() const; // Unix time in ns, as the engine stamps its heartbeat
};

class BridgeFrameProvider : public AudioFrameProvider
{
public:
    // clock: not owned, outlives the reader; null means the system clocks.
    explicit BridgeFrameProvider (const BridgeClock* clock = nullptr);
    ~BridgeFrameProvider() override;
    BridgeFrameProvider (const BridgeFrameProvider&) = delete;
    BridgeFrameProvider& operator= (const BridgeFrameProvider&) = delete;

    // Opens the section, checks its header against the mapping, claims a reader slot and arms
    // the prefill. On failure `error` says why (user-visible text) and the reader is closed.
    bool open (const std::string& sectionName, int prefillFrames, int maxBlockFrames, std::string& error);
    void close();
    bool isOpen() const { return mapping.isOpen(); }
    const std::string& getMappedName() const { return mappedName; }
    int getSlotIndex() const { return slotIndex; }
    // The mapped section (empty when closed), for diagnostics and the header fuzz.
    const std::uint8_t* getMappedBytes() const { return mapping.data(); }
    std::size_t getMappedSize() const { return mapping.size(); }

    double getSampleRate() const override;
    int getNumChannels() const override { return static_cast<int> (channels); }
    void read (float* destination, int frames) override;
    void rewind (int frames) override;
    void skip (int frames) override;
    std::uint64_t getUnderrunFrames() const override;
    double getMeasuredRate() override;
    void requestFadeIn() override { fadeRequested.store (true); }
    int getAvailableFrames() const override;
    int getCapacityFrames() const override;
    int getPreferredFill() const override { return prefillFrames; }
    int getLastDeliveredFrames() const override { return lastDelivered.load (std::memory_order_relaxed); }

    // Moves the own cursor and republishes the ring's shared readPos (the smallest live cursor).
    void commitReadPosition (std::uint64_t position);

    // Stamps the held slot's heartbeat, so the slot stays live while nothing reads (the output
    // closed): the owner calls it more often than the slot timeout. Not from the audio thread.
    void renewSlot();

    // True once per open after a read found a position that is not a whole number of frames
    // (a damaged section; the reader dropped what lay between and realigned). Message thread.
    bool takePositionDamage() { return positionDamagePending.exchange (false); }

    // The engine's heartbeat, for the supervisor.
    bool isWriterAlive() const;
    double getWriterHeartbeatAge() const; // ms; -1 when closed or never stamped

    // Statistics of channel 0's steps, for the capture statistics line.
    std::uint64_t getJumpCount() const { return jumpCount.load(); }
    std::uint64_t getPopCount() const { return popCount.load(); }
    struct StepStatistics
    {
        float maxStep = 0.0f;
        int frame = -1;
        int readFrames = 0;
        int fadeFrames = 0;
    };
    // The largest step since the last call and where it was; resets them (any thread).
    StepStatistics takeStepStatistics();

private:
    lunthe::bridge::RingArea inRing() const;
    std::uint64_t ownCursor() const;
    void claimSlot();
    void fillGap (float* destination, int from, int frames);
    void notePositionDamage();
    void skipFrames (std::uint64_t& cursor, std::uint64_t frames, bool countAsDropped);
    int deliver (float* destination, std::uint64_t& cursor, int frames, int& tornFrames);
    void noteSteps (const float* destination, int got, int fadeFrames);

    const BridgeClock& clock;

    std::string mappedName;
    os::NamedSection mapping;
    std::uint32_t frameSize = 0, channels = 0, inCap = 0, inOff = 0;
    int slotIndex = -1;
    std::uint32_t readerPid = 0;
    int prefillFrames = 0;
    std::vector<std::uint8_t> scratch;
    bool primed = false;
    bool repriming = false; // the prefill is awaited again after a realignment: hold, not silence

    std::atomic<std::uint64_t> jumpCount { 0 }, popCount { 0 };
    std::atomic<float> maxStep { 0.0f };
    std::atomic<int> maxStepFrame { -1 }, maxStepReadFrames { 0 }, maxStepFadeFrames { 0 };
    std::atomic<bool> fadeRequested { false };
    std::atomic<int> lastDelivered { 0 };
    std::atomic<bool> positionDamagePending { false };
    bool positionDamageNoted = false;

    std::uint64_t rateWindowWritePos = 0;
    double rateWindowStartMs = 0.0;
    float previousSample = 0.0f;
    float averageStep = 0.0f;
    float heldValues[8] {};
    float heldGain = 1.0f;          // of heldValues in the frame a gap filled last; 0 once ramped out
    std::uint64_t gapFrames = 0;    // frames filled since the current gap began
    std::uint64_t lastWritePos = 0;
    double underrunStartMs = 0.0;
};

} // namespace dravik::platform
