/*
 * Passes the controller's view calls on to a combo box and a label, and supplies the poster that
 * brings work to the message thread. Changes are made without notifications, so filling the list
 * or selecting an entry by code does not reach the box's listeners as a user's choice.
 */
#pragma once

// The channel's two widgets in the main view, and the message thread, for the desktop program.

#include "ChannelServices.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::platform
{

class ComponentChannelView : public ChannelView
{
public:
    // Both widgets are borrowed and must outlive this adapter.
    ComponentChannelView (juce::ComboBox& box, juce::Label& label) : outputDeviceBox (box), outputFormatLabel (label) {}

    bool isOutputDeviceBoxVisible() override { return outputDeviceBox.isVisible(); }
    void clearOutputDeviceBox() override { outputDeviceBox.clear (juce::dontSendNotification); }
    void addOutputDeviceItem (const juce::String& name, int id) override { outputDeviceBox.addItem (name, id); }
    int getNumOutputDeviceItems() override { return outputDeviceBox.getNumItems(); }
    void selectOutputDeviceItem (int id) override { outputDeviceBox.setSelectedId (id, juce::dontSendNotification); }
    bool isOutputFormatLabelVisible() override { return outputFormatLabel.isVisible(); }
    void setOutputFormatLabelText (const juce::String& text) override { outputFormatLabel.setText (text, juce::dontSendNotification); }

private:
    juce::ComboBox& outputDeviceBox;
    juce::Label& outputFormatLabel;
};

// Posts onto the framework's message thread.
inline MessagePoster messageThreadPoster()
{
    // The call returns before f runs, even from the message thread itself, so whatever f captures
    // must still be alive later.
    return [] (std::function<void()> f) { juce::MessageManager::callAsync (std::move (f)); };
}

} // namespace dravik::platform
