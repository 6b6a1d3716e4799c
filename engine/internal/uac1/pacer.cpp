#include "internal/uac1/pacer.h"

#include "internal/audio/pcm24.h"
#include "internal/base/thread_name.h"
#include "os/thread_priority.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace lunthe::uac1
{
namespace
{

class steadyClock final : public PacerClock
{
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    std::chrono::milliseconds ReleasePeriod() const override { return steadyReleasePeriod; }

    // The deadline is at most one period away, so a stop waits for it at worst.
    void SleepUntil (TimePoint deadline, std::stop_token stop) override
    {
        if (! stop.stop_requested())
            std::this_thread::sleep_until (deadline);
    }
};

} // namespace

std::shared_ptr<PacerClock> SteadyPacerClock()
{
    static const auto clock = std::make_shared<steadyClock>();
    return clock;
}

// The task that ticks every pacer of one clock. Its lock is held for a whole round, so a
// pacer that leaves is not in the middle of a tick and is not ticked again.
// Lock order: the task's lock, then a pacer's; nothing takes them the other way round.
class releaseTask
{
public:
    explicit releaseTask (std::shared_ptr<PacerClock> c) : clock (std::move (c)) {}

    ~releaseTask()
    {
        if (worker.joinable())
        {
            worker.request_stop();
            worker.join();
        }
    }

    // The task of this clock, shared by every pacer on it.
    static std::shared_ptr<releaseTask> forClock (const std::shared_ptr<PacerClock>& clock)
    {
        // Never destroyed: a pacer may still leave during the process's static destruction.
        static auto* registryMu = new std::mutex();
        static auto* registry = new std::map<const PacerClock*, std::weak_ptr<releaseTask>>();
        const std::lock_guard lock (*registryMu);
        std::erase_if (*registry, [] (const auto& e) { return e.second.expired(); });
        auto& slot = (*registry)[clock.get()];
        auto task = slot.lock();
        if (! task)
        {
            task = std::make_shared<releaseTask> (clock);
            slot = task;
        }
        return task;
    }

    void add (playbackPacer* p)
    {
        const std::lock_guard lock (mu);
        pacers.push_back (p);
        if (! worker.joinable())
        {
            worker = std::jthread ([this] (std::stop_token st) { run (st); });
            nameThread (worker, "lunthe-pacer");
        }
    }

    void remove (playbackPacer* p)
    {
        std::jthread last;
        {
            const std::lock_guard lock (mu);
            std::erase (pacers, p);
            if (pacers.empty() && worker.joinable())
            {
                // Stopped under the lock, so it never starts another round; joined outside it.
                worker.request_stop();
                last = std::move (worker);
            }
        }
    }

private:
    void run (std::stop_token st)
    {
        // A busy machine must not hold the release back: the bridge section runs dry.
        (void) os::raiseThreadForAudio();
        // Absolute deadlines on a fixed grid of the release period: a late wake-up delays one
        // wake, never the ones after it. Deadlines missed by a whole period or more are skipped,
        // not caught up.
        const auto period = std::max (clock->ReleasePeriod(), std::chrono::milliseconds (pacerTick));
        const auto steps = static_cast<int> (period / pacerTick);
        auto next = clock->Now();
        while (! st.stop_requested())
        {
            next += period;
            clock->SleepUntil (next, st);
            const auto now = clock->Now();
            if (now - next >= period)
                next += (now - next) / period * period;

            const std::lock_guard lock (mu);
            if (st.stop_requested())
                break;
            for (auto* p : pacers)
                p->tick (now, steps, chunk);
        }
    }

    const std::shared_ptr<PacerClock> clock;
    std::mutex mu;
    std::vector<playbackPacer*> pacers;
    // One buffer for every pacer's release, used only by the worker: the ticks run one after
    // another, and one buffer stays in the cache where one per pacer would not.
    std::vector<std::uint8_t> chunk;
    std::jthread worker;
};

playbackPacer::playbackPacer (std::shared_ptr<PacerClock> c)
    : clock (c ? std::move (c) : SteadyPacerClock()), task (releaseTask::forClock (clock))
{
}

playbackPacer::~playbackPacer()
{
    stop();
}

void playbackPacer::stop()
{
    bool leave = false;
    {
        const std::lock_guard lock (mu);
        stopped = true;
        leave = joined;
        joined = false;
    }
    if (leave)
        task->remove (this);
}

void playbackPacer::configure (int frameSize, std::uint32_t r, const std::shared_ptr<audio::Buffer>& s)
{
    const std::lock_guard lock (mu);
    configureLocked (frameSize, r, s);
}

void playbackPacer::configureAndPush (int frameSize, std::uint32_t r, const std::shared_ptr<audio::Buffer>& s,
                                      std::span<const std::uint8_t> data)
{
    std::unique_lock lock (mu);
    configureLocked (frameSize, r, s);
    pushLocked (lock, data);
}

void playbackPacer::configureAndPushScaled (int frameSize, std::uint32_t r, const std::shared_ptr<audio::Buffer>& s,
                                            std::span<const std::uint8_t> data, double gain)
{
    std::unique_lock lock (mu);
    configureLocked (frameSize, r, s);
    pushLocked (lock, data, gain);
}

void playbackPacer::configureLocked (int frameSize, std::uint32_t r, const std::shared_ptr<audio::Buffer>& s)
{
    frame = frameSize;
    if (r != rate)
    {
        started = false;
        due = 0;
    }
    rate = r;
    if (s != sink)
        sink = s;
}

void playbackPacer::push (std::span<const std::uint8_t> data)
{
    std::unique_lock lock (mu);
    pushLocked (lock, data);
}

void playbackPacer::put (std::uint8_t* at, std::span<const std::uint8_t> data, std::optional<double> gain)
{
    if (gain)
        audio::ScalePcm24 (data, { at, data.size() }, *gain);
    else if (! data.empty())
        std::memcpy (at, data.data(), data.size());
}

void playbackPacer::pushLocked (std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> data, std::optional<double> gain)
{
    if (data.empty())
        return;

    if (queued + data.size() > pending.size())
    {
        std::vector<std::uint8_t> larger (std::max (queued + data.size(), 2 * pending.size()));
        copyOut (larger.data(), queued);
        pending.swap (larger);
        head = 0;
    }
    // Appended after the queue, in two pieces where it wraps.
    const std::size_t cap = pending.size();
    const std::size_t tail = (head + queued) % cap;
    const std::size_t first = std::min (data.size(), cap - tail);
    constexpr std::size_t sample = 3;
    if (gain && first % sample != 0)
    {
        // The wrap cuts a sample: it is scaled on its own and its bytes go on either side.
        const std::size_t whole = first / sample * sample;
        const std::size_t before = first - whole;
        std::uint8_t scaled[sample];
        put (pending.data() + tail, data.first (whole), gain);
        put (scaled, data.subspan (whole, sample), gain);
        std::memcpy (pending.data() + tail + whole, scaled, before);
        std::memcpy (pending.data(), scaled + before, sample - before);
        put (pending.data() + (sample - before), data.subspan (whole + sample), gain);
    }
    else
    {
        put (pending.data() + tail, data.first (first), gain);
        put (pending.data(), data.subspan (first), gain);
    }
    queued += data.size();

    const std::uint64_t limit = std::uint64_t { rate } * static_cast<std::uint64_t> (std::max (frame, 0)) * 200 / 1000;
    const std::size_t length = pendingSize();
    if (limit > 0 && length > limit)
    {
        // Drop the oldest whole frames; what is left is the newest limit bytes plus the
        // part of a frame that does not divide evenly.
        const std::size_t f = static_cast<std::size_t> (std::max (frame, 1));
        const std::size_t drop = (length - limit) / f * f;
        head = (head + drop) % cap;
        queued -= drop;
    }

    if (! started)
    {
        started = true;
        start = clock->Now();
        due = 0;
    }
    const bool join = ! stopped && ! joined;
    joined = joined || join;
    lock.unlock();
    // Outside the pacer's lock: the task takes its own lock first.
    if (join)
        task->add (this);
}

int playbackPacer::pendingBytes() const
{
    const std::lock_guard lock (mu);
    return static_cast<int> (pendingSize());
}

void playbackPacer::copyOut (std::uint8_t* out, std::size_t n) const
{
    if (n == 0)
        return;
    const std::size_t cap = pending.size();
    const std::size_t first = std::min (n, cap - head);
    std::memcpy (out, pending.data() + head, first);
    std::memcpy (out + first, pending.data(), n - first);
}

std::int64_t framesIn (std::chrono::nanoseconds d, std::uint32_t rate, bool roundUp)
{
    // Whole seconds and the rest apart, so nothing overflows even for a saturated duration.
    constexpr std::int64_t perSecond = 1000000000;
    const std::int64_t ns = std::max<std::int64_t> (0, d.count());
    const std::int64_t part = ns % perSecond * rate;
    return ns / perSecond * rate + (part + (roundUp ? perSecond - 1 : 0)) / perSecond;
}

void playbackPacer::tick (PacerClock::TimePoint now, int steps, std::vector<std::uint8_t>& chunk)
{
    std::unique_lock lock (mu);
    if (rate == 0 || frame <= 0 || ! sink || ! started)
        return;

    // The millisecond steps this wake stands for, oldest first, the last one at now; each is
    // one release step on the queue the steps before it left. Steps before the clock started
    // release nothing, as no tick of the grid would have run for them.
    const auto f = static_cast<std::size_t> (frame);
    std::size_t bytes = 0;
    for (int i = steps - 1; i >= 0; --i)
    {
        const auto at = now - i * pacerTick;
        if (at < start)
            continue;
        const std::size_t left = pendingSize() - bytes;
        const std::int64_t want = framesIn (at - start, rate, false);
        std::int64_t dueFrames = want - due;

        // A queue above about 30 ms is worked off a tenth of the excess ahead of time.
        const auto queuedFrames = static_cast<std::int64_t> (left / f);
        const std::int64_t targetFrames = rate / 33;
        if (queuedFrames > targetFrames)
            dueFrames += (queuedFrames - targetFrames) / 10;
        if (dueFrames <= 0)
            continue;

        due += dueFrames;
        auto step = static_cast<std::size_t> (dueFrames) * f;
        if (left < step)
        {
            // Run dry: forget the deficit instead of bursting when audio comes back.
            due = want;
            step = left;
        }
        bytes += std::min (step / f * f, left);
    }
    if (bytes == 0)
        return;

    // Grown, never shrunk: a resize up after a smaller release would zero what is overwritten next.
    if (chunk.size() < bytes)
        chunk.resize (bytes);
    copyOut (chunk.data(), bytes);
    head = (head + bytes) % pending.size();
    queued -= bytes;
    const auto out = sink;
    lock.unlock();
    out->Write ({ chunk.data(), bytes });
}

} // namespace lunthe::uac1
