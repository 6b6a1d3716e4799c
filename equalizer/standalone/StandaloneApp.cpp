#include "standalone/StandaloneApp.h"

#include "standalone/ControllerViewChannel.h"
#include "standalone/CrashLog.h"
#include "standalone/CrashNotice.h"
#include "standalone/InstanceLock.h"
#include "standalone/MainWindow.h"
#include "standalone/SettingsDialog.h"
#include "standalone/SettingsFileGate.h"
#include "standalone/ShareLinkIntake.h"
#include "standalone/ShellMessageBox.h"
#include "standalone/StandaloneShell.h"
#include "standalone/StartupHousekeeping.h"
#include "standalone/StartupLink.h"
#include "standalone/StartupOutput.h"
#include "standalone/TrayIcon.h"
#include "standalone/UpdateOffer.h"

#include "gui/LookAndFeel.h"
#include "platform/ChannelLog.h"
#include "platform/LogFolder.h"
#include "platform/OutputDevices.h"
#include "platform/system/EndpointHelpers.h"
#include "presets/ShareLink.h"

#include "os/console_signals.h"
#include "os/trusted_program.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <utility>

namespace dravik
{

namespace
{

// The processors the holder creates ask it for their add-on (ProcessorAddOnSource): the program's
// texts and the services its view gets, the shell over the holder and the real channel.
class DravikStandaloneApp : public juce::JUCEApplication,
                           public ProcessorAddOnSource
{
public:
    DravikStandaloneApp()
    {
        appProperties.setStorageParameters (getSettingsFileOptions());
        useEngineInstanceFromEnvironment();
        viewServices.shell = shell;
        installStartupHousekeeping (viewServices);
        viewServices.seams.scheduleUpdateCheck = scheduleStartupUpdateCheck;
        viewServices.seams.openSettingsDialog = openSettingsDialog;
        viewServices.seams.ensureTrayIcon = gui::ensureTrayIcon;
        viewServices.seams.installTrayPresetMenu = [] (std::function<juce::PopupMenu()> provider)
        { gui::trayPresetMenuProvider() = std::move (provider); };
        viewServices.seams.clearTrayPresetMenu = [] { gui::trayPresetMenuProvider() = nullptr; };
        viewServices.seams.showChannelProblem = [] (const juce::String& problem)
        {
            if (auto& icon = gui::getTrayIcon())
                icon->showChannelProblem (problem);
        };
        viewServices.createChannel = [holderShell = shell] (DravikAudioProcessor& processor, gui::ViewChannelHost host)
        {
            return createDesktopViewChannel (processor, std::move (host), *holderShell);
        };
        // A program the elevated desktop program refuses to start is named in the channel log.
        os::setRefusalLog ([] (const std::string& line) { platform::logChannel (juce::String::fromUTF8 (line.c_str())); });
    }

    std::unique_ptr<ProcessorAddOn> createProcessorAddOn() override { return createDesktopAddOn (viewServices); }

    const juce::String getApplicationName() override { return "Mornell"; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String& commandLine) override
    {
        // A peer that goes away while something is sent to it is an error of that send, not the
        // program's end.
        os::ignoreBrokenPipe();
        installCrashLogger();
        // Every message box of the program draws its icon beside its text, also those made
        // without a component (the default look and feel draws them), in the CJK-capable face.
        juce::LookAndFeel::setDefaultLookAndFeel (&alertLookAndFeel);
        gui::useCjkCapableDefaultTypeface (alertLookAndFeel);

        const auto link = extractUrlFromCommandLine (commandLine);
        const auto lock = enterProgramInstanceLock (getInstanceLockTimeoutMs (commandLine));

        if (lock == InstanceLock::Outcome::heldElsewhere)
        {
            // The running instance takes the link from its inbox; an empty one only brings its
            // window forward. Nothing of this instance's own is made.
            writeLinkToInbox (link);
            setApplicationReturnValue (0);
            quit();
            return;
        }

        if (lock == InstanceLock::Outcome::unavailable)
            platform::logChannel (juce::String::fromUTF8 ("单实例锁无法创建，本次启动不检查是否已有实例在运行"));

        pendingLink = link;

        // Before anything reads the settings, and only by the instance that owns them.
        if (setAsideDamagedSettingsFile (getSettingsFile()))
            platform::logChannel (juce::String::fromUTF8 ("设置文件已损坏，已移到 Mornell.settings.damaged，本次按默认设置启动"));

        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            // No screen: the audio runs without a window until the program is asked to quit.
            pluginHolder = createPluginHolder();
            return;
        }

        mainWindow = createMainWindow (getApplicationName(),
                                       juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                                       appProperties.getUserSettings());
        mainWindow->setVisible (true);

        shell->applyMasterVolumeOnBypassSetting();

        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            fixOutputDeviceAtStart (holder->deviceManager, holder->settings.get(),
                                    [] { return juce::String::fromUTF8 (platform::getDefaultRenderEndpoint().name.c_str()); },
                                    [] (const juce::String& line) { platform::logChannel (line); });

        // A crash of the last run is told about once, over the window.
        if (auto* settings = appProperties.getUserSettings())
            if (const auto notice = takeCrashNotice (getLogFolder(), *settings))
            {
                settings->saveIfNeeded();
                showMessageBox (*notice, nullptr);
            }

        // The link is imported after initialise has returned, with the window shown and the
        // inbox watched.
        startPresetInboxWatcher();
        if (pendingLink.isNotEmpty())
            postShareLink (std::exchange (pendingLink, {}));
    }

    void shutdown() override
    {
        // The icon goes while the framework's windowing is still there (a static would be
        // destroyed after it), and before the window, so no click reaches a window being deleted.
        gui::removeTrayIcon();
        pluginHolder = nullptr;
        // The window stops the audio, deletes the editor (the view stops the channel) and its
        // holder (the audio state is stored) before the settings are saved.
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    void systemRequestedQuit() override
    {
        if (pluginHolder != nullptr)
            pluginHolder->savePluginState();

        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
                                         {
                                             if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                 app->systemRequestedQuit();
                                         });
            return;
        }

        quit();
    }

private:
    std::unique_ptr<juce::StandalonePluginHolder> createPluginHolder()
    {
        return std::make_unique<juce::StandalonePluginHolder> (appProperties.getUserSettings(), false, juce::String(), nullptr,
                                                                juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false);
    }

    gui::AlertLookAndFeel alertLookAndFeel; // the default look and feel from initialise to shutdown
    std::shared_ptr<StandaloneHolderShell> shell = std::make_shared<StandaloneHolderShell>();
    gui::ViewServices viewServices;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    juce::String pendingLink; // the command line's share link until the importer takes it
};

} // namespace

juce::JUCEApplicationBase* createStandaloneApplication() { return new DravikStandaloneApp(); }

} // namespace dravik
