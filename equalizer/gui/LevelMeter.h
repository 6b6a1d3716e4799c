#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik::gui
{

// The horizontal output meter: a caption, a bar coloured by absolute level (-60..+6 dB), a
// peak-hold tick and an overload dot, with peak-meter ballistics run once per vertical blank.
class LevelMeter : public juce::Component, public juce::SettableTooltipClient
{
public:
    using LevelSource = std::function<float()>;
    using Clock = std::function<double()>; // milliseconds

    // An empty source reads as -60 dB; an empty clock is the framework's high-resolution counter.
    explicit LevelMeter (LevelSource source, Clock clock = {});
    ~LevelMeter() override;

    void paint (juce::Graphics&) override;

    // One step of the ballistics, repainting only what it changed, and nothing while the meter is
    // not showing; the vertical-blank attachment calls it (tests call it with an injected clock).
    void onVBlank();

    // Paused (its window hidden or minimised): no vertical-blank ticks at all; resumed, it ticks
    // again from where it stood.
    void setPaused (bool paused);
    bool isPaused() const noexcept { return vblank == nullptr; }

    float getDisplayedLevelDb() const noexcept { return displayedLevelDb; }
    float getPeakHoldDb() const noexcept { return peakHoldDb; }
    bool isOverloadLit() const noexcept { return clipUntilMs > 0.0 && now() < clipUntilMs; }

    static float levelToProportion (float db) noexcept;

private:
    struct Shown
    {
        float levelDb, holdDb;
        bool overload;
    };

    struct BarGeometry
    {
        float captionWidth, x, width, height;
    };

    double now() const;
    BarGeometry getBarGeometry() const noexcept;
    static juce::Rectangle<float> getOverloadDotArea (const BarGeometry& bar) noexcept;
    void repaintChanges (const Shown& before, const Shown& after);

    LevelSource levelSource;
    Clock clock;
    float displayedLevelDb = -60.0f;
    float peakHoldDb = -60.0f;
    double lastTickMs = 0.0;
    double peakHoldUntilMs = 0.0;
    double clipUntilMs = 0.0;
    static constexpr int framesPerShowingCheck = 15;
    int framesUntilShowingCheck = 0;
    bool showing = true; // as far as the last check or paint knows
    // Last, so it is removed first: no tick can reach a half-destroyed meter.
    std::unique_ptr<juce::VBlankAttachment> vblank;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter)
};

} // namespace dravik::gui
