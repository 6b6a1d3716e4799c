#include "BridgeFrameProvider.h"

#include "internal/audio/pcm24.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
 #include <windows.h>
#else
 #include <unistd.h>
#endif

namespace dravik::platform
{

namespace bridge = lunthe::bridge;

namespace
{
    constexpr std::size_t headerBytes = bridge::offsets::firstData;
    constexpr std::size_t slotBytes = sizeof (bridge::ReaderSlot);
    constexpr std::uint64_t slotTimeoutMs = 500;
    // Uptime is one clock for every process, so a beat ahead of it is only a clock read a moment
    // apart; seconds ahead is a damaged slot, which would otherwise count as live for ever.
    constexpr std::uint64_t slotFutureToleranceMs = 3000;
    // A gap this long is bridged with the last values; a longer one fades in when audio returns,
    // and its held values ramp to silence (over rate / 200 frames) instead of standing as DC.
    constexpr double gapBeforeFadeMs = 30.0;
    // A USB Audio Class 1 cluster names at most 255 channels; a header claiming more is not ours.
    constexpr std::uint32_t maxChannels = 255;

    std::uint32_t currentProcessId()
    {
#if defined(_WIN32)
        return static_cast<std::uint32_t> (::GetCurrentProcessId());
#else
        return static_cast<std::uint32_t> (::getpid());
#endif
    }

    std::size_t slotOffset (int index) { return bridge::offsets::readerSlots + slotBytes * static_cast<std::size_t> (index); }

    // A slot's pid and active flag form one aligned 64-bit word (pid in the low half), its owner:
    // a claim and a release change both at once, with a compare-exchange.
    static_assert (offsetof (bridge::ReaderSlot, pid) == 0 && offsetof (bridge::ReaderSlot, active) == 4);
    static_assert (bridge::offsets::readerSlots % 8 == 0 && sizeof (bridge::ReaderSlot) % 8 == 0);

    std::atomic_ref<std::uint64_t> slotOwner (std::uint8_t* view, int index) { return bridge::shared<std::uint64_t> (view, slotOffset (index)); }
    constexpr std::uint64_t ownerWord (std::uint32_t pid) { return pid | std::uint64_t { 1 } << 32; }
    constexpr bool isOwned (std::uint64_t owner) { return (owner & 0xFFFFFFFFu) != 0 && (owner >> 32) != 0; }

    // 0 is a slot that was never stamped; it counts as live.
    bool heartbeatIsLive (std::uint64_t beat, std::uint64_t now)
    {
        if (beat == 0)
            return true;
        return beat >= now ? beat - now <= slotFutureToleranceMs : now - beat <= slotTimeoutMs;
    }

    template <typename T>
    T load (std::uint8_t* view, std::size_t offset)
    {
        return bridge::shared<T> (view, offset).load();
    }

    template <typename T>
    void store (std::uint8_t* view, std::size_t offset, T value)
    {
        bridge::shared<T> (view, offset).store (value);
    }

