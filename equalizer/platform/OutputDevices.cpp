/*
 * Lists, filters and opens output devices through the device manager, and fills the view's box
 * from such a list. The channel's name is kept out twice, when candidates are listed and again
 * when a device is opened by name, so a name from elsewhere cannot select it either.
 */
#include "OutputDevices.h"

#include "ChannelServices.h"

namespace dravik::platform
{

// The literal holds UTF-8 text, which String's plain char constructor does not decode.
juce::String getChannelName() { return juce::String::fromUTF8 ("KELVRA校准通道"); }

bool isChannelName (const juce::String& name) { return name.contains (getChannelName()); }

bool isVirtualDeviceName (const juce::String& name)
{
    static const char* const fragments[] = { "TESK Audio", "WDM2VST", "Langyin", "ToDesk", "VB-Audio", "VoiceMeeter", "Virtual Cable" };
    // A fragment is enough because device names usually wrap the driver's name, as in "CABLE Input
    // (VB-Audio Virtual Cable)".
    for (const auto* fragment : fragments)
        if (name.containsIgnoreCase (fragment))
            return true;
    return isChannelName (name);
}

juce::StringArray getOutputDeviceNames (juce::AudioDeviceManager* manager)
{
    juce::StringArray names;
    if (manager == nullptr)
        return names;
    if (auto* type = manager->getCurrentDeviceTypeObject())
        for (const auto& name : type->getDeviceNames (false))
            if (! isChannelName (name))
                names.add (name);
    return names;
}

juce::String findFallbackOutputDevice (juce::AudioDeviceManager* manager)
{
    for (const auto& name : getOutputDeviceNames (manager))
        if (name.isNotEmpty() && ! isVirtualDeviceName (name))
            return name;
    return {};
}

void setOutputDeviceByName (juce::AudioDeviceManager* manager, const juce::String& name)
{
    if (manager == nullptr || isChannelName (name))
        return;
    // Starting from the current setup keeps its input device, sample rate and buffer size. Default
    // output channels replace a channel mask that belonged to the previous device.
    auto setup = manager->getAudioDeviceSetup();
    setup.outputDeviceName = name;
    setup.useDefaultOutputChannels = true;
    (void) manager->setAudioDeviceSetup (setup, true);
}

void fillOutputDeviceBox (ChannelView& box, const juce::StringArray& names, const juce::String& current,
                          const std::function<void (const juce::String&)>& log)
{
    if (! box.isOutputDeviceBoxVisible())
        return;
    box.clearOutputDeviceBox();
    juce::String listed;
    int selected = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        // Ids start at 1 because 0 means no selection: if the second name is current, selected
        // becomes 2.
        box.addOutputDeviceItem (names[i], i + 1);
        listed << "\n    " << names[i];
        if (names[i] == current)
            selected = i + 1; // a repeated name: the last one wins
    }
    if (log)
        log (juce::String::fromUTF8 ("输出设备候选（") + juce::String (names.size()) + juce::String::fromUTF8 ("）：") + listed);
    if (selected == 0 && box.getNumOutputDeviceItems() > 0)
        selected = 1;
    if (selected != 0)
        box.selectOutputDeviceItem (selected);
}

} // namespace dravik::platform
