#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace dravik
{

// What the processor and the channel code use of the desktop program's shell. The shell is the
// framework's standalone holder; under any other wrapper (the plug-in, the tests) there is none
// and every operation gives its default.

// The holder's audio device manager and settings; null without a holder (or, for the settings,
// a holder that has none).
juce::AudioDeviceManager* getStandaloneDeviceManager();
juce::PropertySet* getSettings();

juce::String getOpenDeviceName();           // "" when no device is open
int getDeviceXRunCount();                   // -1 when no device is open or it cannot count
juce::String getSelectedOutputDeviceName(); // the output named by the current setup
void closeOutputDevice();                   // silent until a setup is applied again
bool setDeviceSampleRate (double rate);     // true when the rate was applied without error

juce::String getLastOutputDevice();
void setLastOutputDevice (const juce::String& name);

// Raw settings values; callers apply their own limits.
int readChannelBufferMsSetting();   // "channelBufferMs", 50 when absent
bool readSetChannelAsDefaultSetting(); // "setChannelAsDefault", on when absent

// The same operations on a given device manager or settings, null meaning "no holder".
juce::String getOpenDeviceName (juce::AudioDeviceManager*);
int getDeviceXRunCount (juce::AudioDeviceManager*);
juce::String getSelectedOutputDeviceName (juce::AudioDeviceManager*);
void closeOutputDevice (juce::AudioDeviceManager*);
bool setDeviceSampleRate (juce::AudioDeviceManager*, double rate);

juce::String getLastOutputDevice (juce::PropertySet*);
void setLastOutputDevice (juce::PropertySet*, const juce::String& name);
int readChannelBufferMsSetting (juce::PropertySet*);
bool readSetChannelAsDefaultSetting (juce::PropertySet*);

} // namespace dravik