    const BridgeClock& systemClock()
    {
        static const BridgeClock clock;
        return clock;
    }
} // namespace

double BridgeClock::highResolutionMs() const
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

std::uint64_t BridgeClock::uptimeMs() const
{
#if defined(_WIN32)
    return static_cast<std::uint64_t> (::GetTickCount64());
#else
    using namespace std::chrono;
    return static_cast<std::uint64_t> (duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count());
#endif
}

std::uint64_t BridgeClock::wallClockNs() const
{
    using namespace std::chrono;
    return static_cast<std::uint64_t> (duration_cast<nanoseconds> (system_clock::now().time_since_epoch()).count());
}

BridgeFrameProvider::BridgeFrameProvider (const BridgeClock* c) : clock (c != nullptr ? *c : systemClock()) {}

BridgeFrameProvider::~BridgeFrameProvider() { close(); }

bridge::RingArea BridgeFrameProvider::inRing() const
{
    return { mapping.data(), bridge::offsets::inRingHeader, inOff, inCap, frameSize };
}

bool BridgeFrameProvider::open (const std::string& sectionName, int prefill, int maxBlockFrames, std::string& error)
{
    close();
    if (sectionName.empty())
    {
        error = "没有给出共享内存段名";
        return false;
    }
    os::SectionError err;
    if (! mapping.open (sectionName, 0, err))
    {
        if (err.step == os::SectionStep::map)
            error = "映射共享内存段失败 " + std::to_string (err.code);
        else
            error = "找不到共享内存段 " + sectionName + "（虚拟声卡引擎没启动？）";
        return false;
    }

    auto* view = mapping.data();
    const auto viewSize = static_cast<std::uint64_t> (mapping.size());
    auto refuse = [&] (const char* text)
    {
        mapping.close();
        error = text;
        return false;
    };
    if (viewSize < headerBytes || ! bridge::isAtomicallyAccessible<std::uint64_t> (view))
        return refuse ("共享内存段的头字段不合法");
    const auto magic = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, magic));
    if (std::memcmp (&magic, bridge::sectionMagic, 4) != 0
        || load<std::uint32_t> (view, offsetof (bridge::SectionHeader, version)) != bridge::sectionVersion)
        return refuse ("共享内存段的格式不认识（magic/版本不对）");

    // Everything the reads rely on is checked against the mapping before the first read: a
    // foreign or malformed section can never make the reader leave the view or its buffers.
    const auto fs = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, frameSize));
    const auto ch = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, channels));
    const auto bps = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, bytesPerSample));
    const auto cap = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, inCap));
    const auto off = load<std::uint32_t> (view, offsetof (bridge::SectionHeader, inOff));
    if (fs == 0 || ch == 0 || cap == 0 || off < headerBytes || cap % fs != 0)
        return refuse ("共享内存段的头字段不合法");
    if (bps != 3 || ch > maxChannels || static_cast<std::uint64_t> (ch) * 3 != fs
        || static_cast<std::uint64_t> (off) + cap > viewSize)
        return refuse ("共享内存段的头字段不合法");

    mappedName = sectionName;
    frameSize = fs;
    channels = ch;
    inCap = cap;
    inOff = off;
    prefillFrames = std::max (prefill, 0);

    // One read copies at most this many frames at a time; larger requests go in pieces.
    const auto pieceFrames = std::min<std::uint64_t> (static_cast<std::uint64_t> (std::max (maxBlockFrames, 1)) + 64, cap / fs);
    scratch.assign (static_cast<std::size_t> (pieceFrames * fs), 0);

    claimSlot();
    // A reopened reader buffers its prefill again, also on a section that kept running.
    primed = false;
    repriming = false;
    positionDamageNoted = false;
    if (prefillFrames > 0)
        commitReadPosition (inRing().loadWritePos());
    return true;
}

void BridgeFrameProvider::claimSlot()
{
    if (slotIndex >= 0)
        return;
    // Readers of one process share its pid, so the owner word cannot tell their claims apart:
    // they take turns. Between processes the compare-exchange decides.
    static std::mutex claimsOfThisProcess;
    const std::lock_guard turn (claimsOfThisProcess);
    readerPid = currentProcessId();
    auto* view = mapping.data();
    const auto now = clock.uptimeMs();
    for (int i = 0; i < bridge::readerSlotCount; ++i)
    {
        const auto at = slotOffset (i);
        auto owner = slotOwner (view, i);
        auto seen = owner.load();
        if (isOwned (seen) && heartbeatIsLive (load<std::uint64_t> (view, at + offsetof (bridge::ReaderSlot, heartbeat)), now))
            continue;
        // The beat goes first: a reader that then sees this claim's owner also sees a fresh beat,
        // so it cannot take the slot for stale meanwhile. Of readers that saw the slot free,
        // only the first compare-exchange wins; the others look further.
        store<std::uint64_t> (view, at + offsetof (bridge::ReaderSlot, heartbeat), now);
        if (! owner.compare_exchange_strong (seen, ownerWord (readerPid)))
            continue;
        store<std::uint64_t> (view, at + offsetof (bridge::ReaderSlot, cursor), inRing().readPos().load());
        slotIndex = i;
        return;
    }
}

