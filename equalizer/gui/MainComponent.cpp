#include "gui/MainComponent.h"

namespace dravik::gui
{

MainComponent::MainComponent (DravikAudioProcessor& processorToUse, LookAndFeel& lookAndFeelToUse)
    : processor (processorToUse), lookAndFeel (lookAndFeelToUse)
{
    setComponentID ("mainComponent");

    title.setText ("Mornell", juce::dontSendNotification);
    title.setFont (juce::Font (22.0f, juce::Font::bold));
    title.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (title);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));
}

void MainComponent::resized()
{
    title.setBounds (getLocalBounds().reduced (16, 12).removeFromTop (32));
}

} // namespace dravik::gui
