#pragma once

#include "gui/BandSection.h"
#include "gui/ChannelLinkControl.h"
#include "gui/LevelMeter.h"
#include "gui/LockButton.h"
#include "gui/LookAndFeel.h"
#include "gui/OutputRow.h"
#include "gui/ParameterBinding.h"
#include "gui/ParameterUndoStore.h"
#include "gui/PresetOperations.h"
#include "gui/PresetRow.h"
#include "gui/ViewChannel.h"
#include "gui/VolumeSection.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

// The equalizer's whole view: the preset row, the level meter, a row of reset, bypass, channel
// link and the volume section, the response curve over the ten band strips; in the desktop
// program also the output row, the padlock and the calibration channel. The view holds what
// spans its sections: channel mode, bypass, undo, the lock and the autosave.
class MainComponent : public juce::Component,
                      private juce::AudioProcessorValueTreeState::Listener
{
public:
    // Options for tests and tools; the product uses the defaults.
    struct Options
    {
        ParameterUndoStore::Clock undoClock;           // empty: the framework's millisecond counter
        juce::File presetsFolder;                      // empty: the user's presets folder
        PresetOperations::Clock autosaveClock;         // empty: the framework's millisecond counter
        PresetPrompts presetPrompts;                   // empty members: the framework's windows
    };

    // The services are what the program gives this view (empty in the plug-in).
    MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse = {});
    MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel* lookAndFeelToUse, ViewServices servicesToUse, Options options);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

    // Behaviour.
    void setChannelMode (int modeIndex);
    void toggleChannelLink();
    void resetAllSettings();   // asks first
    void applyResetAll();      // the confirmed reset
    bool undo();
    void setLocked (bool value);
    bool isLocked() const noexcept { return locked; }
    void setActivePreset (const juce::String& name, bool isUser) { presets.setActivePreset (name, isUser); }
    void scheduleAutosave() { presets.scheduleAutosave(); }
    // The preset operations: loading, autosave, the state file and the dialogs.
    PresetOperations& getPresets() noexcept { return presets; }
    void loadPreset() { presets.loadPreset(); }
    PresetState capturePresetState() const { return presets.capturePresetState(); }
    void applyPresetState (const PresetState& state) { presets.applyPresetState (state); }
    void refreshOutputDeviceList();
    void updateOutputFormatLabel();
    // What the 200 ms undo timer runs: commits the pending changes once they have paused.
    void tickUndo();
    // Message thread: runs what other threads left for it now (tests; the signal does it itself).
    void flushPendingUpdates() { offThreadUpdates.flush(); }
    int getRefreshCount() const noexcept { return refreshCount; }
    bool isAutosaveScheduled() const { return presets.isAutosaveScheduled(); }
    size_t getUndoHistorySize() const { return undoStore.getHistorySize(); }
    bool hasUncommittedChanges() const noexcept { return undoStore.isDirty(); }

    // Hidden or minimised after it had been shown: the view's polls stand still (the response
    // curve's, the parameter followers' shared one, the undo tick, the meter's frames); shown
    // again, they catch up at once. The view watches its window itself; tests call it directly.
    void setPaused (bool paused);
    bool isPaused() const noexcept { return paused; }
    std::function<void (bool paused)> onPausedChanged; // the editor's tooltip window follows it

    bool isStandalone() const noexcept { return standalone; }
    DravikAudioProcessor& getProcessor() noexcept { return processor; }
    ViewChannel* getChannel() noexcept { return channel.get(); }

private:
    class LockOverlay : public juce::Component
    {
    public:
        LockOverlay();
        void paint (juce::Graphics&) override;
        bool keyPressed (const juce::KeyPress&) override { return true; }
    };

    class ShowingWatcher : public juce::ComponentMovementWatcher
    {
    public:
        explicit ShowingWatcher (MainComponent& ownerToUse) : juce::ComponentMovementWatcher (&ownerToUse), owner (ownerToUse) {}
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override { owner.updateShowing(); }
        void componentVisibilityChanged() override { owner.updateShowing(); }
        using juce::ComponentMovementWatcher::componentVisibilityChanged;

    private:
        MainComponent& owner;
    };

    // Minimising reaches no listener on every system: the showing state is also looked at once a
    // second (a display-server round trip on Linux, so not more often).
    class ShowingCheck : public juce::Timer
    {
    public:
        explicit ShowingCheck (MainComponent& ownerToUse) : owner (ownerToUse) {}
        void timerCallback() override { owner.updateShowing(); }

    private:
        MainComponent& owner;
    };

    class UndoTimer : public juce::Timer
    {
    public:
        explicit UndoTimer (MainComponent& ownerToUse) : owner (ownerToUse) {}
        void timerCallback() override { owner.tickUndo(); }

    private:
        MainComponent& owner;
    };

    void updateShowing();
    void parameterChanged (const juce::String& parameterId, float newValue) override;
    void handleOffThreadUpdates();
    void postAutosave();
    void refreshFromParameters();
    void updateBypassButton();
    void registerListeners (bool add);
    void logToChannel (const juce::String& text);
    PresetViewLinks makePresetLinks();
    // The tray's "切换已保存的预设" submenu, installed for the tray while this view exists.
    juce::PopupMenu buildTrayPresetMenu();
    bool readBypass() const;

    ViewServices services; // before the channel, which may use the shell it holds

    std::unique_ptr<ViewChannel> channel; // desktop program only; first, so it is destroyed last
    std::unique_ptr<UndoTimer> undoTimer;
    LockOverlay lockOverlay;
    LockButton lockButton;
    bool locked = false;

    DravikAudioProcessor& processor; // not owned
    juce::AudioProcessorValueTreeState& tree;
    const bool standalone;
    ParameterUndoStore undoStore;
    LookAndFeel* lookAndFeel = nullptr; // the editor's; it outlives this view
    PresetRow presetRow;
    PresetOperations presets; // fills presetRow's box, so it goes before the row
    LevelMeter levelMeter;
    BandSection bandSection;
    VolumeSection volumeSection;
    std::unique_ptr<OutputRow> outputRow; // desktop program only
    juce::Label versionLabel;
    juce::TextButton resetButton, bypassButton;
    ChannelLinkControl channelLinkControl;
    std::unique_ptr<ButtonAttachment> bypassAttachment;

    // Read by listeners on any thread.
    std::atomic<bool> shuttingDown { false };

    // What listeners on other threads leave for the message thread: flags and one signal, so the
    // audio thread neither allocates nor posts.
    std::atomic<bool> pendingModeRefresh { false }, pendingBypass { false }, pendingAutosave { false };
    MessageThreadSignal offThreadUpdates;
    int refreshCount = 0;
    SharedPoll::ViewPresence pollPresence;
    bool hasShown = false, paused = false;
    std::unique_ptr<ShowingWatcher> showingWatcher; // made last, gone first
    std::unique_ptr<ShowingCheck> showingCheck;
    juce::String shownChannelProblem; // what the tray was last told

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace dravik::gui