void BridgeFrameProvider::close()
{
    if (mapping.isOpen() && slotIndex >= 0)
    {
        // Only while it is still ours: a slot taken over meanwhile stays with its new reader.
        auto mine = ownerWord (readerPid);
        (void) slotOwner (mapping.data(), slotIndex).compare_exchange_strong (mine, 0);
    }
    mapping.close();
    frameSize = channels = inCap = inOff = 0;
    slotIndex = -1;
    readerPid = 0;
    prefillFrames = 0;
    std::vector<std::uint8_t>().swap (scratch);
    mappedName.clear();
    underrunStartMs = 0.0;
}

std::uint64_t BridgeFrameProvider::ownCursor() const
{
    if (slotIndex >= 0)
        return load<std::uint64_t> (mapping.data(), slotOffset (slotIndex) + offsetof (bridge::ReaderSlot, cursor));
    return inRing().readPos().load();
}

void BridgeFrameProvider::commitReadPosition (std::uint64_t position)
{
    if (! mapping.isOpen())
        return;
    auto* view = mapping.data();
    if (slotIndex < 0)
    {
        inRing().readPos().store (position);
        return;
    }
    const auto own = slotOffset (slotIndex);
    store<std::uint64_t> (view, own + offsetof (bridge::ReaderSlot, cursor), position);
    store<std::uint64_t> (view, own + offsetof (bridge::ReaderSlot, heartbeat), clock.uptimeMs());

    // The shared readPos is the oldest cursor of the live readers.
    std::uint64_t oldest = position;
    for (int i = 0; i < bridge::readerSlotCount; ++i)
    {
        const auto at = slotOffset (i);
        const auto now = clock.uptimeMs();
        const bool live = isOwned (slotOwner (view, i).load())
                       && heartbeatIsLive (load<std::uint64_t> (view, at + offsetof (bridge::ReaderSlot, heartbeat)), now);
        const auto cursor = load<std::uint64_t> (view, at + offsetof (bridge::ReaderSlot, cursor));
        if (live && bridge::Distance (cursor, oldest) < 0)
            oldest = cursor;
    }
    inRing().readPos().store (oldest);
}

void BridgeFrameProvider::renewSlot()
{
    if (mapping.isOpen() && slotIndex >= 0)
        store<std::uint64_t> (mapping.data(), slotOffset (slotIndex) + offsetof (bridge::ReaderSlot, heartbeat), clock.uptimeMs());
}

void BridgeFrameProvider::skipFrames (std::uint64_t& cursor, std::uint64_t frames, bool countAsDropped)
{
    cursor += frames * frameSize;
    if (countAsDropped)
        inRing().droppedFrames().fetch_add (static_cast<std::uint32_t> (frames));
    commitReadPosition (cursor);
}

int BridgeFrameProvider::deliver (float* destination, std::uint64_t& cursor, int frames, int& tornFrames)
{
    const auto ring = inRing();
    const auto pieceFrames = scratch.size() / frameSize;
    int delivered = 0;
    for (int remaining = frames; remaining > 0;)
    {
        const auto k = static_cast<std::uint64_t> (std::min<std::size_t> (static_cast<std::size_t> (remaining), pieceFrames));
        const auto copied = bridge::CopyFramesChecked (ring, cursor, scratch.data(), k);
        cursor += k * frameSize;
        remaining -= static_cast<int> (k);
        float* out = destination + static_cast<std::size_t> (delivered) * channels;
        for (std::uint64_t f = 0; f < copied.delivered; ++f)
            for (std::uint32_t c = 0; c < channels; ++c)
                *out++ = lunthe::audio::readS24AsFloat (scratch.data() + f * frameSize + 3 * c);
        delivered += static_cast<int> (copied.delivered);
        if (copied.torn > 0)
        {
            // The producer lapped this copy: the overwritten frames are dropped, and the rest
            // of the request is bridged like a gap.
            tornFrames += static_cast<int> (copied.torn);
            ring.droppedFrames().fetch_add (static_cast<std::uint32_t> (copied.torn));
            break;
        }
    }
    return delivered;
}

