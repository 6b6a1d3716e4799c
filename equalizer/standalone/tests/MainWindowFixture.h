#pragma once

// The program's main window over a private X server: the framework's GUI side, the desktop
// program's application object and settings that remember the window sizes stored in them.

#include "standalone/MainWindow.h"

#include "presets/tests/MessagePump.h"
#include "tests/DesktopProgram.h"
#include "tests/XErrorTolerance.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace dravik::test
{

// Settings that remember every window size stored in them, in order.
class RecordingSettings : public juce::PropertySet
{
public:
    std::vector<std::pair<int, int>> storedSizes;

protected:
    void propertyChanged() override
    {
        const std::pair<int, int> size { getIntValue ("windowWidth"), getIntValue ("windowHeight") };
        if (containsKey ("windowWidth") && containsKey ("windowHeight") && (storedSizes.empty() || storedSizes.back() != size))
            storedSizes.push_back (size);
    }
};

class MainWindowOnScreen : public testing::Test
{
protected:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<DesktopProgram> program;
    RecordingSettings settings;
    std::unique_ptr<juce::StandaloneFilterWindow> window;

    void SetUp() override
    {
        tolerateXErrors();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            GTEST_SKIP() << "no display (xvfb-run is missing)";

        gui::ViewServices services;
        services.shell = std::make_shared<StandaloneHolderShell>();
        program = std::make_unique<DesktopProgram> (services);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        runPendingMessages();
        window.reset();
        program.reset();
        // The holder marks the process as the standalone program for good; undo that.
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
        gui.reset();
    }

    void open()
    {
        window = createMainWindow ("Mornell", juce::Colours::black, &settings);
        window->setVisible (true);
    }

    bool quitRequested() const { return juce::MessageManager::getInstance()->hasStopMessageBeenSent(); }
};

} // namespace dravik::test
