#pragma once

// What the main view asks of the calibration channel (desktop program only), of the program's
// shell and of the parts of the program that join the view later (tray, autostart, update check,
// settings page). The program hands them to the view when it creates it (ViewServices); what it
// leaves empty does nothing and reports nothing.

#include <juce_core/juce_core.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::platform
{
class ShellServices;
}

namespace dravik::gui
{

// The channel the desktop program's view owns: engine, bridge reader, capture chain, boot job and
// the 250 ms supervisor. The view creates it during its construction and calls shutdown() first
// thing in its destructor.
class ViewChannel
{
public:
    virtual ~ViewChannel() = default;

    // End of the view's construction: remember the default playback device, start supervising.
    virtual void start() = 0;

    // Stop the boot job (never destroying it while its thread runs), take the capture source out
    // of the processor, stop it, close the bridge reader, give the previous default playback
    // device back. The view's shuttingDown flag is already set.
    virtual void shutdown() = 0;

    // Output devices of the current device type without the calibration channel, in its order.
    virtual juce::StringArray getOutputDeviceNames() = 0;
    // The output device that is open now; "" when none.
    virtual juce::String getOpenOutputDeviceName() = 0;
    // A user's choice; the calibration channel is refused.
    virtual void setOutputDeviceByName (const juce::String& name) = 0;

    // "KELVRA校准通道（48k）→ 当前硬件通道（44.1k）", or "" while there is nothing to show.
    virtual juce::String getOutputFormatText() = 0;
    // The channel's state in words ("" before anything happened).
    virtual juce::String getStatusText() = 0;
    // Why the channel plays nothing now (a failed start, kept while it is retried; a lost or
    // stalled engine being restarted); "" while it runs or has nothing to report.
    virtual juce::String getProblemText() { return {}; }

    // The settings page's line on the capture road: the chain's counters or that there is none,
    // and the output device's xrun count ("未知" without an open device).
    virtual juce::String describeCaptureHealth() = 0;
    // The settings page's "重置音频引擎": rebuilds the channel's device node with its progress
    // dialog; on failure restarts the engine and says why. Returns at once.
    virtual void reinstallChannel() = 0;
    // Stops whatever engine runs and starts the channel's own again, reporting in a box.
    virtual void restartAudioEngine() = 0;

    virtual void log (const juce::String& text) = 0;
};

// What a channel may call back on its view, on the message thread only.
struct ViewChannelHost
{
    std::function<void()> updateOutputFormatLabel;
    std::function<bool()> isShuttingDown;
};

using ViewChannelFactory = std::function<std::unique_ptr<ViewChannel> (DravikAudioProcessor&, ViewChannelHost)>;

// No channel: no engine, no capture, nothing to give back. The output devices are the shell's
// holder's own (none without a holder); the format label stays empty; log lines go to the
// channel log.
class NoChannel : public ViewChannel
{
public:
    explicit NoChannel (platform::ShellServices& shellToUse) : shell (shellToUse) {}
    void start() override {}
    void shutdown() override {}
    juce::StringArray getOutputDeviceNames() override;
    juce::String getOpenOutputDeviceName() override;
    void setOutputDeviceByName (const juce::String& name) override;
    juce::String getOutputFormatText() override { return {}; }
    juce::String getStatusText() override { return {}; }
    juce::String describeCaptureHealth() override;
    void reinstallChannel() override {}
    void restartAudioEngine() override {}
    void log (const juce::String& text) override;

private:
    platform::ShellServices& shell;
};

// Asks a worker thread to stop and waits up to timeoutMs; when it is still running then, logs that
// and keeps waiting, because destroying a running thread object blocks half-destroyed. Returns
// whether it ended within the first wait.
bool stopThreadBeforeDestroying (juce::Thread& thread, int timeoutMs, const std::function<void (const juce::String&)>& log);

// Operations of later parts that the view's controls call.
struct ViewSeams
{
    std::function<void()> openSettingsDialog;
    // Desktop program start-up, in this order: tray icon, autostart on first run, process
    // priority and linked connections (log text or ""), update check in 5 s, tray preset menu.
    std::function<void()> ensureTrayIcon, ensureAutostartOnFirstRun, raiseProcessPriority;
    std::function<juce::String()> ensureLinkedConnections;
    std::function<void()> scheduleUpdateCheck, clearTrayPresetMenu;
    // The channel's problem changed ("" once it runs again): the tray icon's tooltip says it.
    std::function<void (const juce::String&)> showChannelProblem;
    // The view's preset submenu for the tray, installed while the view exists.
    std::function<void (std::function<juce::PopupMenu()>)> installTrayPresetMenu;
};

// What the program gives one view when it creates it. The desktop program's app fills it; the
// plug-in's is empty (no channel, no shell, no operations), so each view of each plug-in instance
// reaches only what its own editor was given.
struct ViewServices
{
    ViewChannelFactory createChannel;               // empty: NoChannel
    std::shared_ptr<platform::ShellServices> shell; // null: no shell, every service its default
    ViewSeams seams;                                // an empty member does nothing

    platform::ShellServices& getShell() const;
    std::unique_ptr<ViewChannel> makeChannel (DravikAudioProcessor&, ViewChannelHost) const;
};

} // namespace dravik::gui
