// The shell pieces that need a screen: the framework's standalone holder and window, the editor on
// a real display and the text fixer walking the top-level windows. Run under a private X server
// (with_display.sh); without one every case skips.
#include "PeerCheck.h"
#include "ScratchAppData.h"
#include "gui/PluginEditor.h"
#include "processor/PluginProcessor.h"
#include "DesktopProgram.h"
#include "platform/ShellServices.h"
#include "presets/PresetLibrary.h"
#include "tests/ComponentById.h"
#include "standalone/StandaloneTextFixer.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

#include "XErrorTolerance.h"

#include <cstdlib>
#include <memory>

using namespace dravik;

namespace
{

juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

class OnScreen : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == '\0')
            MORNELL_SKIP_WITHOUT_PEER ("no X display (xvfb-run is missing)");

        test::tolerateXErrors();
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        // The holder marks the process as the standalone program for good; undo that.
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// The standalone program's window is what makes the holder findable; the services then reach its
// device manager and settings, and lose them again with the window.
TEST_F (OnScreen, ServicesReachTheStandaloneHolder)
{
    StandaloneHolderShell shell;
    gui::ViewServices services;
    services.shell = std::make_shared<StandaloneHolderShell>();
    test::DesktopProgram program (services);
    auto* settings = new juce::PropertySet();
    auto window = std::make_unique<juce::StandaloneFilterWindow> ("Mornell", juce::Colours::black, settings, true);

    auto* holder = juce::StandalonePluginHolder::getInstance();
    ASSERT_NE (holder, nullptr);
    EXPECT_NE (dynamic_cast<DravikAudioProcessor*> (holder->processor.get()), nullptr);
    EXPECT_EQ (shell.getDeviceManager(), &holder->deviceManager);
    EXPECT_EQ (shell.getSettings(), settings);

    shell.setLastOutputDevice (utf8 ("扬声器"));
    EXPECT_EQ (settings->getValue ("lastOutputDevice"), utf8 ("扬声器"));
    EXPECT_EQ (shell.getLastOutputDevice(), utf8 ("扬声器"));

    settings->setValue ("channelBufferMs", 120);
    settings->setValue ("setChannelAsDefault", false);
    EXPECT_EQ (shell.readChannelBufferMsSetting(), 120);
    EXPECT_FALSE (shell.readSetChannelAsDefaultSetting());

    // Whatever the machine offers (often nothing here), the services report the holder's device.
    EXPECT_EQ (shell.getSelectedOutputDeviceName(), holder->deviceManager.getAudioDeviceSetup().outputDeviceName);
    auto* device = holder->deviceManager.getCurrentAudioDevice();
    EXPECT_EQ (shell.getOpenDeviceName(), device != nullptr ? device->getName() : juce::String());

    window.reset();
    EXPECT_EQ (juce::StandalonePluginHolder::getInstance(), nullptr);
    EXPECT_EQ (shell.getSettings(), nullptr);
    EXPECT_EQ (shell.getLastOutputDevice(), "");
}

// The fault: the processor's state, with the active preset's name, reached the settings file only
// at an orderly quit, so a killed run came back on "默认". Choosing a preset in the window writes
// it at once; the file is read back as the next start would, the running window never closed.
TEST_F (OnScreen, ChosenPresetIsOnDiskBeforeAnyQuit)
{
    const auto folder = PresetLibrary::getPresetsFolder();
    ASSERT_TRUE (PresetLibrary (folder).createPreset ("keep", EqPreset()).wasOk() || folder.getChildFile ("keep.txt").existsAsFile());

    const auto settingsFile = juce::File::createTempFile ("settings");
    auto options = getSettingsFileOptions();
    gui::ViewServices services;
    services.shell = std::make_shared<StandaloneHolderShell>();
    test::DesktopProgram program (services);
    auto window = std::make_unique<juce::StandaloneFilterWindow> ("Mornell", juce::Colours::black,
                                                                  new juce::PropertiesFile (settingsFile, options), true);
    auto* holder = juce::StandalonePluginHolder::getInstance();
    ASSERT_NE (holder, nullptr);
    auto* editor = holder->processor->getActiveEditor();
    ASSERT_NE (editor, nullptr);
    auto& box = test::getComponentById<juce::ComboBox> (*editor, "presetBox");
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemText (i) == "keep")
            box.setSelectedId (box.getItemId (i), juce::sendNotificationSync);
    ASSERT_EQ (box.getText(), "keep");

    const auto activePresetOnDisk = [&]
    {
        const juce::PropertiesFile onDisk (settingsFile, options);
        juce::MemoryBlock state;
        state.fromBase64Encoding (onDisk.getValue ("filterState"));
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        return xml != nullptr ? xml->getStringAttribute ("activePreset") : juce::String();
    };
    EXPECT_EQ (activePresetOnDisk(), "keep");

    window.reset();
    settingsFile.deleteFile();
    folder.getChildFile ("keep.txt").deleteFile();
}

