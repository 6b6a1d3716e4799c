#include "LoopbackCaptureSource.h"

#include "CaptureDump.h"
#include "ChannelLog.h"

#include "dsp/ApproximatelyEqual.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dravik::platform
{

namespace
{
    constexpr double maxDrift = 0.001;
    // Pass-through corrections: at most this many frames dropped or repeated per block, each
    // under a crossfade of up to this many samples.
    constexpr int maxCorrection = 4;
    constexpr int correctionFadeFrames = 64;
    // The dump's FIFO: a second of frames (at least a few blocks), far beyond its writer's pace.
    constexpr double dumpFifoSeconds = 1.0;
    // stop waits this long for each thread the source runs.
    constexpr int stopWaitMs = 500;

    static_assert (std::atomic<double>::is_always_lock_free, "the audio thread publishes its step without a lock");

    juce::String generalNumber (double v)
    {
        char text[32];
        std::snprintf (text, sizeof text, "%g", v);
        return text;
    }
} // namespace

void ResamplerState::resetResampler (int channelCount, double source, double target)
{
    sourceRate = source;
    targetRate = target;
    channels = std::max (channelCount, 0);
    passThrough = channels <= 0 || source <= 0.0 || target <= 0.0 || std::abs (source - target) < 1e-6;
    baseRatio = source > 0.0 && target > 0.0 ? source / target : 1.0;
    step = baseRatio;
    drift = 0.0;
    interpolators = std::vector<juce::LagrangeInterpolator> (static_cast<std::size_t> (channels));
    for (auto& i : interpolators)
        i.reset();
}

bool ResamplerState::updateDrift (double d)
{
    if (passThrough)
    {
        drift = 0.0;
        step = baseRatio;
        return true;
    }
    drift = std::clamp (d, -maxDrift, maxDrift);
    step = (1.0 + drift) * baseRatio;
    return false;
}

int ResamplerState::framesNeeded (int n) const
{
    if (n <= 0)
        return 0;
    if (passThrough)
        return n;
    return static_cast<int> (std::ceil (n * step)) + 8;
}

double ResamplerState::computeDrift (int available, int target, double sourceRate)
{
    if (sourceRate <= 0.0 || target < 1)
        return 0.0;
    return std::clamp ((available - target) / (2.0 * sourceRate), -maxDrift, maxDrift);
}

LoopbackCaptureSource::LoopbackCaptureSource (AudioFrameProvider* p) : provider (p) {}

LoopbackCaptureSource::~LoopbackCaptureSource()
{
    running.store (false);
    closeDump(); // completes and closes the WAV file
}

void LoopbackCaptureSource::stop()
{
    running.store (false);
    if (dump != nullptr && dump->finish (stopWaitMs))
        closeDump();
}

std::uint64_t LoopbackCaptureSource::getDumpDroppedFrames() const { return dump != nullptr ? dump->getDroppedFrames() : 0; }

LoopbackCaptureSource::DeadBand LoopbackCaptureSource::passThroughDeadBand (int target, int block)
{
    // Below the target: a quarter of it, but never so wide that the fill at the band's edge
    // falls short of one block. Above it: at least one block and a bit, because the prefill
    // gate opens anywhere within a block above the target and that offset is no drift.
    const int below = std::max (16, std::min (target / 4, (target - block) / 2));
    const int above = std::max (target / 4, block + 128);
    return { below, above };
}

bool LoopbackCaptureSource::start (const juce::String& name, double rate, int block, juce::String& error)
{
    stop();
    if (rate <= 0.0 || block < 1)
    {
        error = juce::String::fromUTF8 ("采样率或块长不合法，无法开启 loopback。");
        return false;
    }
    const double providerRate = provider != nullptr ? provider->getSampleRate() : 0.0;
    const int providerChannels = provider != nullptr ? provider->getNumChannels() : 0;
    if (providerRate <= 0.0 || providerChannels < 1)
    {
        error = juce::String::fromUTF8 ("loopback 已开启但拿不到设备格式。");
        return false;
    }
    sourceRate = providerRate;
    targetRate = rate;
    sourceName = name;
    channels = providerChannels;
    maxBlock = block;
    resampler.resetResampler (channels, sourceRate, targetRate);
    currentRatio.store (resampler.step, std::memory_order_relaxed);
    passThrough.store (resampler.passThrough, std::memory_order_relaxed);
    provider->requestFadeIn();

    const int needed = resampler.framesNeeded (maxBlock);
    const int capacity = std::max (maxBlock + 1, static_cast<int> (std::ceil (1.001 * needed)) + 8);
    if (planar.getNumChannels() != channels || planarCapacity != capacity)
        planar.setSize (channels, capacity);
    planarCapacity = capacity;
    planar.clear();
    interleaved.assign (static_cast<std::size_t> (planarCapacity) * static_cast<std::size_t> (channels), 0.0f);
    tail.setSize (channels, maxCorrection);
    tail.clear();
    correctionPhase = 0.0;

    // The dump's switch is read here, not on the audio thread, and its file and writer thread
    // are made here too.
    closeDump();
    if (const char* enabled = std::getenv ("DRAVIK_DUMP_WAV"); enabled != nullptr && *enabled != '\0')
        openDump();

    running.store (true);
    appendCaptureLog (juce::String::fromUTF8 ("loopback 已打开 端点=") + sourceName + juce::String::fromUTF8 (" 源采样率=")
                      + generalNumber (sourceRate) + juce::String::fromUTF8 (" 声道=") + juce::String (channels)
                      + juce::String::fromUTF8 (" 目标采样率=") + generalNumber (targetRate));
    return true;
}

void LoopbackCaptureSource::openDump()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Dravik");
    const int capacity = std::max (4 * planarCapacity, static_cast<int> (std::ceil (sourceRate * dumpFifoSeconds)));
    dump = CaptureDump::create (folder, sourceRate, channels, capacity);
    if (dump != nullptr)
        appendCaptureLog (juce::String::fromUTF8 ("诊断转储已开启：") + dump->getFile().getFullPathName());
}

