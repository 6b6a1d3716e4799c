// Cost of processBlock per second of stereo 48 kHz audio, with all twenty bands shaping (ten per
// side, the sides different), for the IIR and the FIR mode. Arguments: block size, and the input
// noise's peak in dBFS: at -30 the output stays under the limiter's ceiling (the usual case), at -6
// the limiter works on most samples. Every call gets fresh input from a second of noise, as a host
// would hand it: reprocessing one buffer in place would let the signal grow into the limiter. The
// counter cpu_per_audio_second is CPU seconds per second of audio: 1m means 1 ms, or 0.1 % of one
// core. At the end a table gives the figures as percentages of a core beside those measured
// before, with the cost of the dearest block.

#include "processor/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace juce
{
// The framework's Linux message loop, one turn; the benchmark's thread is the message thread.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;

// Dispatches messages for a while; the wait for the next one is at most 0.2 ms.
void runMessageLoop (int milliseconds)
{
    const auto end = Clock::now() + std::chrono::milliseconds (milliseconds);

    while (Clock::now() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::microseconds (200));
}


// The dearest block, as a share of the block's own duration. Work spread over several blocks
// repeats with a period of a power of two blocks (at most 128), so each phase of that period keeps
// its cheapest time: a block preempted by another process does not count, a block that always
// carries more work does. The dearest phase is "worst_block"; "max_block" is the raw maximum.
// Measured in a pass of its own after the timed loop, so reading the clock costs that loop nothing.
class WorstBlock
{
public:
    template <typename RunOneBlock>
    static void measure (benchmark::State& state, int blockSize, RunOneBlock&& runOneBlock)
    {
        WorstBlock worst;

        for (int i = 0; i < 64 * 128; ++i)
            runOneBlock (worst);

        worst.report (state, blockSize);
    }

    void add (Clock::duration elapsed)
    {
        auto& cheapest = phases[(size_t) (count++ % phases.size())];
        cheapest = std::min (cheapest, elapsed);
        highest = std::max (highest, elapsed);
    }

    void report (benchmark::State& state, int blockSize) const
    {
        if (count < (long) phases.size())
            return;

        const auto blockSeconds = blockSize / sampleRate;
        const auto worst = *std::max_element (phases.begin(), phases.end());
        state.counters["worst_block"] = std::chrono::duration<double> (worst).count() / blockSeconds;
        state.counters["max_block"] = std::chrono::duration<double> (highest).count() / blockSeconds;
    }

private:
    std::array<Clock::duration, 128> phases = filled();
    Clock::duration highest {};
    long count = 0;

    static std::array<Clock::duration, 128> filled()
    {
        std::array<Clock::duration, 128> values;
        values.fill (Clock::duration::max());
        return values;
    }
};

void setParameter (dravik::DravikAudioProcessor& processor, const juce::String& id, float value)
{
    auto* parameter = processor.getParameterTree().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

enum class Mode
{
    iir,
    iirBaseline, // the IIR bank held to its baseline kernel, whatever the CPU has
    fir
};

void processBlockCost (benchmark::State& state, Mode mode)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    const auto fir = mode == Mode::fir;

    if (mode == Mode::iirBaseline)
        processor.getFilterBank().selectKernel (dravik::EqFilterBank::Kernel::baseline);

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

    // A second of noise, a whole number of blocks long, handed out block by block.
    const auto sourceLength = ((int) sampleRate / blockSize + 1) * blockSize;
    juce::AudioBuffer<float> source (2, sourceLength);
    juce::Random random (42);

    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < sourceLength; ++n)
            source.setSample (channel, n, amplitude * (2.0f * random.nextFloat() - 1.0f));

    int readPosition = 0;
    const auto refill = [&]
    {
        for (int channel = 0; channel < 2; ++channel)
            block.copyFrom (channel, 0, source, channel, readPosition, blockSize);

        readPosition = (readPosition + blockSize) % sourceLength;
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

    for (auto _ : state)
    {
        refill();
        processor.processBlock (block, midi);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    const auto audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["cpu_per_audio_second"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

    WorstBlock::measure (state, blockSize, [&] (auto& worst)
    {
        refill();
        const auto start = Clock::now();
        processor.processBlock (block, midi);
        worst.add (Clock::now() - start);
    });
}

// The IIR bank alone, both channels, ten shaping sections per side: the filtering without the
// processor's parameter reads, gain stages and limiter around it.
void filterBankCost (benchmark::State& state, dravik::EqFilterBank::Kernel kernel)
{
    dravik::EqFilterBank bank;

    if (! bank.selectKernel (kernel))
    {
        state.SkipWithError ("this CPU lacks the kernel");
        return;
    }

    const auto blockSize = (int) state.range (0);
    dravik::EqPreset preset;

    for (size_t band = 0; band < preset.bands.size(); ++band)
        preset.bands[band].gain = band % 2 == 0 ? 4.0f : -3.0f;

    bank.setBands (dravik::Side::left, preset.bands);
    bank.setBands (dravik::Side::right, preset.bands);
    bank.prepare (sampleRate, 2);

    juce::AudioBuffer<float> block (2, blockSize);
    const auto sourceLength = ((int) sampleRate / blockSize + 1) * blockSize;
    juce::AudioBuffer<float> source (2, sourceLength);
    juce::Random random (3);

    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < sourceLength; ++n)
            source.setSample (channel, n, 0.03f * (random.nextFloat() - 0.5f));

    int readPosition = 0;

    for (auto _ : state)
    {
        // Fresh quiet noise each block: a copy costs far less than the filtering.
        for (int channel = 0; channel < 2; ++channel)
            block.copyFrom (channel, 0, source, channel, readPosition, blockSize);

        readPosition = (readPosition + blockSize) % sourceLength;
        bank.process (block, blockSize);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    const auto audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["cpu_per_audio_second"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One channel's convolution alone with a 4096-tap response of noise, on a layout: 0 the one the
// cost model picks, the others forced (the later levels' partition sizes).
const std::vector<std::vector<int>> convolverLayouts { {}, { 0 }, { 256 }, { 512 }, { 1024 }, { 128, 512 }, { 256, 1024 }, { 128, 256, 512, 1024 } };

void convolverCost (benchmark::State& state)
{
    const auto blockSize = (int) state.range (0);
    const auto& tails = convolverLayouts[(size_t) state.range (1)];
    dravik::PartitionedConvolver convolver;
    convolver.prepare (sampleRate, blockSize, dravik::firLength, tails);

    juce::Random random (7);
    std::vector<float> taps ((size_t) dravik::firLength);

    for (auto& tap : taps)
        tap = 0.01f * (random.nextFloat() - 0.5f);

    auto response = std::make_unique<dravik::PartitionedResponse> (convolver.getLayout(), taps.data(), dravik::firLength);
    convolver.reset();
    convolver.install (response);

    juce::String layoutText;
    for (const auto& level : convolver.getLayout().levels)
        layoutText << level.size << "x" << level.count << " ";
    state.SetLabel (layoutText.trimEnd().toStdString());

    const auto sourceLength = ((int) sampleRate / blockSize + 1) * blockSize;
    std::vector<float> source ((size_t) sourceLength);

    for (auto& sample : source)
        sample = 0.03f * (random.nextFloat() - 0.5f);

    std::vector<float> block ((size_t) blockSize);
    int readPosition = 0;
    const auto refill = [&]
    {
        std::copy_n (source.begin() + readPosition, blockSize, block.begin());
        readPosition = (readPosition + blockSize) % sourceLength;
    };

    for (auto _ : state)
    {
        refill();
        convolver.process (block.data(), blockSize);
        benchmark::DoNotOptimize (block.data());
    }

    const auto audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["cpu_per_audio_second"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

    WorstBlock::measure (state, blockSize, [&] (auto& worst)
    {
        refill();
        const auto start = Clock::now();
        convolver.process (block.data(), blockSize);
        worst.add (Clock::now() - start);
    });
}

// Message-thread time of one band edit: the parameter write and what the asynchronous update then
// does (the redesign in FIR mode, only the latency report in IIR mode). Arguments: FIR mode on or
// off, and the channel mode (0 "L+R", where both sides carry the same bands, 1 "L", where they differ).
void firRedesignCost (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    const auto fir = state.range (0) != 0;

    for (int side = 1; side <= 2; ++side)
        for (int band = 0; band < dravik::numBands; ++band)
            setParameter (processor, dravik::params::makeBandGainParameterId (band, side), (band + side) % 2 == 0 ? 3.0f : -4.0f);

    setParameter (processor, "channelMode", (float) state.range (1));
    setParameter (processor, "firMode", fir ? 1.0f : 0.0f);
    processor.prepareToPlay (sampleRate, 512);
    processor.handleAsyncUpdate();

    auto* gain = processor.getParameterTree().getParameter (dravik::params::makeBandGainParameterId (3, 1));
    int edit = 0;

    for (auto _ : state)
    {
        gain->setValueNotifyingHost (gain->convertTo0to1 ((float) (edit++ % 13) - 6.0f));
        processor.handleAsyncUpdate();
    }

    processor.cancelPendingUpdate();
}

// The design alone: both sides' responses and their partition spectra, for sides with the same bands (0, "L+R") and with different ones (1).
void firDesignCost (benchmark::State& state)
{
    dravik::FirEqualiser fir;
    fir.prepare (sampleRate, 512, 2);
    dravik::EqPreset left, right;

    for (size_t band = 0; band < left.bands.size(); ++band)
    {
        left.bands[band].gain = band % 2 == 0 ? 3.0f : -4.0f;
        right.bands[band].gain = state.range (0) == 0 ? left.bands[band].gain : -left.bands[band].gain;
    }

    for (auto _ : state)
        benchmark::DoNotOptimize (fir.loadFirDesigns (left.bands, right.bands));
}

// From a band edit to the first output block whose level moved, in FIR mode, with the audio thread
// paced in real time (one block per block duration) and the message thread dispatching as in the
// program. Arguments: block size, and who edits: 0 the editor (a write on the message thread),
// 1 automation (a write on the audio thread just before a block, as a host delivers it); and the
// time between edits (250 ms: edits in a run; 1300 ms: each automated edit comes after a second of
// quiet, when the message thread looks for it at its slow pace). The input
// is a 1 kHz sine, 48 samples a period, so every block holds its exact peak; the edit moves a
// peak at 1 kHz between 0 and +6 dB, and the level counts as moved at 0.5 % (0.04 dB) off the
// level before. Counters give the median, lowest and highest latency over the edits, in ms.
void editToOutputLatency (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    dravik::DravikAudioProcessor processor;
    const auto blockSize = (int) state.range (0);
    const auto automation = state.range (1) != 0;
    const auto spacingMs = (int) state.range (2);
    const auto edits = spacingMs > 1000 ? 10 : 16;

    setParameter (processor, dravik::params::makeBandFreqParameterId (1, 1), 1000.0f);
    setParameter (processor, "firMode", 1.0f);
    processor.prepareToPlay (sampleRate, blockSize);
    processor.handleAsyncUpdate();

    auto* gain = processor.getParameterTree().getParameter (dravik::params::makeBandGainParameterId (1, 1));
    const auto blockSeconds = blockSize / sampleRate;

    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<bool> running { true };
    std::atomic<int> editRequest { -1 }; // automation: the gain for the next block
    Clock::time_point editTime {};
    bool waiting = false;
    double phase = 0.0;
    float previousPeak = -1.0f;
    float levelBefore = -1.0f; // the steady level when the edit was made

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        auto next = Clock::now();

        while (running)
        {
            next += std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSeconds));
            std::this_thread::sleep_until (next);

            for (int n = 0; n < blockSize; ++n)
            {
                const auto sample = (float) (0.03 * std::sin (phase));
                phase = std::fmod (phase + 2.0 * 3.14159265358979 * 1000.0 / sampleRate, 2.0 * 3.14159265358979);
                block.setSample (0, n, sample);
                block.setSample (1, n, sample);
            }

            if (const auto request = editRequest.exchange (-1); request >= 0)
            {
                const std::scoped_lock guard (lock);
                gain->setValueNotifyingHost (gain->convertTo0to1 ((float) request));
                editTime = Clock::now();
                waiting = true;
            }

            processor.processBlock (block, midi);
            const auto peak = block.getMagnitude (0, 0, blockSize);

            {
                const std::scoped_lock guard (lock);

                if (waiting && levelBefore < 0.0f)
                    levelBefore = previousPeak;

                if (waiting && levelBefore > 0.0f && std::abs (peak - levelBefore) > 0.005f * levelBefore)
                {
                    latencies.push_back (std::chrono::duration<double, std::milli> (Clock::now() - editTime).count());
                    waiting = false;
                    levelBefore = -1.0f;
                }
            }

            previousPeak = peak;
        }
    });

    runMessageLoop (600);

    for (auto _ : state)
    {
        for (int edit = 0; edit < edits; ++edit)
        {
            const auto target = edit % 2 == 0 ? 6 : 0;

            if (automation)
            {
                editRequest = target;
            }
            else
            {
                const std::scoped_lock guard (lock);
                gain->setValueNotifyingHost (gain->convertTo0to1 ((float) target));
                editTime = Clock::now();
                waiting = true;
            }

            // Past the engines' 50 ms crossfade and the level's settling.
            runMessageLoop (spacingMs);
        }
    }

    running = false;
    audio.join();

    if (latencies.size() < (size_t) edits / 2)
    {
        state.SkipWithError ("the output level did not follow the edits");
        return;
    }

    std::sort (latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["min_ms"] = latencies.front();
    state.counters["max_ms"] = latencies.back();
}

// Collects every run's figure and, at the end, prints them beside those measured before.
class TableReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;

            const auto counter = run.counters.find ("cpu_per_audio_second");

            if (counter != run.counters.end())
                figures[run.benchmark_name()].push_back (100.0 * counter->second.value);

            if (const auto worst = run.counters.find ("worst_block"); worst != run.counters.end())
                worstFigures[run.benchmark_name()].push_back (100.0 * worst->second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();

        // Measured before, processBlock at -30 dBFS, % of a core: first (the issue's table), then
        // with FFTW behind the framework's convolution and the two-lane fused IIR kernel.
        using Figures = std::map<std::pair<bool, int>, const char*>;
        const Figures first {
            { { false, 64 }, "0.147" }, { { false, 512 }, "0.097" },   { { true, 64 }, "1.29" },
            { { true, 256 }, "0.65-0.79" }, { { true, 512 }, "0.65-0.79" }, { { true, 1024 }, "0.65-0.79" },
            { { true, 2048 }, "1.07" },
        };
        const Figures second {
            { { false, 64 }, "0.083-0.115" }, { { false, 512 }, "0.059-0.075" }, { { true, 64 }, "0.51-0.56" },
            { { true, 256 }, "0.216-0.223" }, { { true, 512 }, "0.150-0.212" }, { { true, 1024 }, "0.136-0.203" },
            { { true, 2048 }, "0.118-0.189" },
        };
        const auto earlier = [] (const Figures& measured, bool fir, int blockSize, int level)
        {
            const auto it = measured.find ({ fir, blockSize });
            return level == -30 && it != measured.end() ? it->second : "-";
        };

        std::printf ("\n%-13s %6s %6s %11s %12s %14s %16s\n", "mode", "block", "dBFS", "first", "FFTW+AVX2", "now % core",
                     "worst block %");

        for (const auto* mode : { "iir", "iir_baseline", "fir" })
        {
            const auto fir = juce::String (mode) == "fir";

            for (const auto blockSize : blockSizes)
            {
                for (const auto level : { -30, -6 })
                {
                    const auto name = juce::String ("processBlockCost/") + mode + "/block:" + juce::String (blockSize)
                                    + "/dBFS:" + juce::String (level);
                    const auto found = figures.find (name.toStdString());

                    if (found == figures.end())
                        continue;

                    const auto [lowest, highest] = std::minmax_element (found->second.begin(), found->second.end());
                    std::printf ("%-13s %6d %6d %11s %12s %8.3f-%.3f", mode, blockSize, level, earlier (first, fir, blockSize, level),
                                 earlier (second, fir, blockSize, level), *lowest, *highest);

                    if (const auto worst = worstFigures.find (name.toStdString()); worst != worstFigures.end())
                    {
                        const auto [least, most] = std::minmax_element (worst->second.begin(), worst->second.end());
                        std::printf (" %9.3f-%.3f", *least, *most);
                    }

                    std::printf ("\n");
                }
            }
        }

        std::printf ("(ranges over the repetitions: --benchmark_repetitions=N; the machine may be shared. The worst\n"
                     " block: the dearest block of the steady state, as %% of a core while it runs)\n");
    }

    static constexpr int blockSizes[] = { 32, 64, 256, 512, 1024, 2048 };

private:
    std::map<std::string, std::vector<double>> figures, worstFigures;
};

} // namespace

void blockSizesAndLevels (benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames ({ "block", "dBFS" })->Unit (benchmark::kMicrosecond);

    for (const auto blockSize : TableReporter::blockSizes)
        benchmark->Args ({ blockSize, -30 });

    benchmark->Args ({ 512, -6 });
}

BENCHMARK (convolverCost)->ArgNames ({ "block", "layout" })->ArgsProduct ({ { 64, 256, 512, 1024, 2048 }, { 0, 1, 2, 3, 4, 5, 6, 7 } })->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (filterBankCost, avx2_fma, dravik::EqFilterBank::Kernel::avx2Fma)->ArgName ("block")->Arg (64)->Arg (512)->Arg (2048);
BENCHMARK_CAPTURE (filterBankCost, avx512, dravik::EqFilterBank::Kernel::avx512)->ArgName ("block")->Arg (64)->Arg (512)->Arg (2048);
BENCHMARK_CAPTURE (filterBankCost, baseline, dravik::EqFilterBank::Kernel::baseline)->ArgName ("block")->Arg (64)->Arg (512)->Arg (2048);
BENCHMARK_CAPTURE (processBlockCost, iir, Mode::iir)->Apply (blockSizesAndLevels);
BENCHMARK_CAPTURE (processBlockCost, iir_baseline, Mode::iirBaseline)->Apply (blockSizesAndLevels);
BENCHMARK_CAPTURE (processBlockCost, fir, Mode::fir)->Apply (blockSizesAndLevels);
BENCHMARK (firDesignCost)->ArgName ("differentSides")->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (firRedesignCost)->ArgNames ({ "fir", "channelMode" })->ArgsProduct ({ { 0, 1 }, { 0, 1 } })->Unit (benchmark::kMillisecond);
BENCHMARK (editToOutputLatency)->ArgNames ({ "block", "automation", "spacingMs" })->ArgsProduct ({ { 64, 512 }, { 0, 1 }, { 250 } })
    ->Args ({ 64, 1, 1300 })->Args ({ 512, 1, 1300 })->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
