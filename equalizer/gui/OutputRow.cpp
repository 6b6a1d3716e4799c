#include "gui/OutputRow.h"

#include "gui/LookAndFeel.h"
#include "params/Utf8Literal.h"
#include "platform/ChannelViewAdapter.h"
#include "platform/OutputDevices.h"

#include <algorithm>

namespace dravik::gui
{

namespace
{
constexpr int captionWidth = 56;
constexpr int captionGap = 4;
} // namespace

OutputRow::OutputRow (ViewChannel& channelToUse, platform::ShellServices& shellToUse, juce::Colour labelColour)
    : channel (&channelToUse), shell (shellToUse)
{
    setComponentID ("outputRow");
    setInterceptsMouseClicks (false, true);

    outputDeviceLabel.setComponentID ("outputDeviceLabel");
    outputDeviceLabel.setText (utf8 ("输出设备"), juce::dontSendNotification);
    outputDeviceLabel.setFont (juce::Font (11.5f));
    outputDeviceLabel.setJustificationType (juce::Justification::centredRight);
    outputDeviceLabel.setInterceptsMouseClicks (false, false);
    outputDeviceLabel.setColour (juce::Label::textColourId, labelColour.withMultipliedAlpha (0.75f));
    addAndMakeVisible (outputDeviceLabel);

    outputDeviceBox.setComponentID ("outputDeviceBox");
    outputDeviceBox.setTooltip (utf8 ("处理完的声音送到哪张声卡（列表里没有校准通道自己）"));
    outputDeviceBox.onChange = [this] { chooseDevice(); };
    addAndMakeVisible (outputDeviceBox);

    outputFormatLabel.setComponentID ("outputFormatLabel");
    outputFormatLabel.setFont (juce::Font (10.5f));
    outputFormatLabel.setJustificationType (juce::Justification::centredLeft);
    // Takes the mouse, so its tooltip (the whole of a long reason) shows; it has no click action.
    outputFormatLabel.setInterceptsMouseClicks (true, false);
    formatColour = labelColour.withMultipliedAlpha (0.6f);
    outputFormatLabel.setColour (juce::Label::textColourId, formatColour);
    addAndMakeVisible (outputFormatLabel);

    deviceManager = shell.getDeviceManager();
    if (deviceManager != nullptr)
        deviceManager->addChangeListener (this);
}

OutputRow::~OutputRow()
{
    // The holder, and its device manager with it, may already be gone at the program's end.
    if (deviceManager != nullptr && shell.getDeviceManager() == deviceManager)
        deviceManager->removeChangeListener (this);
}

// Devices came or went, or the setup changed: on Windows the framework hears every endpoint
// change and reports it here, so nothing needs to list devices on a timer.
void OutputRow::changeListenerCallback (juce::ChangeBroadcaster*) { refreshDeviceList(); }

int OutputRow::getWidthFor (int available)
{
    const auto caption = std::min (captionWidth, std::max (0, available));
    const auto gap = std::min (captionGap, std::max (0, available - caption));
    const auto remaining = std::max (0, available - caption - gap);
    return caption + gap + std::min (remaining, juce::jlimit (120, 240, remaining - 120));
}

void OutputRow::resized()
{
    auto row = getLocalBounds();
    outputDeviceLabel.setBounds (row.removeFromLeft (captionWidth).reduced (0, 6));
    row.removeFromLeft (captionGap);
    auto deviceColumn = row;
    outputFormatLabel.setBounds (deviceColumn.removeFromBottom (14).reduced (2, 0));
    outputDeviceBox.setBounds (deviceColumn.reduced (0, 4));
}

// The row is shown at the end of the view's construction; until then nothing is asked of the
// channel.
void OutputRow::refreshDeviceList()
{
    if (! isVisible() || channel == nullptr)
        return;

    // A failed attempt to open a device reports a change too: without one in the list or the open
    // device, the box stays as it is and the log keeps its one list of candidates.
    const auto names = channel->getOutputDeviceNames();
    const auto open = channel->getOpenOutputDeviceName();
    if (filled && names == filledNames && open == filledOpenDevice)
        return;

    const bool listChanged = ! filled || names != filledNames;
    filled = true;
    filledNames = names;
    filledOpenDevice = open;

    platform::ComponentChannelView box (outputDeviceBox, outputFormatLabel);
    platform::fillOutputDeviceBox (box, names, open, [this, listChanged] (const juce::String& text)
                                   {
                                       if (listChanged)
                                           channel->log (text);
                                   });
}

void OutputRow::updateFormatLabel()
{
    if (! isVisible() || channel == nullptr)
        return;

    // A failure can be long for the one line: the tooltip carries it whole.
    const auto problem = channel->getProblemText();
    const auto text = problem.isNotEmpty() ? problem : channel->getOutputFormatText();
    outputFormatLabel.setText (text, juce::dontSendNotification);
    outputFormatLabel.setColour (juce::Label::textColourId, problem.isNotEmpty() ? juce::Colour (Palette::warning) : formatColour);
    outputFormatLabel.setTooltip (problem.isNotEmpty() ? problem + utf8 ("\n校准通道现在没有声音；程序会每隔几秒自动重试。") : text);
}

void OutputRow::chooseDevice()
{
    const auto name = outputDeviceBox.getText();

    if (name.isEmpty() || channel == nullptr)
        return;

    channel->setOutputDeviceByName (name);
    shell.setLastOutputDevice (name);

    if (onDeviceChosen)
        onDeviceChosen();
}

} // namespace dravik::gui

