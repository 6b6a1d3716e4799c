#include "standalone/SettingsDialog.h"

#include "standalone/DiagnosticsExportDialog.h"
#include "standalone/ShellMessageBox.h"
#include "standalone/StandaloneShell.h"
#include "standalone/TrayIcon.h"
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

    // The dialogs' title bars in the editor's colours. It outlives every dialog: they are gone
    // before the program's static objects are.
    juce::LookAndFeel& dialogLookAndFeel()
    {
        static SettingsLookAndFeel lookAndFeel;
        return lookAndFeel;
    }

    // What the framework's dialog launcher makes (title bar with a close button only, not
    // resizable, Escape closes, centred over the active window, content owned), but dressed before
    // it reaches the desktop: dressing a window that is there already makes a new native window,
    // which the window manager then places where it likes.
    class DressedDialog : public juce::DialogWindow
    {
    public:
        DressedDialog (const juce::String& title, juce::Colour background, juce::Component* content)
            : juce::DialogWindow (title, background, true, false)
        {
            setLookAndFeel (&dialogLookAndFeel());
            setUsingNativeTitleBar (false);
            setContentOwned (content, true);
            setResizable (false, false);
            centreAroundComponent (nullptr, getWidth(), getHeight());
            fitWorkArea();
            addToDesktop();
        }

        void closeButtonPressed() override { setVisible (false); }

    private:
        // A page taller than the work area of its display (the settings page on a 1366 x 768
        // screen) scrolls inside a dialog that fits; the dialog then lies wholly on that area.
        void fitWorkArea()
        {
            const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (getBounds());
            if (display == nullptr)
                return;
            const auto area = display->userArea;
            const auto frameHeight = getHeight() - (getContentComponent() != nullptr ? getContentComponent()->getHeight() : 0);

            if (getHeight() > area.getHeight() && getContentComponent() != nullptr)
            {
                auto* page = getContentComponent();
                setContentNonOwned (page, false); // released first, so taking it out does not delete it
                setContentNonOwned (nullptr, false);
                auto* viewport = new juce::Viewport();
                viewport->setScrollBarsShown (true, false);
                viewport->setViewedComponent (page, true);
                viewport->setSize (page->getWidth() + viewport->getScrollBarThickness(), std::max (1, area.getHeight() - frameHeight));
                setContentOwned (viewport, true);
            }

            setBounds (getBounds().constrainedWithin (area));
        }
    };

    // Modal and asynchronous; deleted, with its content, when dismissed.
    void launchDialog (const char* title, juce::Colour background, juce::Component* content)
    {
        auto* dialog = new DressedDialog (juce::String::fromUTF8 (title), background, content);
        dialog->enterModalState (true, nullptr, true);
    }
} // namespace

SettingsPageServices makeDesktopSettingsPageServices()
{
    SettingsPageServices services;
    services.shell = std::make_shared<StandaloneHolderShell>();
    services.findChannel = findMainViewChannel;
    services.isAutostartEnabled = [] { return platform::isAutostartEnabled(); };
    services.setAutostart = [] (bool on, juce::String& message) { return platform::setAutostart (on, message); };
    services.trayIconExists = [] { return gui::getTrayIcon() != nullptr; };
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

void openSettingsDialog() { launchDialog ("设置", juce::Colour (gui::Palette::background), new SettingsContent()); }

juce::Image loadCommunityPicture()
{
    return juce::ImageFileFormat::loadFrom (MornellCommunityPicture::CommunityGroup_png, (size_t) MornellCommunityPicture::CommunityGroup_pngSize);
}

void showCommunityQrDialog()
{
    launchDialog ("交流群", juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                  new CommunityQrContent (loadCommunityPicture()));
}

} // namespace dravik
