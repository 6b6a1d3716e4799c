#pragma once

#include "gui/BandControl.h"
#include "gui/EQCurveDisplay.h"
#include "gui/LookAndFeel.h"
#include "gui/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>

namespace dravik::gui
{

// The response curve over the ten band strips (two columns of five), with the curve's range and
// FIR badges. Selecting a band on the curve highlights its strip; a click on a strip selects its
// band on the curve.
class BandSection : public juce::Component
{
public:
    BandSection (juce::AudioProcessorValueTreeState& tree, std::function<double()> sampleRate, LookAndFeel* lookAndFeelToUse);
    ~BandSection() override;

    void resized() override;

    // The channel whose bands the strips edit: 1 left (and L+R), 2 right.
    void showSide (int side);
    void repaintCurve() { curveDisplay.repaint(); }
    void setCurvePolling (bool on) { curveDisplay.setPolling (on); }

private:
    void onBandSelected (int bandIndex);
    void onRangeBoxChanged();
    void onRangeBadgeClicked();
    void onFirBadgeClicked();
    void onFirModeStateChanged();

    EQCurveDisplay curveDisplay;
    std::array<std::unique_ptr<BandControl>, 10> bandControls;
    juce::ComboBox rangeBox;
    juce::ToggleButton firModeButton;
    std::unique_ptr<ButtonAttachment> firModeAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BandSection)
};

} // namespace dravik::gui
