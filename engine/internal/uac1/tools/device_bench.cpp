// CPU cost of the device's audio paths.
//
// FourDevicesRealTime: four looped cables at 192 kHz, 24-bit stereo, streaming in real time.
// Each millisecond every cable takes one playback packet and gives one capture packet, as
// the USB/IP server would deliver them, while the four pacers release on their own tasks.
// device_core_percent is the CPU time the cables cost over the wall time: their shared
// release task plus the time spent inside WritePlayback and ReadCapture, without the
// simulated host's own waking and sleeping; core_percent is the whole process, host included.
// Argument: 0 unity gain (untouched audio), 1 at -6 dB (volume stage working). The time inside
// the calls is read on the monotonic clock, which costs no system call; a thread's CPU clock
// costs one, about a microsecond on a virtual machine, which would be counted as the cables'.
//
// device_work_percent is the same without the release task's waking: its rounds are timed
// between wake-up and the next sleep by the pacers' clock. On a shared machine the cost of a
// wake-up swings with the load, so this is the steadier figure; device_core_percent is about
// the wake-up floor plus it.
//
// At the end a table gives these and the wake-up floor beside the figures measured before
// (ranges over --benchmark_repetitions=N; the machine may be shared).

#include "internal/audio/pcm24.h"
#include "internal/uac1/device.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include <time.h>

namespace
{

using namespace lunthe;

constexpr std::uint32_t rate = 192000;
constexpr int frame = 6;
constexpr int framesPerMs = rate / 1000;

// The steady clock, adding up the time from each wake-up to the next sleep: the release
// task's rounds without its waking.
class WorkTimingClock final : public uac1::PacerClock
{
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }

    void SleepUntil (TimePoint deadline, std::stop_token stop) override
    {
        const auto now = std::chrono::steady_clock::now();
        if (awake != TimePoint {})
            workNs.fetch_add ((now - awake).count(), std::memory_order_relaxed);
        if (! stop.stop_requested())
            std::this_thread::sleep_until (deadline);
        awake = std::chrono::steady_clock::now();
    }

    double workSeconds() const { return static_cast<double> (workNs.load (std::memory_order_relaxed)) * 1e-9; }

private:
    TimePoint awake {}; // the release task's own
    std::atomic<std::int64_t> workNs { 0 };
};

std::shared_ptr<uac1::Device> streamingCable (int n, bool attenuate, std::shared_ptr<uac1::PacerClock> clock = nullptr)
{
    auto cfg = uac1::DefaultConfig (n);
    cfg.Format = uac1::Format { { 44100, 48000, 96000, 192000 }, 24, 2 };
    cfg.HighSpeed = true;
    cfg.IsoInterval = 4; // 1 ms
    auto d = *uac1::NewDeviceWithBuffer (n, cfg, 250, audio::NewRing (rate * frame / 4), std::move (clock));
    (void) d->HandleControl ({ 0x00, 9, 1, 0, 0 }, {});
    (void) d->HandleControl ({ 0x01, 11, 1, 1, 0 }, {});
    (void) d->HandleControl ({ 0x01, 11, 1, 2, 0 }, {});
    (void) d->ForceSampleRate (rate);
    if (attenuate)
    {
        const std::uint8_t minus6dB[] = { 0x00, 0xFA };
        (void) d->HandleControl ({ 0x21, 0x01, 0x0200, 0x0200, 2 }, minus6dB);
    }
    return d;
}

std::vector<std::uint8_t> tone()
{
    std::vector<std::uint8_t> p (static_cast<std::size_t> (framesPerMs * frame));
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t> (i * 37 + 11);
    return p;
}

double cpuSeconds (clockid_t which)
{
    timespec t {};
    clock_gettime (which, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1e-9;
}

void FourDevicesRealTime (benchmark::State& state)
{
    const auto clock = std::make_shared<WorkTimingClock>();
    std::vector<std::shared_ptr<uac1::Device>> cables;
    for (int n = 1; n <= 4; ++n)
        cables.push_back (streamingCable (n, state.range (0) != 0, clock));
    const auto packet = tone();
    std::vector<std::uint8_t> capture (packet.size());
    for (auto& d : cables)
        for (int i = 0; i < 10; ++i)
            (void) d->WritePlayback (packet);

    const double process0 = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
    const double host0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    const double work0 = clock->workSeconds();
    double inCalls = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    auto deadline = wall0;
    for (auto _ : state)
    {
        const auto before = std::chrono::steady_clock::now();
        for (auto& d : cables)
        {
            benchmark::DoNotOptimize (d->WritePlayback (packet));
            benchmark::DoNotOptimize (d->ReadCapture (capture));
        }
        inCalls += std::chrono::duration<double> (std::chrono::steady_clock::now() - before).count();
        deadline += std::chrono::milliseconds (1);
        std::this_thread::sleep_until (deadline);
    }
    const double process = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double host = cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - host0;
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wall0).count();
    state.counters["core_percent"] = process / wall * 100;
    state.counters["device_core_percent"] = (process - host + inCalls) / wall * 100;
    state.counters["release_task_percent"] = (process - host) / wall * 100;
    state.counters["calls_percent"] = inCalls / wall * 100;
    state.counters["device_work_percent"] = (clock->workSeconds() - work0 + inCalls) / wall * 100;
    cables.clear();
}
BENCHMARK (FourDevicesRealTime)->Arg (0)->Arg (1)->Iterations (5000)->UseRealTime()->MeasureProcessCPUTime()->Unit (benchmark::kMicrosecond);

