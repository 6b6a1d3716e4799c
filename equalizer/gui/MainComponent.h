#pragma once

#include "gui/LookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

// The equalizer's main view. So far it shows only the product's title; the controls join it
// as they are built.
class MainComponent : public juce::Component
{
public:
    MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel& lookAndFeelToUse);

    void paint (juce::Graphics&) override;
    void resized() override;

    DravikAudioProcessor& processor; // not owned

private:
    LookAndFeel& lookAndFeel; // the editor's; it outlives this view
    juce::Label title;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace dravik::gui
