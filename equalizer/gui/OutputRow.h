#pragma once

#include "gui/ViewChannel.h"
#include "platform/ShellServices.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik::gui
{

// The desktop program's output device: a caption, the device box and, under it, the format line
// of the calibration channel and the open device (or, while the channel cannot run, why). Lists
// and opens devices through the view's channel; the list is refilled whenever the shell's device
// manager reports a change, so a device plugged in after the start appears.
class OutputRow : public juce::Component, private juce::ChangeListener
{
public:
    // The channel and the shell must outlive the row.
    OutputRow (ViewChannel& channel, platform::ShellServices& shell, juce::Colour labelColour);
    ~OutputRow() override;

    // The row's width in `available` pixels: the caption, and a device column of 120 to 240 px
    // that leaves 120 px to the controls after it where it can.
    static int getWidthFor (int available);

    void resized() override;

    // Fills the box with the channel's devices and selects the open one; never switches. Logs the
    // candidates when they differ from the last ones; with nothing changed it does nothing.
    void refreshDeviceList();
    // The channel's and the device's rates, or, while the channel cannot run, why (in the warning
    // colour; the label's tooltip carries the whole text).
    void updateFormatLabel();

    std::function<void()> onDeviceChosen; // after the channel opened a user's choice

private:
    void chooseDevice();
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    ViewChannel* channel = nullptr;
    platform::ShellServices& shell;
    juce::Label outputDeviceLabel;
    juce::ComboBox outputDeviceBox;
    juce::Label outputFormatLabel;
    juce::Colour formatColour; // the format line's colour while nothing is wrong
    // What the box was last filled with; the candidates are logged when they change.
    bool filled = false;
    juce::StringArray filledNames;
    juce::String filledOpenDevice;
    juce::AudioDeviceManager* deviceManager = nullptr; // listened to; null without a holder

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputRow)
};

} // namespace dravik::gui
