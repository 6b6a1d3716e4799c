#pragma once

// The settings page as the desktop program opens it: from the main view's settings button and
// the tray menu's "设置…".

#include "standalone/SettingsPage.h"

namespace dravik
{

// A new page on every call, in a modal dialog titled "设置"; returns at once.
void openSettingsDialog();

// The page's services in the running program: the standalone holder's settings, device and
// processor, the main view's channel, autostart, the update check, the browser, the log export
// and the group picture.
SettingsPageServices makeDesktopSettingsPageServices();

// The group button's dialog: the picture built into the program, at its own size.
void showCommunityQrDialog();

// The picture built into the program; null when it cannot be decoded.
juce::Image loadCommunityPicture();

} // namespace dravik
