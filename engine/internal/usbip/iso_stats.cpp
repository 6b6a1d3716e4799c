/*
 * Collects how late isochronous replies were and reports it as text lines, one window at a time.
 * recordIso adds each reply to its endpoint's window under the mutex, while noteReplyWrite only
 * raises two atomic peaks that the next recordIso copies into its window. takeSnapshots closes the
 * windows and clears the peaks, and logIso formats the copies without holding the mutex.
 * IsoStatsTask repeats that on its own thread until it is stopped.
 */
#include "internal/usbip/iso_stats.h"

#include "internal/base/thread_name.h"
#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace lunthe::usbip
{

namespace
{

using std::chrono::nanoseconds;

// Half a microsecond rounds away from zero.
nanoseconds roundToMicros (nanoseconds d)
{
    const auto n = d.count();
    const auto half = n < 0 ? -500 : 500;
    // Division truncates toward zero, so the half must carry the sign: -1500 gives -2000, but
    // adding +500 would give -1000.
    return nanoseconds ((n + half) / 1000 * 1000);
}

void raise (std::atomic<std::int64_t>& value, std::int64_t candidate)
{
    auto cur = value.load();
    // A failed exchange reloads cur, so the loop ends as soon as another thread has stored
    // something at least as high.
    while (candidate > cur && ! value.compare_exchange_weak (cur, candidate))
    {
    }
}

} // namespace

std::string formatIsoLine (const IsoSnapshot& s)
{
    return fmt::format ("ISO {} ep={} urbs={:.0f}/s bytes={:.0f}/s avg_late={} min={} max={} lock_wait_max={} "
                        "write_max={}",
                        s.label, s.ep, static_cast<double> (s.urbs) / s.elapsed,
                        static_cast<double> (s.bytes) / s.elapsed, durationText (roundToMicros (s.avg)),
                        durationText (roundToMicros (s.min)), durationText (roundToMicros (s.max)),
                        durationText (roundToMicros (s.lockMax)), durationText (roundToMicros (s.writeMax)));
}

IsoStatistics::IsoStatistics (std::string l, std::function<Clock::time_point()> clock)
    : label (std::move (l)), now (std::move (clock))
{
}

void IsoStatistics::recordIso (std::uint32_t endpoint, std::uint64_t bytes, Clock::time_point scheduled,
                               Clock::time_point written)
{
    std::lock_guard lock (mu);
    auto [it, created] = stats.try_emplace (endpoint);
    auto& st = it->second;
    // Only an endpoint's first window starts here; takeSnapshots sets the start of the later ones.
    if (created)
        st.firstLog = now();
    st.urbs += 1;
    st.bytes += bytes;
    const auto late = std::chrono::duration_cast<nanoseconds> (written - scheduled);
    st.lateSum += late;
    // A window starts its extremes at 0, so the reported minimum is never above 0.
    st.lateMax = std::max (st.lateMax, late);
    st.lateMin = std::min (st.lateMin, late);
    // The peaks belong to the whole connection, so both endpoints can report the same one. A peak
    // shows up only if a recordIso follows it before takeSnapshots clears it.
    if (const nanoseconds w (maxLockWait.load()); w.count() > 0 && w > st.waitMax)
        st.waitMax = w;
    if (const nanoseconds w (maxWrite.load()); w.count() > 0 && w > st.writeMax)
        st.writeMax = w;
}

void IsoStatistics::noteReplyWrite (nanoseconds lockWait, nanoseconds write)
{
    raise (maxLockWait, lockWait.count());
    raise (maxWrite, write.count());
}

std::vector<IsoSnapshot> IsoStatistics::takeSnapshots()
{
    std::vector<IsoSnapshot> out;
    std::lock_guard lock (mu);
    const auto t = now();
    for (std::uint32_t ep : { 1u, 2u })
    {
        auto it = stats.find (ep);
        // An endpoint without transfers keeps its window running until its next line.
        if (it == stats.end() || it->second.urbs == 0)
            continue;
        auto& st = it->second;
        double elapsed = std::chrono::duration<double> (t - st.firstLog).count();
        // Keeps formatIsoLine from dividing by zero: 40 transfers in an empty window are shown as
        // 40/s.
        if (elapsed <= 0)
            elapsed = 1;
        // urbs is not 0 after the check above. It is cast to signed because lateSum can be
        // negative, and unsigned division would turn that into a huge number.
        const nanoseconds avg (st.lateSum.count() / static_cast<std::int64_t> (st.urbs));
        out.push_back ({ label, ep, st.urbs, st.bytes, avg, st.lateMin, st.lateMax, st.waitMax, st.writeMax, elapsed });
        st = IsoStat {};
        // The next window starts now, not at its first transfer, so idle time lowers the reported
        // rates.
        st.firstLog = t;
    }
    maxLockWait = 0;
    maxWrite = 0;
    return out;
}

void IsoStatistics::logIso (const Logger& logger)
{
    for (const auto& s : takeSnapshots())
        logger (formatIsoLine (s));
}

IsoStatsTask::IsoStatsTask (IsoStatistics& s, Logger logger, std::chrono::milliseconds p)
    : stats (s), log (std::move (logger)), period (p)
{
    // Started last, because run uses the log, the period, the mutex and the condition variable
    // right away.
    thread = std::jthread ([this] (std::stop_token st) { run (st); });
    nameThread (thread, "usbip-stats");
}

IsoStatsTask::~IsoStatsTask() { stop(); }

void IsoStatsTask::stop()
{
    thread.request_stop();
    // False after an earlier stop, so the destructor may call this again. The join waits for a
    // pass of lines already being written.
    if (thread.joinable())
        thread.join();
}

std::unique_ptr<IsoStatsTask> IsoStatsTask::startIfEnabled (IsoStatistics& stats, Logger logger)
{
    if (! diagnosticEnabled ("TESK_ISO_STATS"))
        return nullptr;
    return std::make_unique<IsoStatsTask> (stats, std::move (logger));
}

void IsoStatsTask::run (std::stop_token st)
{
    std::unique_lock lock (mu);
    for (;;)
    {
        // Nothing but a stop request wakes the wait early.
        wake.wait_for (lock, st, period, [] { return false; });
        // The wait returns false for a timeout and a stop alike, so the token decides; a stop in
        // mid-period writes no final line.
        if (st.stop_requested())
            return;
        stats.logIso (log);
    }
}

} // namespace lunthe::usbip
