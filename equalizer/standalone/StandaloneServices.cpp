/*
 * Reads and changes the desktop program's output device and a few stored settings. Each operation
 * has a form that takes the device manager or settings explicitly, and a short form that fetches
 * them through the shell hook and forwards. Null is accepted throughout: reads then give a
 * fallback and writes do nothing.
 */
#include "standalone/StandaloneServices.h"

#include "standalone/ShellHook.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik
{

namespace
{
constexpr const char* lastOutputDeviceKey = "lastOutputDevice";
constexpr const char* channelBufferMsKey = "channelBufferMs";
constexpr const char* setChannelAsDefaultKey = "setChannelAsDefault";
constexpr int defaultChannelBufferMs = 50;

// Equal, or within the smallest normal double, or within one epsilon of the larger magnitude.
bool sameRate (double a, double b)
{
    // At 48000 Hz the relative tolerance is about 1e-11 Hz, so only rounding noise counts as
    // equal; 44100 against 48000 differs by 3900 and is a change. The absolute bound covers values
    // at or near zero.
    const auto difference = std::abs (a - b);
    return difference <= std::numeric_limits<double>::min()
        || difference <= std::numeric_limits<double>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace

// Through the shell hook: only the standalone program has one, and it reaches the holder only
// while the holder's main window exists.
juce::AudioDeviceManager* getStandaloneDeviceManager()
{
    if (auto* hook = getShellHook())
        return hook->getDeviceManager();

    return nullptr;
}

juce::PropertySet* getSettings()
{
    if (auto* hook = getShellHook())
        return hook->getSettings();

    return nullptr;
}

juce::String getOpenDeviceName (juce::AudioDeviceManager* manager)
{
    if (manager != nullptr)
        if (auto* device = manager->getCurrentAudioDevice())
            return device->getName();

    return {};
}

int getDeviceXRunCount (juce::AudioDeviceManager* manager)
{
    if (manager != nullptr)
        if (auto* device = manager->getCurrentAudioDevice())
            return device->getXRunCount();

    // Minus one keeps "no open device" apart from a real count of zero.
    return -1;
}

// Reads the name from the setup, not from the open device, so it can name a device that is
// currently closed.
juce::String getSelectedOutputDeviceName (juce::AudioDeviceManager* manager)
{
    return manager != nullptr ? manager->getAudioDeviceSetup().outputDeviceName : juce::String();
}

void closeOutputDevice (juce::AudioDeviceManager* manager)
{
    // Closing keeps the current setup, so the device stays the chosen one and comes back with the
    // next applied setup.
    if (manager != nullptr)
        manager->closeAudioDevice();
}

bool setDeviceSampleRate (juce::AudioDeviceManager* manager, double rate)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (manager == nullptr || ! (rate > 0.0))
        return false;

    auto setup = manager->getAudioDeviceSetup();

    // False also means the rate was already set, so callers can't read it as a failure; true means
    // a new rate was applied.
    if (sameRate (setup.sampleRate, rate))
        return false;

    // Only the rate changes in the copied setup; the device names, buffer size and channels go
    // back as they were.
    setup.sampleRate = rate;
    // The framework returns an error text, empty on success. The true argument marks the setup as
    // the user's chosen one.
    return manager->setAudioDeviceSetup (setup, true).isEmpty();
}

juce::String getLastOutputDevice (juce::PropertySet* settings)
{
    return settings != nullptr ? settings->getValue (lastOutputDeviceKey) : juce::String();
}

void setLastOutputDevice (juce::PropertySet* settings, const juce::String& name)
{
    if (settings != nullptr)
        settings->setValue (lastOutputDeviceKey, name);
}

int readChannelBufferMsSetting (juce::PropertySet* settings)
{
    // The default covers a missing key as well as missing settings. A stored number is returned as
    // it is, with no range check here.
    return settings != nullptr ? settings->getIntValue (channelBufferMsKey, defaultChannelBufferMs) : defaultChannelBufferMs;
}

bool readSetChannelAsDefaultSetting (juce::PropertySet* settings)
{
    // Without settings the answer is true, the same as for a key that was never stored.
    return settings == nullptr || settings->getBoolValue (setChannelAsDefaultKey, true);
}

// The short forms look the manager or settings up on every call and keep no pointer, so they
// follow the hook as it comes and goes.
juce::String getOpenDeviceName() { return getOpenDeviceName (getStandaloneDeviceManager()); }
int getDeviceXRunCount() { return getDeviceXRunCount (getStandaloneDeviceManager()); }
juce::String getSelectedOutputDeviceName() { return getSelectedOutputDeviceName (getStandaloneDeviceManager()); }
void closeOutputDevice() { closeOutputDevice (getStandaloneDeviceManager()); }
bool setDeviceSampleRate (double rate) { return setDeviceSampleRate (getStandaloneDeviceManager(), rate); }
juce::String getLastOutputDevice() { return getLastOutputDevice (getSettings()); }
void setLastOutputDevice (const juce::String& name) { setLastOutputDevice (getSettings(), name); }
int readChannelBufferMsSetting() { return readChannelBufferMsSetting (getSettings()); }
bool readSetChannelAsDefaultSetting() { return readSetChannelAsDefaultSetting (getSettings()); }

} // namespace dravik
