/*
 * Builds the channel's parts around one shared set of services, routes boot results to the
 * supervisor and takes everything down in dependency order. Both boot outcomes, like a device
 * change, first discard the cached endpoint list, so later questions see the current devices.
 */
#include "ChannelController.h"

#include "ChannelLog.h"

namespace dravik::platform
{

namespace
{
    // Fills in missing loggers before the parts take their reference to the services, so they can
    // log without checking for an empty function.
    ChannelController::Services withDefaultLogs (ChannelController::Services services)
    {
        if (! services.logChannel)
            services.logChannel = [] (const juce::String& text) { logChannel (text); };
        if (! services.logCapture)
            services.logCapture = [] (const juce::String& text) { logCapture (text); };
        return services;
    }
} // namespace

// The boot callbacks name supervisor, which is constructed after bootJob; that works because
// bootJob's constructor only stores them.
ChannelController::ChannelController (Services s)
    : services (withDefaultLogs (std::move (s))),
      endpointSnapshot (services.endpoints, services.clock),
      bridgeReader (services.bridgeClock),
      keeper (services, endpointSnapshot),
      watcher (services, endpointSnapshot),
      statistics (services),
      bootJob (services,
               bridgeReader,
               // A boot may have brought the channel's endpoint and set its format.
               { [this] (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)
                 {
                     endpointSnapshot.invalidate();
                     supervisor.installCaptureChain (std::move (source), endpointId);
                 },
                 [this] (const juce::String& error)
                 {
                     // A failed boot can still have changed the endpoint, for example when its
                     // format was switched before a later step failed.
                     endpointSnapshot.invalidate();
                     supervisor.reportBootFailure (error);
                 } }),
      supervisor (services, { bridgeReader, bootJob, keeper, watcher, statistics })
{
}

ChannelController::DeviceChangeListener::DeviceChangeListener (ChannelController& o, ChannelHolderServices& h)
    : owner (o), holder (h), broadcaster (h.getDeviceChangeBroadcaster())
{
    if (broadcaster != nullptr)
        broadcaster->addChangeListener (this);
}

ChannelController::DeviceChangeListener::~DeviceChangeListener()
{
    // Without the holder its device manager, and the listener list with it, is gone already.
    if (broadcaster != nullptr && holder.getDeviceChangeBroadcaster() == broadcaster)
        broadcaster->removeChangeListener (this);
}

ChannelController::~ChannelController()
{
    supervisor.shutDown();
    // The job's thread uses the bridge reader, so it must end before the reader is closed below.
    bootJob.stop (3000);
    // The capture source was built on a pointer to the bridge reader, so it goes first.
    supervisor.removeCaptureChain();
    bridgeReader.close();
    keeper.restoreDefaultPlaybackDevice();
}

ChannelStateView ChannelController::getState() const
{
    // Filled by position, so the order must match ChannelStateView. Its first two fields are
    // references, so the view must not outlive the controller.
    return { supervisor.getCaptureSource(),
             bootJob.getInProgressFlag(),
             bootJob.isWarmupDone(),
             bootJob.getLastFailureMs(),
             bootJob.getBufferMsInUse(),
             supervisor.getStatusText(),
             keeper.getChannelEndpointId(),
             keeper.getPreviousDefaultEndpointId(),
             keeper.isChannelDefault(),
             watcher.hasOutputComeBack() };
}

} // namespace dravik::platform
