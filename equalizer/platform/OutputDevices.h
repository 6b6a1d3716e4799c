#pragma once

// The output device the equalized audio plays to: the candidates (every output device of the
// current device type except the calibration channel), the test that tells other virtual devices
// apart, and opening a device by name as the user's chosen one. The channel itself must never be
// the output, or its audio would loop back into the equalizer.

#include <juce_audio_devices/juce_audio_devices.h>

namespace dravik::platform
{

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

} // namespace dravik::platform
