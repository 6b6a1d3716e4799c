#pragma once

#include "params/EqTypes.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik::gui
{

// The segmented switch of the channel mode: "L", two rings that overlap while the sides are
// linked, "R". It only reports clicks and shows the state its owner tells it.
class ChannelLinkControl : public juce::Component
{
public:
    class LinkButton : public juce::Button
    {
    public:
        LinkButton();
        ~LinkButton() override;

        void setLinked (bool shouldBeLinked);
        bool isLinked() const noexcept { return linked; }

        void paintButton (juce::Graphics&, bool highlighted, bool down) override;

    private:
        bool linked = true;
    };

    ChannelLinkControl();
    ~ChannelLinkControl() override;

    // Called with ChannelMode::left or ChannelMode::right; only while the sides are not linked.
    std::function<void (params::ChannelMode)> onSideSelected;
    std::function<void()> onLinkClicked;

    void showChannelMode (bool shouldBeLinked, params::ChannelMode mode);
    bool isLinked() const noexcept { return linked; }

    void resized() override;

    juce::TextButton leftButton { "L" };
    juce::TextButton rightButton { "R" };
    LinkButton linkButton;

private:
    bool linked = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelLinkControl)
};

// A round "not allowed" sign (24 x 24) and the cursor made from it, hot spot in its centre.
juce::Image makeNotAllowedImage();
juce::MouseCursor makeNotAllowedCursor();

} // namespace dravik::gui
