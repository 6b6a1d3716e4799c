/*
 * Carries the channel controller's requests to the platform functions and the engine process,
 * converting between the framework's strings and UTF-8 on the way. Engine calls that can block run
 * with the caller's wait wrapped in a WaitSignal, so a stop request can end them early. After a
 * start or a stop the process id is published for readers outside the boot job. SystemChannel
 * builds the services first and then the controller on references to them, so the controller has
 * to be destroyed before they are.
 */
#include "ChannelSystemServices.h"

#include "params/Utf8Literal.h"
#include "platform/ShellServices.h"
#include "system/EndpointHelpers.h"

#include <algorithm>
#include <limits>

namespace dravik::platform
{

namespace
{
    std::string toUtf8 (const juce::String& text) { return text.toStdString(); }

    // The boot job's wait as the engine calls' stop signal, with their time-outs on the channel's
    // clock. The framework's counter is 32 bits wide: its steps are summed into 64 bits.
    class WaitSignal final : public StopSignal
    {
    public:
        WaitSignal (const StopAwareWait& w, ChannelClock& c) : wait (w), clock (c), last (c.getMillisecondCounter()) {}

        // A wait of zero length is a poll: the wait answers false once a stop was requested.
        bool stopRequested() const override { return ! wait (0); }
        bool waitFor (std::chrono::milliseconds duration) override
        {
            // Negative durations become 0 and very long ones the largest int; a bare cast could
            // turn a long wait into a negative one.
            return wait (static_cast<int> (std::clamp<std::int64_t> (duration.count(), 0, std::numeric_limits<int>::max())));
        }
        std::uint64_t nowMs() const override
        {
            const auto counter = clock.getMillisecondCounter();
            // Unsigned subtraction survives the counter's wrap: from 4294967290 to 4 it gives 10.
            // This holds while less than one full turn (about 49.7 days) passes between two calls.
            // The sum starts at 0 when the signal is built, so nowMs() is good for differences,
            // not as a clock reading.
            elapsed += static_cast<juce::uint32> (counter - last);
            last = counter;
            return elapsed;
        }

    private:
        // Held by reference, so a WaitSignal must not outlive the call that was given the wait.
        const StopAwareWait& wait;
        ChannelClock& clock;
        // Mutable because nowMs() is const but must remember its last reading; with no lock, one
        // signal belongs to one thread.
        mutable juce::uint32 last;
        mutable std::uint64_t elapsed = 0;
    };
} // namespace

//==============================================================================
std::vector<ChannelEndpoint> SystemEndpointHelpers::listRenderEndpoints()
{
    std::vector<ChannelEndpoint> out;
    // The qualifier is needed: unqualified, the name would find this member function and call
    // itself.
    for (const auto& e : platform::listRenderEndpoints())
        out.push_back ({ fromUtf8 (e.id), fromUtf8 (e.name) });
    return out;
}

ChannelEndpoint SystemEndpointHelpers::getDefaultRenderEndpoint()
{
    const auto e = platform::getDefaultRenderEndpoint();
    return { fromUtf8 (e.id), fromUtf8 (e.name) };
}

std::uint64_t SystemEndpointHelpers::getChangeStamp() { return platform::endpointChangeStamp(); }

double SystemEndpointHelpers::getEndpointSampleRate (const juce::String& id) { return platform::getEndpointSampleRate (toUtf8 (id)); }

bool SystemEndpointHelpers::setDefaultPlaybackEndpoint (const juce::String& id, juce::String& error)
{
    std::string text;
    if (platform::setDefaultPlaybackEndpoint (toUtf8 (id), text))
        return true;
    // Written on failure only; on success the caller's text stays as it was.
    error = fromUtf8 (text);
    return false;
}

bool SystemEndpointHelpers::setEndpointDeviceFormat (const juce::String& id, double sampleRate, juce::String& error)
{
    std::string text;
    if (platform::setEndpointDeviceFormat (toUtf8 (id), sampleRate, text))
        return true;
    error = fromUtf8 (text);
    return false;
}

//==============================================================================
SystemEngineClient::SystemEngineClient (ChannelClock& c) : clock (c) {}

bool SystemEngineClient::isEngineRunning() { return platform::isEngineRunning(); }

bool SystemEngineClient::startEngine (juce::String& error, const StopAwareWait& wait)
{
    WaitSignal signal (wait, clock);
    // Declared after the signal, so it is destroyed first and never refers to a dead one.
    ScopedStopSignal scope (signal);
    std::string text;
    const bool started = process.startEngine (text);
    // Noted on failure too, so the published id follows whatever the attempt left behind.
    noteStartedProcess();
    if (started)
        return true;
    // A failure can come without a text; the caller's error then keeps its earlier content.
    if (! text.empty())
        error = fromUtf8 (text);
    return false;
}

void SystemEngineClient::stopEngine (const StopAwareWait& wait)
{
    WaitSignal signal (wait, clock);
    ScopedStopSignal scope (signal);
    process.stopEngine();
    noteStartedProcess();
}

void SystemEngineClient::noteStartedProcess()
{
    // The pointer is tested first, as there may be no process at all.
    const bool running = process.process != nullptr && process.process->exitCode() == os::stillActiveExitCode;
    // A snapshot for other threads, which must not touch the boot job's process object. An engine
    // that ends by itself keeps its id here until the next start or stop.
    startedProcessId = running ? static_cast<int> (process.process->id()) : 0;
}

bool SystemEngineClient::forceEngineRate (int rate, juce::String& error)
{
    std::string text;
    if (platform::forceEngineRate (rate, text))
        return true;
    error = fromUtf8 (text);
    return false;
}

bool SystemEngineClient::waitForChannelEndpoint (juce::String& error, const StopAwareWait& wait)
{
    WaitSignal signal (wait, clock);
    ScopedStopSignal scope (signal);
    std::string text;
    if (platform::waitForChannelEndpoint (text))
        return true;
    if (! text.empty())
        error = fromUtf8 (text);
    return false;
}

juce::String SystemEngineClient::findChannelEndpointId() { return fromUtf8 (platform::findChannelEndpointId()); }
juce::String SystemEngineClient::getBridgeSectionName() { return fromUtf8 (platform::getBridgeSectionName()); }


namespace
{
// No shell: no holder, every service its default. It holds nothing, so one serves every channel.
ShellServices noShell;
} // namespace

//==============================================================================
SystemChannel::SystemChannel (DravikAudioProcessor& processor, ChannelView* view, Options options)
    : services (processor, options.holder != nullptr ? std::move (options.holder) : DeviceManagerHolderServices::forShell (noShell))
{
    // The first six services are given by position, in the order the struct declares them. Most
    // are references into the services member, which is declared before the controller and so
    // outlives it.
    ChannelController::Services controllerServices { services.processorAdapter, *services.holder, services.endpoints, services.engine,
                                                     services.clock, options.post ? std::move (options.post) : messageThreadPoster() };
    controllerServices.view = view;
    controllerServices.logChannel = std::move (options.logChannel);
    controllerServices.logCapture = std::move (options.logCapture);
    controller = std::make_unique<ChannelController> (std::move (controllerServices));
}

// Member order alone would give the same result; the explicit reset keeps the controller first
// even if the members are reordered.
SystemChannel::~SystemChannel() { controller.reset(); }

} // namespace dravik::platform
