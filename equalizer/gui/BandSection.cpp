/*
 * Lays out the response curve above ten band strips and keeps the two in step. The curve holds the
 * selection: a click on a strip is passed to the curve, and strips are highlighted when the curve
 * reports a selected band. Range and FIR mode each have a hidden control that holds the state,
 * while a badge on the curve takes the clicks and passes them to that control.
 */
#include "gui/BandSection.h"

#include "params/Parameters.h"
#include "params/Utf8Literal.h"

#include <algorithm>

namespace dravik::gui
{

namespace
{
// The two tables run in parallel, and onRangeBoxChanged() turns an id into a table position by
// subtracting one: id 2 gives 12 dB.
constexpr int rangeIds[] = { 1, 2, 3 };
constexpr float rangeDb[] = { 6.0f, 12.0f, 24.0f };
} // namespace

BandSection::BandSection (juce::AudioProcessorValueTreeState& tree, std::function<double()> sampleRate, LookAndFeel* lookAndFeelToUse)
    : curveDisplay (tree, std::move (sampleRate)), firModeButton ("FIR")
{
    setComponentID ("bandSection");
    // Clicks on the gaps between children pass through to whatever lies behind, while the children
    // still get theirs.
    setInterceptsMouseClicks (false, true);

    curveDisplay.setComponentID ("curveDisplay");
    // Must match the id selected in rangeBox below, which is set without a notification and so
    // does not reach the curve.
    curveDisplay.setDisplayRange (24.0f);
    curveDisplay.onBandSelected = [this] (int index) { onBandSelected (index); };
    addAndMakeVisible (curveDisplay);

    for (int i = 0; i < (int) bandControls.size(); ++i)
    {
        auto strip = std::make_unique<BandControl> (tree, i, lookAndFeelToUse);
        // Highlights nothing by itself; that is left to onBandSelected(), so strips and curve
        // cannot disagree about the selection.
        strip->onClicked = [this] (int index) { curveDisplay.setSelectedBand (index); };
        addAndMakeVisible (*strip);
        bandControls[(size_t) i] = std::move (strip);
    }

    rangeBox.setComponentID ("rangeBox");
    for (int i = 0; i < 3; ++i)
        rangeBox.addItem (juce::String::fromUTF8 (i == 0 ? "±6 dB" : i == 1 ? "±12 dB" : "±24 dB"), rangeIds[i]);
    rangeBox.setSelectedId (3, juce::dontSendNotification);
    rangeBox.onChange = [this] { onRangeBoxChanged(); };
    addChildComponent (rangeBox);
    curveDisplay.onRangeBadgeClicked = [this] { onRangeBadgeClicked(); };

    firModeButton.setComponentID ("firModeButton");
    firModeButton.setTooltip (utf8 ("FIR 模式：同样的频响，改用最小相位 FIR 卷积实现。相位不同、CPU 更高，并会引入一点延迟（宿主会自动补偿）。"));
    if (auto* fir = tree.getParameter (params::ids::firMode))
        firModeAttachment = std::make_unique<ButtonAttachment> (*fir, firModeButton);
    addChildComponent (firModeButton);
    // The switch is hidden: its explanation shows on the badge the user sees.
    curveDisplay.firBadgeTooltip = firModeButton.getTooltip();
    // The state handler is not installed yet, so the badge gets its first state by hand.
    curveDisplay.setFirBadge (firModeButton.getToggleState());
    curveDisplay.onFirBadgeClicked = [this] { onFirBadgeClicked(); };
    firModeButton.onStateChange = [this] { onFirModeStateChanged(); };
}

BandSection::~BandSection()
{
    // Members die in reverse order of declaration, so the curve outlives the strips; a selection
    // reported that late would reach strips that are gone.
    curveDisplay.onBandSelected = nullptr;

    for (auto& strip : bandControls)
        strip->onClicked = nullptr;

    firModeAttachment.reset();
}

void BandSection::resized()
{
    auto content = getLocalBounds();
    // Five rows of 61 and four gaps of 3 make 317. The curve takes what is left above a gap of 6.
    auto bandArea = content.removeFromBottom (317);
    content.removeFromBottom (6);
    curveDisplay.setBounds (content);

    // When the width does not divide evenly, the right column gets the extra pixel: 804 gives 400
    // and 401.
    auto left = bandArea.removeFromLeft ((bandArea.getWidth() - 3) / 2);
    bandArea.removeFromLeft (3);
    auto right = bandArea;

    for (int c = 0; c < 2; ++c)
    {
        auto col = c == 0 ? left : right;

        for (int r = 0; r < 5; ++r)
        {
            auto cell = r < 4 ? col.removeFromTop (61) : col;
            if (r < 4)
                col.removeFromTop (3);

            // Strips fill the left column first: c = 1, r = 2 is band index 7.
            if (auto& strip = bandControls[(size_t) (c * 5 + r)])
                strip->setBounds (cell.getX() + 2, cell.getY(), std::max (0, cell.getWidth() - 4), cell.getHeight());
        }
    }
}

void BandSection::showSide (int side)
{
    for (auto& strip : bandControls)
        if (strip != nullptr && strip->getSide() != side)
            strip->setSide (side);
}

void BandSection::onBandSelected (int bandIndex)
{
    for (int i = 0; i < (int) bandControls.size(); ++i)
        if (bandControls[(size_t) i] != nullptr)
            bandControls[(size_t) i]->setSelected (i == bandIndex);
}

void BandSection::onRangeBoxChanged()
{
    // With nothing selected the id is 0, and the limit turns position -1 into 0, the 6 dB range.
    curveDisplay.setDisplayRange (rangeDb[juce::jlimit (0, 2, rangeBox.getSelectedId() - 1)]);
}

void BandSection::onRangeBadgeClicked()
{
    // Steps 1, 2, 3 and back to 1, since 3 % 3 + 1 = 1. The notification is needed: it runs
    // onRangeBoxChanged(), which sets the range of the curve.
    rangeBox.setSelectedId ((rangeBox.getSelectedId() % 3) + 1, juce::sendNotificationSync);
}

void BandSection::onFirBadgeClicked()
{
    // Goes through the hidden button rather than setting the badge, so that whatever is bound to
    // the button hears of the change.
    firModeButton.setToggleState (! firModeButton.getToggleState(), juce::sendNotificationSync);
}

void BandSection::onFirModeStateChanged()
{
    if (curveDisplay.isFirBadgeOn() != firModeButton.getToggleState())
        // The switch is hidden: its explanation shows on the badge the user sees.
    curveDisplay.firBadgeTooltip = firModeButton.getTooltip();
    curveDisplay.setFirBadge (firModeButton.getToggleState());
}

} // namespace dravik::gui
