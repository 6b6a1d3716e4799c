// Renders the whole editor window, as the plug-in and as the desktop program show it, to PNG
// files for review, without a display: editor-snapshot DIR.
#include "GuiHarness.h"
#include "tests/ScratchAppData.h"
#include "gui/PluginEditor.h"
#include "processor/PluginProcessor.h"

#include <iostream>
#include <memory>

namespace
{

bool snapshot (juce::AudioProcessor::WrapperType wrapper, const juce::File& file)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper);
    auto processor = std::make_unique<dravik::DravikAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
    editor->setSize (780, 743);
    dravik::guitest::runMessageLoop (100); // let the followers and the curve's first poll land
    const auto image = dravik::guitest::render (*editor);
    editor.reset();

    if (! dravik::guitest::writePng (image, file))
    {
        std::cerr << "cannot write " << file.getFullPathName() << "\n";
        return false;
    }

    std::cout << file.getFullPathName() << " " << image.getWidth() << " x " << image.getHeight() << "\n";
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: editor-snapshot DIR\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    folder.createDirectory();

    const auto ok = snapshot (juce::AudioProcessor::wrapperType_VST3, folder.getChildFile ("editor-plugin.png"))
                    && snapshot (juce::AudioProcessor::wrapperType_Standalone, folder.getChildFile ("editor-standalone.png"));
    return ok ? 0 : 1;
}
