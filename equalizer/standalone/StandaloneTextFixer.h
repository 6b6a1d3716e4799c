#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <span>

namespace dravik::gui
{

// A framework text that the standalone wrapper shows without passing it through its translation
// function, and what to show instead.
struct TextReplacement
{
    juce::String frameworkText;
    juce::String replacement;
};

std::span<const TextReplacement> getTextReplacements();

// Replaces the framework texts in a component and everything below it: button texts and label
// texts that equal a framework text exactly (labels change without notifying their listeners).
void replaceTextsRecursively (juce::Component&);

// Renames those texts in every top-level window four times a second for its first 12 ticks
// (about 3 s), then stops. Its owner deletes it, also before the last tick when the program ends
// early. Message thread.
class StandaloneTextFixer : private juce::Timer
{
public:
    StandaloneTextFixer();
    ~StandaloneTextFixer() override;

    bool isRunning() const noexcept { return isTimerRunning(); }

private:
    static constexpr int intervalMs = 250;
    static constexpr int lastTick = 12;

    void timerCallback() override;

    int tickCount = 0;
};

std::unique_ptr<StandaloneTextFixer> startStandaloneTextFixer();

} // namespace dravik::gui
