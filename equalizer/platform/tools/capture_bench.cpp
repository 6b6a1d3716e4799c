// capture-bench: the audio thread's cost of one 512-frame block through the capture road (the
// bridge reader over a real section, then the capture source), in pass-through and resampling,
// as p50 and p99.9 over many blocks. Also the mean per block through Google Benchmark.

#include "CaptureSim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{

using dravik::test::CaptureSim;

const auto tone = [] (std::uint64_t i, std::uint32_t k) { return static_cast<std::int32_t> ((i * 977 + k * 5) % 4000000); };

void percentiles (const char* mode, double from, double to)
{
    CaptureSim sim (from, to, 512, 0.0);
    if (! sim.started)
        return;
    sim.run (2.0, tone, [] (const auto&) {}); // primed
    std::vector<double> ns;
    constexpr int blocks = 200000;
    ns.reserve (blocks);
    for (int k = 0; k < blocks; ++k, ++sim.blockIndex)
    {
        const double t = static_cast<double> (sim.blockIndex) * sim.block / sim.targetRate;
        sim.setClock (t);
        sim.produceUntil (t, tone);
        const auto start = std::chrono::steady_clock::now();
        sim.source.fillBlock (sim.buffer);
        ns.push_back (std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count());
    }
    std::sort (ns.begin(), ns.end());
    std::printf ("fillBlock, 512 frames, %-12s %6.0f -> %6.0f Hz: p50 %7.2f us  p99.9 %7.2f us  max %7.2f us (%d blocks)\n", mode, from,
                 to, ns[ns.size() / 2] / 1000.0, ns[ns.size() * 999 / 1000] / 1000.0, ns.back() / 1000.0, blocks);
}

void fillBlock (benchmark::State& state, double from, double to)
{
    CaptureSim sim (from, to, 512, 0.0);
    sim.run (2.0, tone, [] (const auto&) {});
    for (auto _ : state)
    {
        state.PauseTiming();
        const double t = static_cast<double> (sim.blockIndex++) * sim.block / sim.targetRate;
        sim.setClock (t);
        sim.produceUntil (t, tone);
        state.ResumeTiming();
        benchmark::DoNotOptimize (sim.source.fillBlock (sim.buffer));
    }
}

BENCHMARK_CAPTURE (fillBlock, passThrough48k, 48000.0, 48000.0);
BENCHMARK_CAPTURE (fillBlock, resampling44k1To48k, 44100.0, 48000.0);

} // namespace

int main (int argc, char** argv)
{
    percentiles ("pass-through", 48000, 48000);
    percentiles ("resampling", 44100, 48000);
    percentiles ("resampling", 48000, 44100);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
