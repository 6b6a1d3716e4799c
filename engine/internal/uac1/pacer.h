#pragma once

// The playback pacer of a device: holds the audio the host sent and releases it into the
// playback buffer on a millisecond grid, whole frames at the device's rate, at most 200 ms kept.
// The release task may wake once per several grid steps (its clock's ReleasePeriod): a wake
// then releases exactly what the millisecond steps it stands for would have released, so the
// audio leaves at the same rate in larger pieces, and an engine streaming several cables is
// not woken a thousand times a second for it.
//
// The pacers of one clock share one release task: every wake-up costs the same whatever it
// releases, so four cables cost one wake-up a millisecond, not four. The task starts with the
// first push of any pacer and is joined when the last pacer stops; a stopped pacer is never
// ticked again.

#include "internal/audio/buffer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace lunthe::uac1
{

// Time and waiting of the release task. Tests drive the task through their own clock
// without sleeping; the engine uses SteadyPacerClock.
inline constexpr std::chrono::milliseconds pacerTick { 1 };

class PacerClock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~PacerClock() = default;
    virtual TimePoint Now() = 0;
    // Returns once the deadline has come or a stop is requested.
    virtual void SleepUntil (TimePoint deadline, std::stop_token stop) = 0;
    // How far apart the release task's wakes lie: a whole number of pacer ticks, at least one.
    virtual std::chrono::milliseconds ReleasePeriod() const { return pacerTick; }

protected:
    PacerClock() = default;
    PacerClock (const PacerClock&) = default;
    PacerClock& operator= (const PacerClock&) = default;
};

// std::chrono::steady_clock, waking the release task every steadyReleasePeriod; one shared
// instance. Readers see the audio arrive a millisecond at a time, as on a real bus. A longer
// period releases the same bytes per wake (the pacer tests compare them) in coarser pieces.
inline constexpr std::chrono::milliseconds steadyReleasePeriod { 1 };
std::shared_ptr<PacerClock> SteadyPacerClock();

// Frames in d at rate, truncated or rounded up; exact in integers for any duration.
std::int64_t framesIn (std::chrono::nanoseconds d, std::uint32_t rate, bool roundUp);

class releaseTask;

class playbackPacer
{
public:
    explicit playbackPacer (std::shared_ptr<PacerClock> clock);
    ~playbackPacer();

    playbackPacer (const playbackPacer&) = delete;
    playbackPacer& operator= (const playbackPacer&) = delete;

    // A new rate stops the clock until the next push; the queued audio stays.
    void configure (int frame, std::uint32_t rate, const std::shared_ptr<audio::Buffer>& sink);

    // Queues data, keeping the newest 200 ms in whole frames; the first push starts the
    // release task, the first after a (re)configured rate starts the clock.
    void push (std::span<const std::uint8_t> data);

    // configure and push under one hold of the lock: the device's path for every packet.
    void configureAndPush (int frame, std::uint32_t rate, const std::shared_ptr<audio::Buffer>& sink,
                           std::span<const std::uint8_t> data);

    // configureAndPush with every 24-bit sample of data scaled by gain on its way into the
    // queue (audio::ScalePcm24): the bytes that scaling first and pushing after would queue,
    // without a buffer in between. data holds whole samples.
    void configureAndPushScaled (int frame, std::uint32_t rate, const std::shared_ptr<audio::Buffer>& sink,
                                 std::span<const std::uint8_t> data, double gain);

    // Leaves the release task (joining it when this was its last pacer); later pushes only
    // queue. Called by the destructor; must not run at the same time as push.
    void stop();

    int pendingBytes() const;

private:
    friend class releaseTask;

    void configureLocked (int frame, std::uint32_t rate, const std::shared_ptr<audio::Buffer>& sink);
    // Releases the lock before joining the release task. With a gain, the 24-bit samples are
    // scaled as they are queued.
    void pushLocked (std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> data,
                     std::optional<double> gain = std::nullopt);
    // Puts data into the store at `at`, scaled when there is a gain; whole samples only.
    static void put (std::uint8_t* at, std::span<const std::uint8_t> data, std::optional<double> gain);

    // One wake of the release task, standing for `steps` ticks of the millisecond grid that end
    // at now; chunk is the task's own buffer, which the audio passes through to the sink.
    void tick (PacerClock::TimePoint now, int steps, std::vector<std::uint8_t>& chunk);
    std::size_t pendingSize() const { return queued; }
    // Copies the first n queued bytes into out, across the wrap.
    void copyOut (std::uint8_t* out, std::size_t n) const;

    const std::shared_ptr<PacerClock> clock;
    const std::shared_ptr<releaseTask> task;

    mutable std::mutex mu;
    // Queue: a circular store, `queued` bytes from `head` on. Neither end moves the queued bytes;
    // the store grows (once, to the largest queue seen) only when a push does not fit.
    std::vector<std::uint8_t> pending;
    std::size_t head = 0;
    std::size_t queued = 0;
    int frame = 0;
    std::uint32_t rate = 0;
    std::shared_ptr<audio::Buffer> sink;
    bool started = false;
    PacerClock::TimePoint start {};
    std::int64_t due = 0;
    bool stopped = false;
    bool joined = false; // registered with the release task
};

} // namespace lunthe::uac1