// The floor under the release task: a thread that only wakes every millisecond on absolute
// deadlines, measured the same way (thread_percent of one core).
void BareThreadWakingEachMillisecond (benchmark::State& state)
{
    const double process0 = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
    const double host0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    const auto wall0 = std::chrono::steady_clock::now();
    {
        std::jthread ticker ([] (std::stop_token st) {
            auto next = std::chrono::steady_clock::now();
            while (! st.stop_requested())
            {
                next += std::chrono::milliseconds (1);
                std::this_thread::sleep_until (next);
            }
        });
        auto deadline = wall0;
        for (auto _ : state)
        {
            deadline += std::chrono::milliseconds (1);
            std::this_thread::sleep_until (deadline);
        }
    }
    const double process = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double host = cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - host0;
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wall0).count();
    state.counters["thread_percent"] = (process - host) / wall * 100;
}
BENCHMARK (BareThreadWakingEachMillisecond)->Iterations (5000)->UseRealTime()->MeasureProcessCPUTime()->Unit (benchmark::kMicrosecond);

// One 1 ms playback packet through volume, fade and the pacer's queue.
void WritePlaybackPacket (benchmark::State& state)
{
    auto d = streamingCable (1, state.range (0) != 0);
    const auto packet = tone();
    for (auto _ : state)
        benchmark::DoNotOptimize (d->WritePlayback (packet));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (packet.size()));
}
BENCHMARK (WritePlaybackPacket)->Arg (0)->Arg (1);

// One 1 ms capture packet from the ring.
void ReadCapturePacket (benchmark::State& state)
{
    auto d = streamingCable (1, false);
    std::vector<std::uint8_t> capture (static_cast<std::size_t> (framesPerMs * frame));
    for (auto _ : state)
        benchmark::DoNotOptimize (d->ReadCapture (capture));
}
BENCHMARK (ReadCapturePacket);

// The per-packet block loops alone, on each kernel this CPU runs: one 1 ms packet's level sums
// and its gain.
void Pcm24Packet (benchmark::State& state, bool scale, audio::Pcm24Kernel kernel)
{
    if (! audio::Pcm24KernelSupported (kernel))
    {
        state.SkipWithError ("kernel not supported on this CPU");
        return;
    }
    const auto packet = tone();
    std::vector<std::uint8_t> out (packet.size());
    for (auto _ : state)
    {
        if (scale)
            audio::ScalePcm24 (packet, out, 0.501187, kernel);
        else
            benchmark::DoNotOptimize (audio::SumPcm24 (packet, kernel));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations()) * static_cast<std::int64_t> (packet.size()));
}
BENCHMARK_CAPTURE (Pcm24Packet, level_portable, false, audio::Pcm24Kernel::portable);
BENCHMARK_CAPTURE (Pcm24Packet, level_avx2, false, audio::Pcm24Kernel::avx2);
BENCHMARK_CAPTURE (Pcm24Packet, gain_portable, true, audio::Pcm24Kernel::portable);
BENCHMARK_CAPTURE (Pcm24Packet, gain_avx2, true, audio::Pcm24Kernel::avx2);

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
            for (const auto* counter : { "device_core_percent", "device_work_percent", "thread_percent" })
                if (const auto it = run.counters.find (counter); it != run.counters.end())
                    figures[run.run_name.function_name + "/" + run.run_name.args + ":" + counter].push_back (it->second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        struct Row
        {
            const char* what;
            const char* name;
            const char* before;
        };
        // Measured before: the cables with the level meter on every ring write and read, the
        // volume loop sample by sample.
        const Row rows[] = {
            { "four cables 192 kHz 24-bit, unity", "FourDevicesRealTime/0:device_core_percent", "3.32" },
            { "  of which work, without waking", "FourDevicesRealTime/0:device_work_percent", "-" },
            { "four cables 192 kHz 24-bit, -6 dB", "FourDevicesRealTime/1:device_core_percent", "4.21" },
            { "  of which work, without waking", "FourDevicesRealTime/1:device_work_percent", "-" },
            { "wake-up floor: bare thread, 1 ms", "BareThreadWakingEachMillisecond/:thread_percent", "1.18" },
        };
        std::printf ("\n%-36s %14s %16s\n", "% of a core", "before", "now");
        for (const auto& row : rows)
        {
            const auto found = figures.find (row.name);
            if (found == figures.end())
                continue;
            const auto [lowest, highest] = std::minmax_element (found->second.begin(), found->second.end());
            std::printf ("%-36s %14s %8.2f-%.2f\n", row.what, row.before, *lowest, *highest);
        }
        std::printf ("(cables: their release task and the time inside their calls; ranges over the repetitions)\n");
    }

private:
    std::map<std::string, std::vector<double>> figures;
};

} // namespace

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
