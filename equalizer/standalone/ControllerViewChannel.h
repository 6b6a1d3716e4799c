#pragma once

// The desktop program's calibration channel as its main view sees it: the channel controller
// (engine, bridge reader, capture chain, boot job, supervisor) behind the view's channel seam.
// Only the desktop program links this; the plug-in's view keeps the no-channel stand-in.

#include "gui/ViewChannel.h"
#include "platform/ChannelController.h"

#include <memory>

namespace dravik
{

class ControllerViewChannel : public gui::ViewChannel
{
public:
    // What the controller runs on. The references must outlive the channel; `owned` keeps
    // whatever they point into alive until the controller is gone.
    struct Services
    {
        platform::ChannelProcessor& processor;
        platform::ChannelHolderServices& holder;
        platform::ChannelEndpointHelpers& endpoints;
        platform::ChannelEngineClient& engine;
        platform::ChannelClock& clock;
        platform::MessagePoster post;
        std::function<void (const juce::String&)> logChannel; // empty: the channel log
        std::function<void (const juce::String&)> logCapture; // empty: the capture log
        const platform::BridgeClock* bridgeClock = nullptr;   // null: the system's
        std::shared_ptr<void> owned;
        juce::File defaultDeviceRecordFile; // none: the device to give back is not written down
    };

    ControllerViewChannel (Services services, gui::ViewChannelHost host);
    ~ControllerViewChannel() override;

    // Remembers the default playback device of this moment and starts the 250 ms supervisor.
    void start() override;
    // Stops the boot job (waiting for it, never destroying it while it runs), takes the capture
    // source out of the processor and stops it, closes the bridge reader and gives the previous
    // default playback device back. Every call after it does nothing.
    void shutdown() override;

    juce::StringArray getOutputDeviceNames() override;
    juce::String getOpenOutputDeviceName() override;
    void setOutputDeviceByName (const juce::String& name) override;
    juce::String getOutputFormatText() override;
    juce::String getStatusText() override;
    juce::String getProblemText() override;
    // Without a controller (before start, after shutdown) as with no capture chain.
    juce::String describeCaptureHealth() override;
    void reinstallChannel() override;
    void restartAudioEngine() override;
    void log (const juce::String& text) override;

    // Null before start and after shutdown.
    platform::ChannelController* getController() noexcept { return controller.get(); }

private:
    // The controller's side of the view: the label goes through the view's own update; the
    // view refills its device box itself.
    class HostView : public platform::ChannelView
    {
    public:
        explicit HostView (gui::ViewChannelHost& h) : host (h) {}
        bool isOutputDeviceBoxVisible() override { return false; }
        void clearOutputDeviceBox() override {}
        void addOutputDeviceItem (const juce::String&, int) override {}
        int getNumOutputDeviceItems() override { return 0; }
        void selectOutputDeviceItem (int) override {}
        bool isOutputFormatLabelVisible() override { return true; }
        void setOutputFormatLabelText (const juce::String&) override;

    private:
        gui::ViewChannelHost& host;
    };

    Services services;
    gui::ViewChannelHost host;
    HostView hostView { host };
    bool stopped = false;
    std::unique_ptr<platform::ChannelController> controller; // last: it goes before what it uses
};

// The services of the real world for the equalizer's processor: the shell's holder, the Windows
// endpoint helpers, the engine's process and control port, the system clock and the message
// thread. The shell outlives the channel.
std::unique_ptr<gui::ViewChannel> createDesktopViewChannel (DravikAudioProcessor& processor, gui::ViewChannelHost host,
                                                            platform::ShellServices& shell);

// Desktop program start-up, before any channel exists: on Linux, MORNELL_ENGINE_INSTANCE
// ("PORT:PREFIX") gives the program's channels an engine instance of their own.
void useEngineInstanceFromEnvironment();

// "PORT:PREFIX": the USB/IP port (1 .. 65534; the control port is the next one; 0 for ports the
// system picks, which the engine records for the client) and a section prefix of 1 to 32 letters, digits or '_'. False, with nothing set, for anything else.
bool parseEngineInstance (const juce::String& text, std::uint16_t& usbipPort, juce::String& sectionPrefix);

// The same from the environment's bytes (null: not set); bytes that are not well-formed UTF-8 are
// refused before they become text.
bool parseEngineInstanceBytes (const char* bytes, std::uint16_t& usbipPort, juce::String& sectionPrefix);

} // namespace dravik
