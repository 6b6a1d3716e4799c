// CPU cost of the device's audio paths.
//
// FourDevicesRealTime: four looped cables at 192 kHz, 24-bit stereo, streaming in real time.
// Each millisecond every cable takes one playback packet and gives one capture packet, as
// the USB/IP server would deliver them, while the four pacers release on their own tasks.
// device_core_percent is the CPU time the cables cost over the wall time: their shared
// release task plus the time spent inside WritePlayback and ReadCapture, without the
// simulated host's own waking and sleeping; core_percent is the whole process, host included.
// Argument: 0 unity gain (untouched audio), 1 at -6 dB (volume stage working).

#include "internal/uac1/device.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

#include <time.h>

namespace
{

using namespace lunthe;

constexpr std::uint32_t rate = 192000;
constexpr int frame = 6;
constexpr int framesPerMs = rate / 1000;

std::shared_ptr<uac1::Device> streamingCable (int n, bool attenuate)
{
    auto cfg = uac1::DefaultConfig (n);
    cfg.Format = uac1::Format { { 44100, 48000, 96000, 192000 }, 24, 2 };
    cfg.HighSpeed = true;
    cfg.IsoInterval = 4; // 1 ms
    auto d = *uac1::NewDeviceWithBuffer (n, cfg, 250, audio::NewRing (rate * frame / 4));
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
    std::vector<std::shared_ptr<uac1::Device>> cables;
    for (int n = 1; n <= 4; ++n)
        cables.push_back (streamingCable (n, state.range (0) != 0));
    const auto packet = tone();
    std::vector<std::uint8_t> capture (packet.size());
    for (auto& d : cables)
        for (int i = 0; i < 10; ++i)
            (void) d->WritePlayback (packet);

    const double process0 = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
    const double host0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    double inCalls = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    auto deadline = wall0;
    for (auto _ : state)
    {
        const double before = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
        for (auto& d : cables)
        {
            benchmark::DoNotOptimize (d->WritePlayback (packet));
            benchmark::DoNotOptimize (d->ReadCapture (capture));
        }
        inCalls += cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - before;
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

} // namespace

BENCHMARK_MAIN();
