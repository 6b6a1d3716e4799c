#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>

namespace juce
{
class AudioProcessor;
}

namespace dravik
{

// The remembered answer to the close question ("closeAction"): chosen when one is stored, toTray
// when it is exactly "tray" (anything else quits).
struct CloseActionChoice
{
    bool toTray = false;
    bool chosen = false;
};

namespace platform
{

// What the view and the channel use of the desktop program's shell, the framework's standalone
// holder, which exists only while the program's main window does. As it stands this class is no
// shell (the plug-in, tests): no holder, and every operation gives its default. The desktop
// program's app derives its own over the holder and hands it to the view.
class ShellServices
{
public:
    virtual ~ShellServices() = default;

    // The holder's audio device manager, settings, input-mute value and processor; null without a
    // holder (or, for the settings, a holder that has none).
    virtual juce::AudioDeviceManager* getDeviceManager() { return nullptr; }
    virtual juce::PropertySet* getSettings() { return nullptr; }
    virtual juce::Value* getMuteInputValue() { return nullptr; }
    virtual juce::AudioProcessor* getHolderProcessor() { return nullptr; }

    juce::String getOpenDeviceName();           // "" when no device is open
    int getDeviceXRunCount();                   // -1 when no device is open or it cannot count
    juce::String getSelectedOutputDeviceName(); // the output named by the current setup
    void closeOutputDevice();                   // silent until a setup is applied again
    bool setDeviceSampleRate (double rate);     // true when the rate was applied without error

    juce::String getLastOutputDevice();
    void setLastOutputDevice (const juce::String& name);

    // Raw settings values; callers apply their own limits.
    int readChannelBufferMsSetting();      // "channelBufferMs", 50 when absent
    bool readSetChannelAsDefaultSetting(); // "setChannelAsDefault", on when absent

    // Output devices of the current device type, without the calibration channel; "" / nothing
    // without a holder. Choosing the calibration channel is refused.
    juce::StringArray getOutputDeviceNames();
    void setOutputDeviceByName (const juce::String& name);

    // The main window's saved size: used only when it is at least 400 x 300.
    bool getSavedWindowSize (int& width, int& height);
    void saveWindowSize (int width, int height);

    CloseActionChoice getCloseAction();
    void setCloseAction (int choice); // 1: "tray", anything else "quit"

    // The holder's processor state ("filterState", with the active preset's name) into the
    // settings, and the settings file written now rather than after its save delay, so a run that
    // is killed leaves them for the next start. Nothing without a holder.
    virtual void storeProcessorState() {}

    // "masterVolumeOnBypass" (off when absent) into the holder's processor.
    void applyMasterVolumeOnBypassSetting();
    // First run: turn the holder's input muting off unless the user's choice is stored already.
    void ensureInputNotMuted();
};

} // namespace platform

// Whether an output device is the calibration channel, which the device lists leave out.
bool isCalibrationChannelName (const juce::String& name);

// The settings file: "Mornell.settings" in "Mornell" in the roaming application data (on Linux the
// same stand-in folder every other file of the program uses), XML, saved 3 s after a change.
juce::PropertiesFile::Options getSettingsFileOptions();
juce::File getSettingsFile();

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
juce::StringArray getOutputDeviceNames (juce::AudioDeviceManager*);
void setOutputDeviceByName (juce::AudioDeviceManager*, const juce::String& name);
bool getSavedWindowSize (juce::PropertySet*, int& width, int& height);
void saveWindowSize (juce::PropertySet*, int width, int height);
CloseActionChoice getCloseAction (juce::PropertySet*);
void setCloseAction (juce::PropertySet*, int choice);
bool readMasterVolumeOnBypassSetting (juce::PropertySet*);
void ensureInputNotMuted (juce::PropertySet*, juce::Value* muteInput);

} // namespace dravik
