/*
 * Connects the shell's member operations to free functions that take a device manager or settings,
 * and builds the settings file's options. Each member asks the virtual accessors again on every
 * call, so nothing here holds a pointer to a holder that may be gone by the next call. A null
 * result is passed on, and the free functions treat it as having no holder.
 */
#include "platform/ShellServices.h"

#include "presets/AppDataFolders.h"
#include "processor/PluginProcessor.h"

namespace dravik
{

namespace platform
{

// The dravik:: prefix is needed in these forwarders: inside the class the bare name finds the
// member first, which hides the free function.
juce::String ShellServices::getOpenDeviceName() { return dravik::getOpenDeviceName (getDeviceManager()); }
int ShellServices::getDeviceXRunCount() { return dravik::getDeviceXRunCount (getDeviceManager()); }
juce::String ShellServices::getSelectedOutputDeviceName() { return dravik::getSelectedOutputDeviceName (getDeviceManager()); }
void ShellServices::closeOutputDevice() { dravik::closeOutputDevice (getDeviceManager()); }
bool ShellServices::setDeviceSampleRate (double rate) { return dravik::setDeviceSampleRate (getDeviceManager(), rate); }
juce::String ShellServices::getLastOutputDevice() { return dravik::getLastOutputDevice (getSettings()); }
void ShellServices::setLastOutputDevice (const juce::String& name) { dravik::setLastOutputDevice (getSettings(), name); }
int ShellServices::readChannelBufferMsSetting() { return dravik::readChannelBufferMsSetting (getSettings()); }
bool ShellServices::readSetChannelAsDefaultSetting() { return dravik::readSetChannelAsDefaultSetting (getSettings()); }
juce::StringArray ShellServices::getOutputDeviceNames() { return dravik::getOutputDeviceNames (getDeviceManager()); }
void ShellServices::setOutputDeviceByName (const juce::String& name) { dravik::setOutputDeviceByName (getDeviceManager(), name); }
bool ShellServices::getSavedWindowSize (int& width, int& height) { return dravik::getSavedWindowSize (getSettings(), width, height); }
void ShellServices::saveWindowSize (int width, int height) { dravik::saveWindowSize (getSettings(), width, height); }

CloseActionChoice ShellServices::getCloseAction() { return dravik::getCloseAction (getSettings()); }
void ShellServices::setCloseAction (int choice) { dravik::setCloseAction (getSettings(), choice); }

void ShellServices::applyMasterVolumeOnBypassSetting()
{
    const auto value = readMasterVolumeOnBypassSetting (getSettings());

    // The cast gives null both without a holder and for a processor of another type, and the
    // setting is then left unapplied.
    if (auto* equalizer = dynamic_cast<DravikAudioProcessor*> (getHolderProcessor()))
        equalizer->setMasterVolumeOnBypass (value);
}

void ShellServices::ensureInputNotMuted() { dravik::ensureInputNotMuted (getSettings(), getMuteInputValue()); }

} // namespace platform

// On Windows folderName stays empty, so the framework names the folder after applicationName.
// Elsewhere it is an absolute path, which replaces the framework's base folder instead of being
// appended to it.
juce::PropertiesFile::Options getSettingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Mornell";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    // Key names are case-sensitive, so "closeAction" and "closeaction" would be two separate
    // entries.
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

// Only works out the path; the file need not exist yet.
juce::File getSettingsFile() { return getSettingsFileOptions().getDefaultFile(); }

} // namespace dravik
