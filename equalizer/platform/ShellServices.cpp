#include "standalone/StandaloneServices.h"

#include "standalone/ShellHook.h"

#include "presets/AppDataFolders.h"
#include "processor/PluginProcessor.h"

namespace dravik
{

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

juce::StringArray getOutputDeviceNames() { return getOutputDeviceNames (getStandaloneDeviceManager()); }
void setOutputDeviceByName (const juce::String& name) { setOutputDeviceByName (getStandaloneDeviceManager(), name); }
bool getSavedWindowSize (int& width, int& height) { return getSavedWindowSize (getSettings(), width, height); }
void saveWindowSize (int width, int height) { saveWindowSize (getSettings(), width, height); }

void applyMasterVolumeOnBypassSetting()
{
    const auto value = readMasterVolumeOnBypassSetting (getSettings());

    if (auto* hook = getShellHook())
        if (auto* equalizer = dynamic_cast<DravikAudioProcessor*> (hook->getHolderProcessor()))
            equalizer->setMasterVolumeOnBypass (value);
}

void ensureInputNotMuted()
{
    if (auto* hook = getShellHook())
        ensureInputNotMuted (hook->getSettings(), hook->getMuteInputValue());
}

juce::PropertiesFile::Options getSettingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Mornell";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
#if ! JUCE_WINDOWS
    // Off Windows the framework would pick its own per-user place; the program's other files
    // live under the roaming application-data stand-in, so the settings go there too.
    options.folderName = getRoamingApplicationDataFolder().getChildFile ("Mornell").getFullPathName();
#endif
    return options;
}

juce::File getSettingsFile() { return getSettingsFileOptions().getDefaultFile(); }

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