void BridgeFrameProvider::read (float* destination, int frames)
{
    if (destination == nullptr || frames <= 0)
        return;
    lastDelivered.store (0, std::memory_order_relaxed);
    const auto total = static_cast<std::size_t> (frames) * channels;
    if (! mapping.isOpen() || frameSize == 0 || channels == 0)
    {
        std::fill (destination, destination + total, 0.0f);
        return;
    }

    const auto ring = inRing();
    const auto capacityFrames = static_cast<std::uint64_t> (inCap / frameSize);
    std::uint64_t c = ownCursor();
    const std::uint64_t w = ring.loadWritePos();
    if (w != 0)
    {
        if (bridge::Distance (w, lastWritePos) < 0)
            primed = false; // a new section: the writer restarted from zero
        lastWritePos = w;
    }
    if (bridge::Distance (w, c) < 0)
    {
        commitReadPosition (w);
        c = w;
    }

    bool cut = false; // frames were dropped on the way: fade in rather than jump

    // The writer publishes whole frames from position 0. A position moved by part of a frame (or
    // a damaged slot cursor) would have every frame read at a byte offset: loud noise for as long
    // as it runs. The cursor is realigned on the writer's frames, keeping the prefill's cushion
    // below the writer (a reader realigned at the writer itself would run at an empty ring and
    // rebuild its fill by single-frame repeats downstream), and the audio that follows fades in.
    // When only the cursor left the grid, the frames below the writer are whole: the cushion is
    // read from them (never further back than the cursor was). When the writer's own position
    // left it, what it wrote before lies on the old grid: the reader waits once for the prefill,
    // holding the last values meanwhile, instead.
    const auto behind = static_cast<std::uint64_t> (bridge::Distance (w, c));
    if (w % frameSize != 0 || behind % frameSize != 0)
        notePositionDamage();
    if (behind % frameSize != 0)
    {
        const bool writerOffGrid = w % frameSize != 0;
        const auto reachable = std::min<std::uint64_t> (behind, inCap) / frameSize;
        const auto cushion = writerOffGrid ? 0 : std::min<std::uint64_t> (reachable, static_cast<std::uint64_t> (prefillFrames));
        ring.droppedFrames().fetch_add (static_cast<std::uint32_t> (reachable - cushion));
        c = w - cushion * frameSize;
        commitReadPosition (c);
        fadeRequested.store (true);
        if (writerOffGrid && prefillFrames > 0)
        {
            primed = false;
            repriming = true;
        }
    }
    if (const auto over = bridge::OverrunBytes (ring, w, c); over > 0)
    {
        skipFrames (c, over / frameSize, true);
        cut = true;
    }
    std::uint64_t a = std::min (capacityFrames, (w - c) / frameSize);

    if (prefillFrames > 0 && ! primed)
    {
        if (a < static_cast<std::uint64_t> (prefillFrames))
        {
            // Waiting again after a realignment: the last values are held, then ramped out, as
            // in a gap; the wait was chosen, so it counts as no underrun.
            if (repriming)
                fillGap (destination, 0, frames);
            else
                std::fill (destination, destination + total, 0.0f);
            return;
        }
        primed = true;
        repriming = false;
    }

    const auto n = static_cast<std::uint64_t> (frames);
    const double now = clock.highResolutionMs();
    if (underrunStartMs > 0.0 && now - underrunStartMs >= gapBeforeFadeMs && a > n)
    {
        skipFrames (c, a - n, false); // catch up after a long gap; the fade below covers it
        a = n;
    }
    const auto keep = std::max<std::uint64_t> (3 * n, static_cast<std::uint64_t> (prefillFrames));
    if (a > 8 * keep)
    {
        skipFrames (c, a - keep, true);
        a = keep;
        cut = true;
    }

    int got = static_cast<int> (std::min (a, n));
    int fadeFrames = 0;
    if (got > 0)
    {
        int torn = 0;
        got = deliver (destination, c, got, torn);
        cut = cut || torn > 0;

        const bool requested = fadeRequested.exchange (false) || cut || heldGain < 1.0f;
        if (requested || underrunStartMs > 0.0)
        {
            if (got > 0 && (requested || now - underrunStartMs >= gapBeforeFadeMs))
            {
                const auto rate = load<std::uint32_t> (mapping.data(), offsetof (bridge::SectionHeader, sampleRate));
                fadeFrames = std::min (std::max (static_cast<int> (rate / 200), 1), got);
                for (int i = 0; i < fadeFrames; ++i)
                {
                    const float weight = static_cast<float> (i + 1) / static_cast<float> (fadeFrames);
                    for (std::uint32_t k = 0; k < channels; ++k)
                    {
                        float& v = destination[static_cast<std::size_t> (i) * channels + k];
                        const float held = k < 8 ? heldValues[k] * heldGain : 0.0f;
                        v = held + (v - held) * weight;
                    }
                }
            }
            if (got > 0)
                underrunStartMs = 0.0;
        }
        commitReadPosition (c);
        if (got > 0)
        {
            const float* last = destination + static_cast<std::size_t> (got - 1) * channels;
            for (std::uint32_t k = 0; k < std::min<std::uint32_t> (channels, 8); ++k)
                heldValues[k] = last[k];
            heldGain = 1.0f;
            gapFrames = 0;
            noteSteps (destination, got, fadeFrames);
        }
    }
    lastDelivered.store (got, std::memory_order_relaxed);
    if (got == frames)
        return;

    fillGap (destination, got, frames);
    if (underrunStartMs <= 0.0)
        underrunStartMs = now > 0.0 ? now : 1e-9;
    ring.underrunFrames().fetch_add (static_cast<std::uint32_t> (frames - got));
}

