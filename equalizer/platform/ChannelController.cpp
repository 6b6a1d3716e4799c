#include "ChannelController.h"

#include "ChannelLog.h"

namespace dravik::platform
{

namespace
{
    ChannelController::Services withDefaultLogs (ChannelController::Services services)
    {
        if (! services.logChannel)
            services.logChannel = [] (const juce::String& text) { logChannel (text); };
        if (! services.logCapture)
            services.logCapture = [] (const juce::String& text) { logCapture (text); };
        return services;
    }
} // namespace

ChannelController::ChannelController (Services s)
    : services (withDefaultLogs (std::move (s))),
      bridgeReader (services.bridgeClock),
      keeper (services),
      watcher (services),
      statistics (services),
      bootJob (services,
               bridgeReader,
               { [this] (std::unique_ptr<LoopbackCaptureSource> source, const juce::String& endpointId)
                 { supervisor.installCaptureChain (std::move (source), endpointId); },
                 [this] (const juce::String& error) { supervisor.reportBootFailure (error); } }),
      supervisor (services, { bridgeReader, bootJob, keeper, watcher, statistics })
{
}

ChannelController::~ChannelController()
{
    supervisor.shutDown();
    bootJob.stop (3000);
    supervisor.removeCaptureChain();
    bridgeReader.close();
    keeper.restoreDefaultPlaybackDevice();
}

ChannelStateView ChannelController::getState() const
{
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
