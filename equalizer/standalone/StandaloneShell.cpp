#include "standalone/StandaloneShell.h"

#include "gui/PluginEditor.h"
#include "standalone/StandaloneTextFixer.h"
#include "standalone/StandaloneTranslations.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace dravik
{

namespace
{

// The framework's translations, installed process-wide, and the fixer for the texts it shows
// untranslated; the fixer ends with the processor at the latest. The editor's view gets the
// program's services.
struct DesktopAddOn : ProcessorAddOn
{
    explicit DesktopAddOn (gui::ViewServices servicesToUse) : services (std::move (servicesToUse))
    {
        installStandaloneTranslations();
        fixer = gui::startStandaloneTextFixer();
    }

    juce::AudioProcessorEditor* createEditor (DravikAudioProcessor& processor) override
    {
        return new DravikAudioProcessorEditor (processor, services);
    }

    gui::ViewServices services;
    std::unique_ptr<gui::StandaloneTextFixer> fixer;
};

// The holder exists only while the program's main window does.
juce::StandalonePluginHolder* holder() { return juce::StandalonePluginHolder::getInstance(); }

} // namespace

juce::AudioDeviceManager* StandaloneHolderShell::getDeviceManager() { return holder() != nullptr ? &holder()->deviceManager : nullptr; }
juce::PropertySet* StandaloneHolderShell::getSettings() { return holder() != nullptr ? holder()->settings.get() : nullptr; }
juce::Value* StandaloneHolderShell::getMuteInputValue() { return holder() != nullptr ? &holder()->shouldMuteInput : nullptr; }
juce::AudioProcessor* StandaloneHolderShell::getHolderProcessor() { return holder() != nullptr ? holder()->processor.get() : nullptr; }

void StandaloneHolderShell::storeProcessorState()
{
    auto* h = holder();
    if (h == nullptr)
        return;
    h->savePluginState();
    // The file replaces itself through a temporary file (the framework's XML writer).
    if (auto* file = dynamic_cast<juce::PropertiesFile*> (h->settings.get()))
        file->saveIfNeeded();
}

std::unique_ptr<ProcessorAddOn> createDesktopAddOn (gui::ViewServices services)
{
    return std::make_unique<DesktopAddOn> (std::move (services));
}

} // namespace dravik
