#pragma once

#include "gui/ViewChannel.h"
#include "platform/ShellServices.h"
#include "processor/ProcessorAddOn.h"

#include <memory>

namespace dravik
{

// Desktop program only: the shell's services over the framework's standalone holder (its device
// manager, settings, input muting and processor), which exists while the main window does.
class StandaloneHolderShell : public platform::ShellServices
{
public:
    juce::AudioDeviceManager* getDeviceManager() override;
    juce::PropertySet* getSettings() override;
    juce::Value* getMuteInputValue() override;
    juce::AudioProcessor* getHolderProcessor() override;
    void storeProcessorState() override;
};

// What the desktop program adds to each processor its standalone wrapper creates: the program's
// Chinese texts, and an editor whose view gets the given services.
std::unique_ptr<ProcessorAddOn> createDesktopAddOn (gui::ViewServices services);

} // namespace dravik
