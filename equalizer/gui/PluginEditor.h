#pragma once

#include "gui/LookAndFeel.h"
#include "gui/MainComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace dravik
{

class DravikAudioProcessor;

// Size rules of the editor window for a given main-display user area (none when the framework
// knows no display, as in a process without a screen).
struct EditorSizeRules
{
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    int maxWidth = 0, maxHeight = 0;
};

EditorSizeRules computeEditorSizeRules (std::optional<juce::Rectangle<int>> userArea);

// Repaints reach a window on Windows only at the display's vertical blank: the framework hands
// them to the system there. Where no blank ever comes (Wine, a session without a display output the
// system can wait on), nothing that changed after a window's first paint would ever show: a
// failure text, a dialog's controls. While the watched component shows and no blank has come for a
// second, this hands the pending repaints of every window over itself, 25 times a second, until
// blanks come. Where they come it only looks once a second.
class RepaintFallback : private juce::Timer
{
public:
    static constexpr int checkIntervalMs = 1000, fallbackIntervalMs = 40;

    explicit RepaintFallback (juce::Component& watchedComponent);
    ~RepaintFallback() override;

    // Off: no blank is watched and nothing is checked (the window is hidden or minimised).
    void setActive (bool active);
    bool isHandingOverRepaints() const noexcept { return fallback; }

    // One check (the timer's); tests call it with their own clock reading.
    void check (juce::uint32 nowMs);

private:
    void timerCallback() override { check (juce::Time::getMillisecondCounter()); }

    juce::Component& watched;
    std::unique_ptr<juce::VBlankAttachment> vblank;
    juce::uint32 lastBlankMs = 0;
    bool fallback = false;
};

// The editor window: one main view under the equalizer's own look and feel, resizable from a
// corner.
class DravikAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    // The services are what the program gives its view: the desktop program's, or none (plug-in).
    explicit DravikAudioProcessorEditor (DravikAudioProcessor&, gui::ViewServices services = {});
    ~DravikAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    gui::MainComponent& getMainComponent() noexcept { return *mainComponent; }

private:
    // Declared first so it outlives the view that draws with it.
    gui::LookAndFeel lookAndFeel;
    std::unique_ptr<gui::MainComponent> mainComponent;
    // The framework shows no control's tooltip unless a tooltip window exists. One inside the
    // editor works the same in the desktop program and in a host's window; it is there while the
    // view shows.
    void showTooltips (bool on);
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    RepaintFallback repaintFallback { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DravikAudioProcessorEditor)
};

} // namespace dravik
