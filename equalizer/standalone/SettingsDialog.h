#pragma once

namespace dravik
{

// Opens the settings page (the main view's settings button, the tray menu's "设置…"). Until the page
// is built it opens nothing.
void openSettingsDialog();

} // namespace dravik
