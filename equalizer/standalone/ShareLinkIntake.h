#pragma once

// Share links into the desktop program: the command line's link and the links a second start
// hands over through the preset inbox, both imported into the main window's view.

#include "gui/ShareLinkImport.h"

namespace dravik
{

// Where a link goes now: the main window (shown and raised), its view when the holder's editor is
// the program's, else the holder's processor; nothing without a holder.
gui::ShareLinkTarget findShareLinkTarget();

// The process's inbox watcher over findShareLinkTarget; later calls do nothing.
void startPresetInboxWatcher();

// Imports the link on the message thread once the current message has been handled.
void postShareLink (const juce::String& link);

} // namespace dravik