void BridgeFrameProvider::fillGap (float* destination, int from, int frames)
{
    // Held for a short gap (a step to silence and back would click); then a linear ramp to
    // silence, so a stream that stopped mid-waveform leaves no DC offset behind.
    const auto rate = static_cast<std::uint64_t> (load<std::uint32_t> (mapping.data(), offsetof (bridge::SectionHeader, sampleRate)));
    const auto holdFrames = static_cast<std::uint64_t> (static_cast<double> (rate) * gapBeforeFadeMs / 1000.0);
    const auto rampFrames = std::max<std::uint64_t> (rate / 200, 1);
    for (int f = from; f < frames; ++f, ++gapFrames)
    {
        if (gapFrames >= holdFrames && heldGain > 0.0f)
        {
            const auto into = gapFrames - holdFrames + 1;
            heldGain = into >= rampFrames ? 0.0f : 1.0f - static_cast<float> (into) / static_cast<float> (rampFrames);
        }
        for (std::uint32_t k = 0; k < channels; ++k)
            destination[static_cast<std::size_t> (f) * channels + k] = k < 8 ? heldValues[k] * heldGain : 0.0f;
    }
}

void BridgeFrameProvider::notePositionDamage()
{
    if (positionDamageNoted)
        return;
    positionDamageNoted = true;
    positionDamagePending.store (true);
}

void BridgeFrameProvider::noteSteps (const float* destination, int got, int fadeFrames)
{
    for (int j = 0; j < got; ++j)
    {
        const float x = destination[static_cast<std::size_t> (j) * channels];
        const float s = std::abs (x - previousSample);
        if (s > 0.25f)
            jumpCount.fetch_add (1, std::memory_order_relaxed);
        const float threshold = std::max (20.0f * averageStep, 0.0015f);
        if (s > threshold)
        {
            popCount.fetch_add (1, std::memory_order_relaxed);
            float seen = maxStep.load (std::memory_order_relaxed);
            while (s > seen && ! maxStep.compare_exchange_weak (seen, s, std::memory_order_relaxed))
            {
            }
            if (s >= maxStep.load (std::memory_order_relaxed))
            {
                maxStepFrame.store (j, std::memory_order_relaxed);
                maxStepReadFrames.store (got, std::memory_order_relaxed);
                maxStepFadeFrames.store (fadeFrames, std::memory_order_relaxed);
            }
            averageStep += (std::min (4.0f * averageStep + 0.0005f, s) - averageStep) * 0.001f;
        }
        else
            averageStep += (s - averageStep) * 0.001f;
        previousSample = x;
    }
}

