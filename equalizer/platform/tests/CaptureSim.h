#pragma once

// The whole capture road in simulated time: a producer writing into a real section through
// the engine's writer at its own (possibly skewed) clock on a 1 ms grid, the bridge reader
// with a fake clock, and a capture source pulling blocks at the processing rate.

#include "BridgeTestSection.h"
#include "LoopbackCaptureSource.h"

#include <cmath>
#include <functional>

namespace dravik::test
{

struct CaptureSim
{
    CaptureSim (double sourceRateIn, double targetRateIn, int blockIn, double skewPpm, std::uint32_t channels = 2,
                int prefillMs = 50, int ringMs = 375)
        : section (static_cast<std::uint32_t> (sourceRateIn), channels,
                   static_cast<std::int64_t> (sourceRateIn * ringMs / 1000) * channels * 3, "Sim"),
          sourceRate (sourceRateIn), targetRate (targetRateIn), block (blockIn), producerRate (sourceRateIn * (1.0 + skewPpm * 1e-6)),
          buffer (static_cast<int> (channels), blockIn)
    {
        prefill = static_cast<int> (targetRate * prefillMs / 1000.0);
        std::string error;
        opened = section.section != nullptr && reader.open (section.name, prefill, block, error);
        juce::String startError;
        started = opened && source.start (juce::String (section.name), targetRate, block, startError);
    }

    // Writes what the producer has released by time t (seconds), on its 1 ms grid.
    template <typename Fn>
    void produceUntil (double t, Fn&& value)
    {
        const double ms = std::floor (t * 1000.0);
        const auto due = static_cast<std::uint64_t> (std::floor (ms / 1000.0 * producerRate));
        if (due > section.written)
            section.write (due - section.written, value);
    }

    void setClock (double t)
    {
        clock.ms = 1000.0 + t * 1000.0;
        clock.uptime = 1'000'000 + static_cast<std::uint64_t> (t * 1000.0);
        clock.wallNs = 1'700'000'000'000'000'000ull + static_cast<std::uint64_t> (t * 1e9);
    }

    // Runs blocks until `seconds` of output; onBlock sees each filled block.
    template <typename Fn, typename Value>
    void run (double seconds, Value&& value, Fn&& onBlock)
    {
        const auto blocks = static_cast<std::uint64_t> (seconds * targetRate / block);
        for (std::uint64_t k = 0; k < blocks; ++k, ++blockIndex)
        {
            const double t = static_cast<double> (blockIndex) * block / targetRate;
            setClock (t);
            produceUntil (t, value);
            buffer.clear();
            fillBeforeBlock = reader.getAvailableFrames(); // where the source measures it
            source.fillBlock (buffer);
            onBlock (buffer);
        }
    }

    TestSection section;
    double sourceRate, targetRate;
    int block;
    double producerRate;
    int prefill = 0;
    FakeBridgeClock clock;
    platform::BridgeFrameProvider reader { &clock };
    platform::LoopbackCaptureSource source { &reader };
    juce::AudioBuffer<float> buffer;
    bool opened = false, started = false;
    int fillBeforeBlock = 0;
    std::uint64_t blockIndex = 0;
};

} // namespace dravik::test
