#pragma once

#include "gui/BandControl.h"
#include "gui/ChannelLinkControl.h"
#include "gui/EQCurveDisplay.h"
#include "gui/KnobSlider.h"
#include "gui/LevelMeter.h"
#include "gui/LockButton.h"
#include "gui/LookAndFeel.h"
#include "gui/ParameterBinding.h"
#include "gui/ParameterUndoStore.h"
#include "gui/ViewChannel.h"
#include "gui/PresetComboBox.h"
#include "presets/PresetLibrary.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <memory>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

// A toggle button bound to a switch parameter; a click writes it as one gesture.
class ButtonAttachment : private juce::Button::Listener
{
public:
    ButtonAttachment (juce::RangedAudioParameter&, juce::Button&);
    ~ButtonAttachment() override;

private:
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
    ParameterFollower follower;
    bool ignoreCallbacks = false;
};

// The equalizer's whole view: preset row, level meter, volume knobs, channel link, bypass, the
// response curve and the ten band strips; in the desktop program also the output device, the
// padlock, the settings button and the calibration channel.
class MainComponent : public juce::Component,
                      private juce::AudioProcessorValueTreeState::Listener,
                      private juce::Timer
{
public:
    // Options for tests and tools; the product uses the defaults.
    struct Options
    {
        ParameterUndoStore::Clock undoClock;           // empty: the framework's millisecond counter
        juce::File presetsFolder;                      // empty: the user's presets folder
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
    void refreshFromParameters();
    void attachRightVolumeKnob (int modeIndex);
    void updateBypassButton();
    void resetAllSettings();   // asks first
    void applyResetAll();      // the confirmed reset
    bool undo();
    void setLocked (bool value);
    bool isLocked() const noexcept { return locked; }
    void scheduleAutosave();
    void refreshOutputDeviceList();
    void updateOutputFormatLabel();
    void onOutputDeviceChosen();
    void onBandSelected (int bandIndex);
    void onRangeBoxChanged();
    void onRangeBadgeClicked();
    void onFirBadgeClicked();
    void onFirModeStateChanged();
    // Message thread: runs what other threads left for it now (tests; the signal does it itself).
    void flushPendingUpdates() { offThreadUpdates.flush(); }
    int getRefreshCount() const noexcept { return refreshCount; }
    bool isAutosaveScheduled() const { return isTimerRunning(); }

    bool isStandalone() const noexcept { return standalone; }
    ViewChannel* getChannel() noexcept { return channel.get(); }

    class LockOverlay : public juce::Component
    {
    public:
        LockOverlay();
        void paint (juce::Graphics&) override;
        bool keyPressed (const juce::KeyPress&) override { return true; }
    };

    class UndoTimer : public juce::Timer
    {
    public:
        explicit UndoTimer (MainComponent& ownerToUse) : owner (ownerToUse) {}
        void timerCallback() override;

    private:
        MainComponent& owner;
    };

private:
    void parameterChanged (const juce::String& parameterId, float newValue) override;
    void timerCallback() override; // the autosave
    void handleOffThreadUpdates();
    void postAutosave();
    void setupKnob (KnobSlider& knob, juce::Label& caption, const char* captionText, const char* tooltip,
                    juce::uint32 colour, const char* componentId);
    void armKnobDefault (KnobSlider& knob, const juce::String& parameterId);
    std::unique_ptr<SliderAttachment> attachSlider (const juce::String& parameterId, juce::Slider& slider);
    std::vector<PresetComboBox::Entry> getPresetEntries() const;
    void registerListeners (bool add);
    void logToChannel (const juce::String& text);
    bool readBypass() const;

    ViewServices services; // before the channel, which may use the shell it holds

public:
    std::unique_ptr<ViewChannel> channel; // desktop program only; first, so it is destroyed last
    std::unique_ptr<UndoTimer> undoTimer;
    LockOverlay lockOverlay;
    LockButton lockButton;

private:
    bool locked = false;

public:
    DravikAudioProcessor& processor; // not owned
    juce::AudioProcessorValueTreeState& tree;
    const bool standalone;
    PresetLibrary presetLibrary;
    ParameterUndoStore undoStore;
    EQCurveDisplay curveDisplay;
    LevelMeter levelMeter;
    std::array<std::unique_ptr<BandControl>, 10> bandControls;
    PresetComboBox presetBox;
    juce::String activePresetName;
    bool activePresetIsUser = false;
    bool suppressAutosave = false;
    bool autosaveFailureShown = false;
    juce::Label versionLabel;
    juce::TextButton saveAsButton, newPresetButton, resetButton, settingsButton;
    juce::Label outputDeviceLabel;
    juce::ComboBox outputDeviceBox;
    juce::Label outputFormatLabel;
    juce::TextButton importButton, exportButton, bypassButton;
    juce::ComboBox rangeBox;
    juce::ToggleButton firModeButton;
    std::unique_ptr<ButtonAttachment> firModeAttachment;
    ChannelLinkControl channelLinkControl;
    KnobSlider leftVolumeKnob, rightVolumeKnob;
    juce::Label masterVolumeCaption, leftVolumeCaption, rightVolumeCaption;
    KnobSlider masterVolumeKnob;
    std::unique_ptr<SliderAttachment> masterVolumeAttachment, leftVolumeAttachment, rightVolumeAttachment;
    bool rightKnobFollowsLeft = false;
    std::unique_ptr<ButtonAttachment> bypassAttachment;
    bool presetBoxUpdating = false;

private:
    LookAndFeel* lookAndFeel = nullptr; // the editor's; it outlives this view
    // Read by listeners on any thread.
    std::atomic<bool> shuttingDown { false };

    // What listeners on other threads leave for the message thread: flags and one signal, so the
    // audio thread neither allocates nor posts.
    std::atomic<bool> pendingModeRefresh { false }, pendingBypass { false }, pendingAutosave { false };
    MessageThreadSignal offThreadUpdates;
    int refreshCount = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MainComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace dravik::gui
