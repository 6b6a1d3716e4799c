#include "standalone/SettingsDialog.h"

#include "standalone/DiagnosticsExportDialog.h"
#include "standalone/ShellMessageBox.h"
#include "standalone/StandaloneShell.h"
#include "standalone/UpdateOffer.h"

#include "gui/PluginEditor.h"
#include "platform/DesktopAutostart.h"

#include <MornellCommunityPicture.h>

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace dravik
{

namespace
{
    // The channel of the main view that the holder's processor's editor shows; null without one.
    gui::ViewChannel* findMainViewChannel()
    {
        auto* holder = juce::StandalonePluginHolder::getInstance();
        if (holder == nullptr || holder->processor == nullptr)
            return nullptr;
        if (auto* editor = dynamic_cast<DravikAudioProcessorEditor*> (holder->processor->getActiveEditor()))
            return editor->getMainComponent().getChannel();
        return nullptr;
    }
} // namespace

SettingsPageServices makeDesktopSettingsPageServices()
{
    SettingsPageServices services;
    services.shell = std::make_shared<StandaloneHolderShell>();
    services.findChannel = findMainViewChannel;
    services.isAutostartEnabled = [] { return platform::isAutostartEnabled(); };
    services.setAutostart = [] (bool on, juce::String& message) { return platform::setAutostart (on, message); };
    // The tray icon reports itself here once it exists (trayIconExists).
    services.showMessageBox = showMessageBox;
    services.checkForUpdates = [] (platform::UpdateCheckCallback callback)
    { platform::checkForUpdates (StandaloneHolderShell().getSettings(), std::move (callback)); };
    services.openAddress = [] (const juce::URL& address) { return address.launchInDefaultBrowser(); };
    services.exportLogs = exportDiagnosticLogs;
    services.showCommunityPicture = showCommunityQrDialog;
    services.currentVersion = getCurrentVersionString();
    services.executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    return services;
}

SettingsContent::SettingsContent() : SettingsContent (makeDesktopSettingsPageServices()) {}

void openSettingsDialog()
{
    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new SettingsContent());
    options.dialogTitle = juce::String::fromUTF8 ("设置");
    options.dialogBackgroundColour = juce::Colour (gui::Palette::background);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    options.launchAsync();
}

juce::Image loadCommunityPicture()
{
    return juce::ImageFileFormat::loadFrom (MornellCommunityPicture::CommunityGroup_png, (size_t) MornellCommunityPicture::CommunityGroup_pngSize);
}

void showCommunityQrDialog()
{
    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new CommunityQrContent (loadCommunityPicture()));
    options.dialogTitle = juce::String::fromUTF8 ("交流群");
    options.dialogBackgroundColour = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    options.launchAsync();
}

} // namespace dravik
