#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace dravik
{

// Something the desktop program's shell adds to a processor; the processor owns it and deletes it
// before itself.
struct ProcessorAddOn
{
    virtual ~ProcessorAddOn() = default;
};

// The one way from the shared code (processor, editor, channel code) into the desktop program's
// shell. Only the standalone program installs one, at start-up, before the framework creates its
// processor; the plug-in never does, so it carries no shell code, and there every service that
// goes through here gives its default.
class ShellHook
{
public:
    virtual ~ShellHook() = default;

    // For a processor that the standalone wrapper creates: the program's texts in Chinese.
    virtual std::unique_ptr<ProcessorAddOn> createProcessorAddOn() = 0;

    // The framework's standalone holder's device manager and settings; null while there is no
    // holder (before the main window exists and after it is gone).
    virtual juce::AudioDeviceManager* getDeviceManager() = 0;
    virtual juce::PropertySet* getSettings() = 0;

    // The holder's input-mute value and its processor; null without a holder.
    virtual juce::Value* getMuteInputValue() { return nullptr; }
    virtual juce::AudioProcessor* getHolderProcessor() { return nullptr; }
};

// The hook is not owned: it lives until the program ends. Null removes it (tests).
void setShellHook (ShellHook* hook) noexcept;
ShellHook* getShellHook() noexcept;

} // namespace dravik
