/*
 * Connects the platform's update check to the running application by supplying its version, the
 * shell's settings, the message box and the browser launch. The scheduled check reports to the
 * result handler, whose message box in turn reports the chosen button to the page opener.
 */
#include "standalone/UpdateOffer.h"

#include "standalone/ShellMessageBox.h"
#include "standalone/StandaloneShell.h"

#include "platform/UpdateCheck.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>

namespace dravik
{

std::string getCurrentVersionString()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion().toStdString();
    return {};
}

void onStartupUpdateCheckResult (bool ok, const std::string& latest, const std::string& error)
{
    const auto current = getCurrentVersionString();
    if (current.empty())
        return; // no application: nothing to compare with
    // The shell object holds no state and looks the holder up on each call, so a temporary is
    // enough.
    platform::onStartupUpdateCheckResult (StandaloneHolderShell().getSettings(), current, ok, latest, error, showMessageBox,
                                          [] (int result) { openVendorHomePage (result); });
}

void openVendorHomePage (int result)
{
    platform::openVendorHomePage (StandaloneHolderShell().getSettings(), result, [] (const juce::URL& page) { return page.launchInDefaultBrowser(); });
}

void scheduleStartupUpdateCheck()
{
    static bool scheduled = false;
    // exchange sets the flag and returns its old value: the first call reads false and goes on,
    // later ones read true and leave.
    if (std::exchange (scheduled, true))
        return;
    // The framework's one-shot timer is deleted at shutdown: a quit within the delay starts nothing.
    juce::Timer::callAfterDelay (startupUpdateCheckDelayMs, []
    {
        // Settings are fetched when the delay ends, not when it starts, because the holder may
        // have gone by then.
        platform::checkForUpdates (StandaloneHolderShell().getSettings(), [] (bool ok, const std::string& latest, const std::string& error)
                                   { onStartupUpdateCheckResult (ok, latest, error); });
    });
}

} // namespace dravik
