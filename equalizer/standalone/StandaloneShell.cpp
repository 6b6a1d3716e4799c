#include "standalone/StandaloneShell.h"

#include "standalone/ShellHook.h"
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
// untranslated; the fixer ends with the processor at the latest.
struct ChineseTexts : ProcessorAddOn
{
    ChineseTexts()
    {
        installStandaloneTranslations();
        fixer = gui::startStandaloneTextFixer();
    }

    std::unique_ptr<gui::StandaloneTextFixer> fixer;
};

class StandaloneHolderHook : public ShellHook
{
public:
    std::unique_ptr<ProcessorAddOn> createProcessorAddOn() override { return std::make_unique<ChineseTexts>(); }

    // The holder exists only while the program's main window does.
    juce::AudioDeviceManager* getDeviceManager() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            return &holder->deviceManager;

        return nullptr;
    }

    juce::PropertySet* getSettings() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            return holder->settings.get();

        return nullptr;
    }

    juce::Value* getMuteInputValue() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            return &holder->shouldMuteInput;

        return nullptr;
    }

    juce::AudioProcessor* getHolderProcessor() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            return holder->processor.get();

        return nullptr;
    }
};

} // namespace

void installStandaloneShell()
{
    static StandaloneHolderHook hook;
    setShellHook (&hook);
}

} // namespace dravik
