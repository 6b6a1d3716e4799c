#pragma once

#include "params/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <vector>

namespace dravik::gui
{

// The summed magnitude response of the edited side's ten bands over a logarithmic frequency axis,
// with a grid, one handle per band and badges for the channel mode, the range and FIR. It polls
// the raw parameter values (no listener, so no thread ever calls into it) and designs the curve
// with the processor's own filter-design functions.
class EQCurveDisplay : public juce::Component, public juce::TooltipClient, private juce::Timer
{
public:
    static constexpr int pollIntervalMs = 33;
    static constexpr float plotLeft = 34.0f, plotRight = 8.0f, plotTop = 8.0f, plotBottom = 18.0f;
    static constexpr float minFrequency = 20.0f, maxFrequency = 20000.0f;
    static constexpr float pickRadius = 13.0f;

    EQCurveDisplay (juce::AudioProcessorValueTreeState& state, std::function<double()> sampleRate);
    ~EQCurveDisplay() override;

    std::function<void (int)> onBandSelected;
    std::function<void()> onRangeBadgeClicked, onFirBadgeClicked;
    // What the FIR badge explains (the owner's FIR switch carries the text).
    juce::String firBadgeTooltip;

    // The tooltip where the mouse is: a badge's or a band handle's, else none.
    juce::String getTooltip() override;
    juce::String getTooltipAt (juce::Point<float> position) const;

    void setSelectedBand (int index);
    int getSelectedBand() const noexcept { return selectedBand; }
    int getHoveredBand() const noexcept { return hoveredBand; }
    void setDisplayRange (float db);
    float getDisplayRange() const noexcept { return displayRange; }
    void setFirBadge (bool on);
    bool isFirBadgeOn() const noexcept { return firBadge; }

    // Geometry, in component coordinates.
    float getPlotWidth() const noexcept;
    float getPlotHeight() const noexcept;
    float frequencyToX (float frequency) const noexcept;
    float dbToY (float db) const noexcept;
    juce::Point<float> getHandlePosition (int band) const;
    int findBandAt (juce::Point<float> position) const;

    // Reads the parameters; true when something the curve shows changed.
    bool pollParameters();
    // The 33 ms poll stands still while paused (nobody sees the curve); resumed, it catches up at once.
    void setPolling (bool on);
    bool isPolling() const { return isTimerRunning(); }
    void rebuildCurve();

    const juce::Path& getCurvePath() const noexcept { return curvePath; }
    const std::vector<double>& getResponseDb() const noexcept { return responseDb; }
    int getShownSide() const noexcept { return shownSide; }
    float getOffsetDb() const noexcept { return offsetDb; }
    juce::Rectangle<float> getRangeBadgeArea() const noexcept { return rangeBadgeArea; }
    juce::Rectangle<float> getFirBadgeArea() const noexcept { return firBadgeArea; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    void timerCallback() override;
    double getRate() const;
    params::ChannelMode readMode() const noexcept;

    juce::AudioProcessorValueTreeState* state;
    params::ParameterPointers parameters;
    std::function<double()> sampleRate;
    BandArray bands;
    bool hasPolled = false;
    float offsetDb = 0.0f;
    params::ChannelMode shownMode {};
    int shownSide = 1;
    float displayRange = 24.0f;
    bool firBadge = false;
    juce::Rectangle<float> modeBadgeArea, rangeBadgeArea, firBadgeArea;
    juce::Path curvePath;
    bool curveDirty = true;
    std::vector<double> responseDb;
    int selectedBand = -1;
    int hoveredBand = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EQCurveDisplay)
};

} // namespace dravik::gui
