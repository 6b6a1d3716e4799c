#pragma once

// The output device the equalized audio plays to: the candidates (every output device of the
// current device type except the calibration channel), the test that tells other virtual devices
// apart, and opening a device by name as the user's chosen one. The channel itself must never be
// the output, or its audio would loop back into the equalizer.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace dravik::platform
{

class ChannelView;

// "KELVRA校准通道", matched case-sensitively.
juce::String getChannelName();
bool isChannelName (const juce::String& name);

// Contains one of the virtual-device fragments (any letter case) or the channel's name.
bool isVirtualDeviceName (const juce::String& name);

// Over a given device manager, null meaning "no standalone holder".
juce::StringArray getOutputDeviceNames (juce::AudioDeviceManager* manager);
juce::String findFallbackOutputDevice (juce::AudioDeviceManager* manager);
// The device manager's error text is dropped: callers read the selected name afterwards.
void setOutputDeviceByName (juce::AudioDeviceManager* manager, const juce::String& name);

// Refills a visible device box with `names` (ids 1, 2, 3 ...), logs the candidates one indented
// name per line and selects `current`, else the first item, without notifying the box's
// listeners, so a refill never switches the device. A hidden box is left alone.
void fillOutputDeviceBox (ChannelView& box, const juce::StringArray& names, const juce::String& current,
                          const std::function<void (const juce::String&)>& log);

} // namespace dravik::platform
