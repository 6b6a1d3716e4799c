// The shell's services on a given device manager or settings (null meaning "no holder"): no
// shell hook and no processor, so the channel code's thread tests build them without the
// framework's plug-in modules.
#include "platform/ShellServices.h"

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
constexpr const char* masterVolumeOnBypassKey = "masterVolumeOnBypass";
constexpr const char* windowWidthKey = "windowWidth";
constexpr const char* windowHeightKey = "windowHeight";
constexpr const char* shouldMuteInputKey = "shouldMuteInput";
constexpr const char* calibrationChannelFragment = "KELVRA校准通道"; // UTF-8

bool usableWindowSize (int width, int height) { return width > 399 && height > 299; }

// Equal, or within the smallest normal double, or within one epsilon of the larger magnitude.
bool sameRate (double a, double b)
{
    const auto difference = std::abs (a - b);
    return difference <= std::numeric_limits<double>::min()
        || difference <= std::numeric_limits<double>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace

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

    return -1;
}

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
    if (manager == nullptr || ! (rate > 0.0))
        return false;

    auto setup = manager->getAudioDeviceSetup();

    if (sameRate (setup.sampleRate, rate))
        return false;

    setup.sampleRate = rate;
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
    return settings != nullptr ? settings->getIntValue (channelBufferMsKey, defaultChannelBufferMs) : defaultChannelBufferMs;
}

bool readSetChannelAsDefaultSetting (juce::PropertySet* settings)
{
    return settings == nullptr || settings->getBoolValue (setChannelAsDefaultKey, true);
}

bool isCalibrationChannelName (const juce::String& name)
{
    return name.contains (juce::String (juce::CharPointer_UTF8 (calibrationChannelFragment)));
}

juce::StringArray getOutputDeviceNames (juce::AudioDeviceManager* manager)
{
    juce::StringArray names;

    if (manager != nullptr)
        if (auto* type = manager->getCurrentDeviceTypeObject())
            for (const auto& name : type->getDeviceNames (false))
                if (! isCalibrationChannelName (name))
                    names.add (name);

    return names;
}

void setOutputDeviceByName (juce::AudioDeviceManager* manager, const juce::String& name)
{
    if (manager == nullptr || isCalibrationChannelName (name))
        return;

    auto setup = manager->getAudioDeviceSetup();
    setup.outputDeviceName = name;
    setup.useDefaultOutputChannels = true;
    manager->setAudioDeviceSetup (setup, true);
}

bool getSavedWindowSize (juce::PropertySet* settings, int& width, int& height)
{
    if (settings == nullptr)
        return false;

    const auto w = settings->getIntValue (windowWidthKey, 0);
    const auto h = settings->getIntValue (windowHeightKey, 0);

    if (! usableWindowSize (w, h))
        return false;

    width = w;
    height = h;
    return true;
}

void saveWindowSize (juce::PropertySet* settings, int width, int height)
{
    if (settings != nullptr && usableWindowSize (width, height))
    {
        settings->setValue (windowWidthKey, width);
        settings->setValue (windowHeightKey, height);
    }
}

bool readMasterVolumeOnBypassSetting (juce::PropertySet* settings)
{
    return settings != nullptr && settings->getBoolValue (masterVolumeOnBypassKey, false);
}

void ensureInputNotMuted (juce::PropertySet* settings, juce::Value* muteInput)
{
    // A stored value is the user's choice in the audio settings and stands.
    if (settings != nullptr && muteInput != nullptr && ! settings->containsKey (shouldMuteInputKey))
        *muteInput = false;
}

} // namespace dravik