BridgeFrameProvider::StepStatistics BridgeFrameProvider::takeStepStatistics()
{
    StepStatistics s;
    s.maxStep = maxStep.exchange (0.0f);
    s.frame = maxStepFrame.exchange (-1);
    s.readFrames = maxStepReadFrames.exchange (0);
    s.fadeFrames = maxStepFadeFrames.exchange (0);
    return s;
}

void BridgeFrameProvider::skip (int frames)
{
    if (frames <= 0 || ! mapping.isOpen() || frameSize == 0)
        return;
    const auto c = ownCursor();
    const auto w = inRing().loadWritePos();
    const auto available = bridge::Distance (w, c) > 0 ? (w - c) / frameSize : 0;
    const auto k = std::min<std::uint64_t> (available, static_cast<std::uint64_t> (frames));
    if (k > 0)
        commitReadPosition (c + k * frameSize);
}

void BridgeFrameProvider::rewind (int frames)
{
    if (frames <= 0 || ! mapping.isOpen() || frameSize == 0)
        return;
    const auto c = ownCursor();
    const auto back = static_cast<std::uint64_t> (frames) * frameSize;
    if (c >= back)
        commitReadPosition (c - back);
}

double BridgeFrameProvider::getSampleRate() const
{
    if (! mapping.isOpen())
        return 0.0;
    return static_cast<double> (load<std::uint32_t> (mapping.data(), offsetof (bridge::SectionHeader, sampleRate)));
}

std::uint64_t BridgeFrameProvider::getUnderrunFrames() const
{
    return mapping.isOpen() ? inRing().underrunFrames().load() : 0;
}

int BridgeFrameProvider::getAvailableFrames() const
{
    if (! mapping.isOpen() || frameSize == 0)
        return 0;
    // From the own cursor: a lagging or crashed reader's slot holds the shared readPos back, and
    // this reader's drift control and backlog trim must not follow it.
    const auto waiting = bridge::Distance (inRing().loadWritePos(), ownCursor());
    if (waiting <= 0)
        return 0;
    return static_cast<int> (std::min<std::uint64_t> (static_cast<std::uint64_t> (waiting) / frameSize, inCap / frameSize));
}

int BridgeFrameProvider::getCapacityFrames() const
{
    return mapping.isOpen() && frameSize > 0 ? static_cast<int> (inCap / frameSize) : 0;
}

double BridgeFrameProvider::getMeasuredRate()
{
    if (! mapping.isOpen() || frameSize == 0)
        return 0.0;
    const double now = clock.highResolutionMs();
    const auto w = inRing().loadWritePos();
    if (rateWindowStartMs <= 0.0)
    {
        rateWindowStartMs = now;
        rateWindowWritePos = w;
        return 0.0;
    }
    const double elapsed = (now - rateWindowStartMs) / 1000.0;
    if (elapsed < 0.2)
        return 0.0;
    const double rate = bridge::Distance (w, rateWindowWritePos) > 0
                            ? static_cast<double> (w - rateWindowWritePos) / frameSize / elapsed
                            : 0.0;
    rateWindowStartMs = now;
    rateWindowWritePos = w;
    return rate;
}

bool BridgeFrameProvider::isWriterAlive() const
{
    if (! mapping.isOpen())
        return false;
    const auto beat = load<std::uint64_t> (mapping.data(), offsetof (bridge::SectionHeader, engineHeartbeat));
    if (beat == 0)
        return false;
    const auto now = clock.wallClockNs();
    if (beat > now)
        return beat - now < 5'000'000;
    return now - beat < 6'000'000'000;
}

double BridgeFrameProvider::getWriterHeartbeatAge() const
{
    if (! mapping.isOpen())
        return -1.0;
    const auto beat = load<std::uint64_t> (mapping.data(), offsetof (bridge::SectionHeader, engineHeartbeat));
    if (beat == 0)
        return -1.0;
    const auto now = clock.wallClockNs();
    if (beat >= now)
        return 0.0;
    return static_cast<double> (now - beat) / 1'000'000.0;
}

} // namespace dravik::platform
