// Cost of processBlock per second of stereo 48 kHz audio, with all twenty bands shaping (ten per
// side, the sides different), for the IIR and the FIR mode. Arguments: block size, and the input
// noise's peak in dBFS: at -30 the output stays under the limiter's ceiling (the usual case), at -6
// the limiter works on most samples. The counter cpu_per_audio_second is CPU seconds per second of
// audio: 1m means 1 ms, or 0.1 % of one core.

#include "processor/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{

constexpr double sampleRate = 48000.0;

void setParameter (dravik::DravikAudioProcessor& processor, const juce::String& id, float value)
{
    auto* parameter = processor.getParameterTree().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

void processBlockCost (benchmark::State& state, bool fir)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    const auto blockSize = (int) state.range (0);
    const auto amplitude = std::pow (10.0f, (float) state.range (1) / 20.0f);

    for (int side = 1; side <= 2; ++side)
    {
        for (int band = 0; band < dravik::numBands; ++band)
        {
            const auto sign = (band + side) % 2 == 0 ? 1.0f : -1.0f;
            setParameter (processor, dravik::params::makeBandGainParameterId (band, side), sign * (float) (2 + band % 5));
            setParameter (processor, dravik::params::makeBandQParameterId (band, side), side == 1 ? 1.4f : 0.9f);
        }
    }

    setParameter (processor, "channelMode", 1.0f); // each channel its own side
    setParameter (processor, "firMode", fir ? 1.0f : 0.0f);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (42);
    const auto refill = [&]
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int n = 0; n < blockSize; ++n)
                block.setSample (channel, n, amplitude * (2.0f * random.nextFloat() - 1.0f));
    };

    if (fir)
    {
        for (int attempt = 0; attempt < 2500 && processor.getFirEqualiser().getActiveResponseLength (1) != dravik::firLength; ++attempt)
        {
            refill();
            processor.processBlock (block, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        if (processor.getFirEqualiser().getActiveResponseLength (1) != dravik::firLength)
        {
            state.SkipWithError ("the FIR design did not take effect");
            return;
        }
    }

    // Past every glide and crossfade.
    for (int n = 0; n < (int) sampleRate; n += blockSize)
    {
        refill();
        processor.processBlock (block, midi);
    }

    refill();

    for (auto _ : state)
    {
        processor.processBlock (block, midi);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    const auto audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["cpu_per_audio_second"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

void blockSizesAndLevels (benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames ({ "block", "dBFS" })->Unit (benchmark::kMicrosecond);

    for (const auto blockSize : { 64, 256, 512, 1024 })
        benchmark->Args ({ blockSize, -30 });

    benchmark->Args ({ 512, -6 });
}

BENCHMARK_CAPTURE (processBlockCost, iir, false)->Apply (blockSizesAndLevels);
BENCHMARK_CAPTURE (processBlockCost, fir, true)->Apply (blockSizesAndLevels);

BENCHMARK_MAIN();