void LoopbackCaptureSource::closeDump()
{
    if (dump == nullptr)
        return;
    const auto dropped = dump->getDroppedFrames();
    dump.reset(); // waits for the writer thread when it is still writing
    if (dropped > 0)
        appendCaptureLog (juce::String::fromUTF8 ("诊断转储丢弃了 ") + juce::String (static_cast<juce::int64> (dropped))
                          + juce::String::fromUTF8 (" 帧（写盘跟不上）"));
}

void LoopbackCaptureSource::recordFill (int fill)
{
    int seen = counters.minFill.load();
    while ((seen == -1 || fill < seen) && ! counters.minFill.compare_exchange_weak (seen, fill))
    {
    }
    seen = counters.maxFill.load();
    while (fill > seen && ! counters.maxFill.compare_exchange_weak (seen, fill))
    {
    }
}

int LoopbackCaptureSource::passThroughCorrection (int available, int target, int n)
{
    const int error = available - target;
    const auto band = passThroughDeadBand (target, n);
    if ((error >= 0 && error <= band.above) || (error < 0 && -error <= band.below) || ! lastReadWasReal)
    {
        correctionPhase = 0.0; // inside the band the stream is copied bit for bit
        return 0;
    }
    const int outside = error > 0 ? error - band.above : error + band.below;
    // The same proportional correction as the resampling path, measured from the band's edge.
    const double drift = sourceRate > 0.0 ? std::clamp (outside / (2.0 * sourceRate), -maxDrift, maxDrift) : 0.0;
    correctionPhase += drift * n;
    const int frames = std::clamp (static_cast<int> (correctionPhase), -maxCorrection, maxCorrection);
    correctionPhase -= frames;
    return frames;
}

void LoopbackCaptureSource::copyWithCorrection (juce::AudioBuffer<float>& block, int outChannels, int n, int correction)
{
    const int fade = std::min (n, correctionFadeFrames);
    for (int ch = 0; ch < outChannels; ++ch)
    {
        const float* x = planar.getReadPointer (ch);
        float* out = block.getWritePointer (ch);
        if (correction == 0)
        {
            std::copy (x, x + n, out);
            continue;
        }
        if (correction > 0)
        {
            // Drop frames: crossfade from the stream as it was to the stream `correction` ahead.
            for (int i = 0; i < n; ++i)
            {
                const float later = x[i + correction];
                if (i < fade)
                {
                    const float w = static_cast<float> (i + 1) / static_cast<float> (fade + 1);
                    out[i] = x[i] + (later - x[i]) * w;
                }
                else
                    out[i] = later;
            }
            continue;
        }
        // Repeat frames: crossfade to the stream `-correction` behind, whose first frames are
        // the last ones consumed before this block.
        const int back = -correction;
        const float* before = tail.getReadPointer (ch);
        auto at = [&] (int j) { return j >= 0 ? x[j] : before[maxCorrection + j]; };
        for (int i = 0; i < n; ++i)
        {
            const float earlier = at (i - back);
            if (i < fade)
            {
                const float w = static_cast<float> (i + 1) / static_cast<float> (fade + 1);
                out[i] = x[i] + (earlier - x[i]) * w;
            }
            else
                out[i] = earlier;
        }
    }
}

void LoopbackCaptureSource::keepTail (int consumed)
{
    if (consumed <= 0)
        return;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* t = tail.getWritePointer (ch);
        const float* x = planar.getReadPointer (ch);
        if (consumed >= maxCorrection)
        {
            std::copy (x + consumed - maxCorrection, x + consumed, t);
            continue;
        }
        std::copy (t + consumed, t + maxCorrection, t);
        std::copy (x, x + consumed, t + maxCorrection - consumed);
    }
}

