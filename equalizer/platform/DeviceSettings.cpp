// The shell's services on a given device manager or settings (null meaning "no holder"): no
// shell hook and no processor, so the channel code's thread tests build them without the
// framework's plug-in modules.
#include "platform/ShellServices.h"

#include "dsp/ApproximatelyEqual.h"
#include "platform/OutputDevices.h"

#include <cmath>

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
constexpr const char* closeActionKey = "closeAction";

bool usableWindowSize (int width, int height) { return width > 399 && height > 299; }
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
    // An infinite rate is no rate: it is refused before the device is touched.
    if (manager == nullptr || ! (rate > 0.0) || ! std::isfinite (rate))
        return false;

    auto setup = manager->getAudioDeviceSetup();

    if (approximatelyEqual (setup.sampleRate, rate))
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

// The output devices are the channel code's (platform), which the shell's services hand on.
bool isCalibrationChannelName (const juce::String& name) { return platform::isChannelName (name); }

juce::StringArray getOutputDeviceNames (juce::AudioDeviceManager* manager) { return platform::getOutputDeviceNames (manager); }

void setOutputDeviceByName (juce::AudioDeviceManager* manager, const juce::String& name)
{
    platform::setOutputDeviceByName (manager, name);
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

CloseActionChoice getCloseAction (juce::PropertySet* settings)
{
    if (settings == nullptr)
        return {};

    const juce::ScopedLock lock (settings->getLock());

    if (! settings->containsKey (closeActionKey))
        return {};

    return { settings->getValue (closeActionKey) == "tray", true };
}

void setCloseAction (juce::PropertySet* settings, int choice)
{
    if (settings != nullptr)
        settings->setValue (closeActionKey, choice == 1 ? "tray" : "quit");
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
