/*
 * Decides at start-up whether the open output can stay, and otherwise reopens the defaults and, if
 * needed, works down a list of candidates until one yields a name. The device manager is changed
 * in place, and the name checks decide each step.
 */
#include "standalone/StartupOutput.h"

#include "platform/ShellServices.h"

#include "platform/OutputDevices.h"

namespace dravik
{

bool isCalibrationChannelOpen (const juce::String& openDeviceName)
{
    return openDeviceName.isNotEmpty() && platform::isChannelName (openDeviceName);
}

bool isCalibrationChannelOpen (juce::AudioDeviceManager& manager)
{
    auto* device = manager.getCurrentAudioDevice();
    return isCalibrationChannelOpen (device != nullptr ? device->getName() : juce::String());
}

juce::String findInDeviceList (const juce::StringArray& names, const juce::String& name)
{
    return names.contains (name, false) ? name : juce::String();
}

void fixOutputDeviceAtStart (juce::AudioDeviceManager& manager, juce::PropertySet* settings,
                             const std::function<juce::String()>& defaultEndpointName,
                             const std::function<void (const juce::String&)>& logLine)
{
    // A working output other than the channel is kept untouched, and nothing is logged.
    if (manager.getCurrentAudioDevice() != nullptr && ! isCalibrationChannelOpen (manager))
        return;

    const auto error = manager.initialiseWithDefaultDevices (0, 2);
    logLine (error.isEmpty() ? juce::String::fromUTF8 ("音频设备原本没打开（或选成了校准通道），已按默认输出重新打开")
                             : juce::String::fromUTF8 ("音频设备重新打开失败：") + error);

    // This test is also false when no device is open, so a failed reopening ends here after its
    // log line.
    if (! isCalibrationChannelOpen (manager))
        return;

    const auto names = platform::getOutputDeviceNames (&manager);
    // Turns a candidate into an empty string when it is the channel or is no longer listed, for
    // example an unplugged device, so that the next source gets its turn.
    const auto usable = [&names] (const juce::String& name)
    { return name.isNotEmpty() && ! platform::isChannelName (name) ? findInDeviceList (names, name) : juce::String(); };

    auto choice = usable (getLastOutputDevice (settings));

    if (choice.isEmpty() && defaultEndpointName)
        choice = usable (defaultEndpointName());

    if (choice.isEmpty())
        choice = platform::findFallbackOutputDevice (&manager);

    if (choice.isEmpty() && ! names.isEmpty())
        choice = names[0];

    if (choice.isNotEmpty())
        platform::setOutputDeviceByName (&manager, choice);
}

} // namespace dravik
