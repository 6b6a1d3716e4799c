/*
 * Fetches one http or https text through juce::WebInputStream while a second thread watches the
 * clock. get publishes its own local stream in the shared Impl, so cancel and the watchdog end a
 * blocked connect or read by the same route, cancelLocked. The lock guards the flags, the stream
 * pointer and the deadline, and the condition variable wakes the watchdog when one of them
 * changes. The cancelled flag is not reset, so after a cancel or a passed deadline the same object
 * gives nothing more.
 */
#include "VersionRequest.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dravik::platform
{

// The framework's WinINet stream decodes the body's transfer coding itself and closes its handles
// on cancel, which ends a call blocked in it on another thread. A deadline is a cancel at its time.
struct VersionRequest::Impl
{
    std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
    juce::WebInputStream* running = nullptr;

    // The caller holds the lock. stop clears `running` under the same lock, so the stream cannot
    // go away between the null check and the call.
    void cancelLocked()
    {
        cancelled = true;
        if (running != nullptr)
            running->cancel();
        changed.notify_all();
    }
};

VersionRequest::VersionRequest() : impl (std::make_unique<Impl>()) {}
VersionRequest::~VersionRequest() = default;

void VersionRequest::cancel()
{
    const std::lock_guard guard (impl->lock);
    impl->cancelLocked();
}

std::optional<std::string> VersionRequest::get (const std::string& address, const VersionRequestLimits& limits)
{
    using Clock = std::chrono::steady_clock;
    const auto text = juce::String::fromUTF8 (address.c_str());
    if (! text.startsWithIgnoreCase ("http://") && ! text.startsWithIgnoreCase ("https://"))
        return std::nullopt;

    juce::WebInputStream stream (juce::URL (text), false);
    stream.withExtraHeaders ("Cache-Control: no-cache\r\n")
        .withConnectionTimeout (limits.headerDeadlineMs)
        .withNumRedirectsToFollow (limits.redirects);

    // The deadline in force: the header's, then the body's. A watchdog cancels the stream when it
    // passes, so neither a connect nor a read outlasts it.
    auto deadline = Clock::now() + std::chrono::milliseconds (limits.headerDeadlineMs);
    bool finished = false;
    {
        // Checking the flag and publishing the stream under one lock leaves no gap: an earlier
        // cancel is seen here, a later one finds the stream to end.
        const std::lock_guard guard (impl->lock);
        if (impl->cancelled)
            return std::nullopt;
        impl->running = &stream;
    }
    std::thread watchdog ([this, &deadline, &finished] {
        std::unique_lock guard (impl->lock);
        // The second look at the clock covers a header wait that times out just as get moves the
        // deadline on to the body's; the loop then waits again for the new time.
        while (! finished && ! impl->cancelled)
            if (impl->changed.wait_until (guard, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
                impl->cancelLocked();
    });
    // Must run before the stream and the captured locals go out of scope. The join comes after the
    // lock is released, because the watchdog needs the lock to see `finished`.
    const auto stop = [&] {
        {
            const std::lock_guard guard (impl->lock);
            finished = true;
            impl->running = nullptr;
            impl->changed.notify_all();
        }
        watchdog.join();
    };

    std::optional<std::string> result;
    if (stream.connect (nullptr) && stream.getStatusCode() == 200)
    {
        {
            const std::lock_guard guard (impl->lock);
            deadline = Clock::now() + std::chrono::milliseconds (limits.bodyDeadlineMs);
            impl->changed.notify_all();
        }
        std::string body (limits.byteLimit, '\0');
        std::size_t filled = 0;
        while (filled < body.size())
        {
            const auto n = stream.read (body.data() + filled, static_cast<int> (std::min<std::size_t> (4096, body.size() - filled)));
            if (n <= 0)
                break;
            filled += static_cast<std::size_t> (n);
        }
        body.resize (filled);
        const auto length = stream.getTotalLength();
        bool cancelled = false;
        {
            // A cancelled stream can end the loop just as a normal end does, so the flag decides.
            const std::lock_guard guard (impl->lock);
            cancelled = impl->cancelled;
        }
        // A full buffer counts as whole, even if more would follow. A shorter body must be
        // exhausted and match the announced length, where negative means none was given: 12 bytes
        // of an announced 20 are no answer.
        const auto complete = filled == limits.byteLimit
                           || (stream.isExhausted() && (length < 0 || length == static_cast<juce::int64> (filled)));
        if (complete && ! cancelled)
            result = std::move (body);
    }
    stop();
    return result;
}

} // namespace dravik::platform