bool LoopbackCaptureSource::fillBlock (juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    if (! running.load (std::memory_order_relaxed) || channels <= 0 || provider == nullptr || n <= 0 || n > maxBlock)
        return false;

    // Fill and drift first, so that the step the request is sized with is the step the
    // interpolators then run with.
    int correction = 0;
    if (const int capacity = provider->getCapacityFrames(); capacity > 0)
    {
        const int preferred = provider->getPreferredFill();
        const int target = preferred < 1 ? capacity / 2 : std::min (capacity, preferred);
        const int available = provider->getAvailableFrames();
        if (resampler.passThrough)
        {
            resampler.updateDrift (0.0);
            if (target > 0)
                correction = passThroughCorrection (available, target, n);
        }
        else
            resampler.updateDrift (ResamplerState::computeDrift (available, target, sourceRate));
        currentRatio.store (resampler.step, std::memory_order_relaxed);

        if (target > 0)
        {
            const int fill = provider->getAvailableFrames();
            recordFill (fill);
            if (fill > 2 * target)
            {
                const auto excess = static_cast<std::uint64_t> (fill - target);
                provider->skip (fill - target);
                provider->requestFadeIn(); // a skip is faded in, never a hard cut
                totalSkippedFrames.fetch_add (excess);
                counters.framesSkipped.fetch_add (excess);
                counters.overflowEvents.fetch_add (1);
                correction = 0;
                correctionPhase = 0.0;
            }
        }
    }

    const int need = resampler.passThrough ? n + correction : resampler.framesNeeded (n);
    if (need > planarCapacity || need < 1)
        return false;

    provider->read (interleaved.data(), need);
    const int reported = provider->getLastDeliveredFrames();
    const int real = reported < 0 ? need : std::min (reported, need);
    // While the provider holds silence (prefill, a gap) the fill says nothing about drift.
    lastReadWasReal = real == need;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* dst = planar.getWritePointer (ch);
        const float* src = interleaved.data() + ch;
        for (int f = 0; f < need; ++f)
            dst[f] = src[static_cast<std::size_t> (f) * static_cast<std::size_t> (channels)];
    }

    const int outChannels = std::min ({ block.getNumChannels(), resampler.channels, planar.getNumChannels() });
    int consumed = 0;
    if (resampler.passThrough)
    {
        copyWithCorrection (block, outChannels, n, correction);
        consumed = n + correction;
        if (correction != 0)
            correctionFrames.fetch_add (static_cast<std::uint64_t> (std::abs (correction)));
    }
    else
    {
        // Every channel's interpolator sits at the same position, so each takes the same
        // frames; what the first one took is what the block consumed.
        for (int ch = 0; ch < resampler.channels; ++ch)
        {
            float* out = ch < outChannels ? block.getWritePointer (ch) : nullptr;
            auto& interpolator = resampler.interpolators[static_cast<std::size_t> (ch)];
            if (out == nullptr)
            {
                // A channel the block has no room for still advances, to stay in step.
                float discard[64];
                int left = n;
                int used = 0;
                while (left > 0)
                {
                    const int k = std::min (left, 64);
                    used += interpolator.process (resampler.step, planar.getReadPointer (ch) + used, discard, k);
                    left -= k;
                }
                continue;
            }
            const int used = interpolator.process (resampler.step, planar.getReadPointer (ch), out, n);
            if (ch == 0)
                consumed = used;
        }
    }
    keepTail (consumed);

    counters.blocks.fetch_add (1);
    counters.framesRead.fetch_add (static_cast<std::uint64_t> (need));
    counters.framesConsumed.fetch_add (static_cast<std::uint64_t> (consumed));

    // Hand back exactly the real frames read beyond those used; invented frames were never
    // in the ring, so they are not handed back.
    if (const int giveBack = std::min (real, need) - consumed; giveBack > 0)
    {
        provider->rewind (giveBack);
        counters.framesRewound.fetch_add (static_cast<std::uint64_t> (giveBack));
    }

    if (dump != nullptr && consumed > 0)
        dump->push (planar.getArrayOfReadPointers(), consumed);
    return true;
}

bool LoopbackCaptureSource::needsRestart (double rate, const juce::String& name, double sectionRate) const
{
    if (! running.load() || ! approximatelyEqual (targetRate, rate) || sourceName != name)
        return true;
    return sectionRate > 0.0 && ! approximatelyEqual (sourceRate, sectionRate);
}

CaptureCounters::Snapshot LoopbackCaptureSource::takeCounters()
{
    CaptureCounters::Snapshot s;
    s.blocks = counters.blocks.exchange (0);
    s.framesRead = counters.framesRead.exchange (0);
    s.framesConsumed = counters.framesConsumed.exchange (0);
    s.framesRewound = counters.framesRewound.exchange (0);
    s.overflowEvents = counters.overflowEvents.exchange (0);
    s.framesSkipped = counters.framesSkipped.exchange (0);
    s.minFill = counters.minFill.exchange (-1);
    s.maxFill = counters.maxFill.exchange (-1);
    return s;
}

} // namespace dravik::platform