TEST_F (OnScreen, EditorShrinksToALowScreen)
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (display, nullptr);
    const auto area = display->userArea;

    if (area.getHeight() >= 743)
        GTEST_SKIP() << "the screen is not lower than the editor";

    DravikAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    EXPECT_EQ (editor->getWidth(), std::min (780, area.getWidth()));
    EXPECT_EQ (editor->getHeight(), area.getHeight());
    EXPECT_EQ (editor->getConstrainer()->getMinimumHeight(), std::min (650, area.getHeight()));

    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    EXPECT_TRUE (editor->isOnDesktop());
    editor->removeFromDesktop();
}

// A quit from the tray or the system can close the window while one of its boxes (a delete
// confirmation, say) is open. The box drew with the editor's look, which went with the editor; the
// framework asserted that a look was deleted while in use.
TEST_F (OnScreen, ABoxStillOpenWhenItsEditorGoesKeepsWorking)
{
    DravikAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);

    auto& desktop = juce::Desktop::getInstance();
    const auto before = desktop.getNumComponents();
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withTitle (utf8 ("删除预设"))
                                      .withMessage ("?")
                                      .withButton ("OK")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (editor.get()),
                                  nullptr);
    ASSERT_EQ (desktop.getNumComponents(), before + 1);
    auto* box = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (before));
    ASSERT_NE (box, nullptr);
    ASSERT_EQ (&box->getLookAndFeel(), &editor->getLookAndFeel());

    editor.reset();
    EXPECT_TRUE (box->isVisible());
    EXPECT_EQ (&box->getLookAndFeel(), &juce::LookAndFeel::getDefaultLookAndFeel());
    delete box;
}

// Runs the message loop once for this process: the fixer's timer needs it.
TEST_F (OnScreen, TextFixerRenamesTopLevelWindowsForThreeSecondsThenStops)
{
    juce::TextButton options ("Options");
    options.setSize (100, 30);
    options.addToDesktop (0);

    juce::Component window;
    juce::Label notice ({}, "Audio input is muted to avoid feedback loop");
    window.addAndMakeVisible (notice);
    window.setSize (300, 100);
    window.addToDesktop (0);

    const auto fixer = gui::startStandaloneTextFixer();

    // A window that appears after the last tick (about 3 s) keeps its texts.
    juce::TextButton lateOptions ("Options");
    lateOptions.setSize (100, 30);

    juce::String optionsAtOneSecond;
    juce::Timer::callAfterDelay (1000, [&] { optionsAtOneSecond = options.getButtonText(); });
    juce::Timer::callAfterDelay (3400, [&] { lateOptions.addToDesktop (0); });
    juce::Timer::callAfterDelay (4200, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();

    EXPECT_EQ (optionsAtOneSecond, utf8 ("设置"));
    EXPECT_EQ (notice.getText(), utf8 ("为避免回授啸叫，音频输入已静音"));
    EXPECT_EQ (lateOptions.getButtonText(), "Options");
    EXPECT_FALSE (fixer->isRunning());

    lateOptions.removeFromDesktop();
    window.removeFromDesktop();
    options.removeFromDesktop();
}

} // namespace
