#pragma once

// The update check's ends in the desktop program: the version it runs, the offer after the
// automatic check and the product page.

#include <string>

namespace dravik
{

// The running application's version; "" without one.
std::string getCurrentVersionString();

// The automatic check's callback: offers a newer version once, in the framework's alert window,
// remembering it in the program's settings.
void onStartupUpdateCheckResult (bool ok, const std::string& latest, const std::string& error);

// The new-version boxes' callback: 1 opens the product page in the default browser.
void openVendorHomePage (int result);

// The automatic check, 5 s from now, once per run of the program (the main view's start-up asks
// for it): its answer goes to onStartupUpdateCheckResult. Quitting before then cancels it.
inline constexpr int startupUpdateCheckDelayMs = 5000;
void scheduleStartupUpdateCheck();

} // namespace dravik
