#pragma once

// The desktop program's start-up repair of the output device: the calibration channel must never
// be the output, or its audio would loop back into the equalizer.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace dravik
{

// Whether the open device is the calibration channel itself; false when none is open.
bool isCalibrationChannelOpen (juce::AudioDeviceManager& manager);

// The same over the open device's name ("" when none is open).
bool isCalibrationChannelOpen (const juce::String& openDeviceName);

// name when the list holds it exactly (letter case counts), else "".
juce::String findInDeviceList (const juce::StringArray& names, const juce::String& name);

// Start-up: with no device open, or the calibration channel as the output, opens the default
// devices again and, when that is still the channel, another output: the stored last output
// device, then the default playback endpoint (defaultEndpointName), then the first non-virtual
// device, then the first listed one. One channel log line says how the reopening went.
void fixOutputDeviceAtStart (juce::AudioDeviceManager& manager, juce::PropertySet* settings,
                             const std::function<juce::String()>& defaultEndpointName,
                             const std::function<void (const juce::String&)>& logLine);

} // namespace dravik
