#pragma once

// The desktop program's main window: the framework's standalone window with the system's own title
// bar, without the framework's options button, with its size remembered, and a close button that
// hides the window to the notification area or quits, as the user answered once.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace juce
{
class StandaloneFilterWindow;
}

namespace dravik
{

// The main window over the given settings (not owned), which its holder keeps its own keys in too.
std::unique_ptr<juce::StandaloneFilterWindow> createMainWindow (const juce::String& title, juce::Colour background,
                                                                juce::PropertySet* settings);

// The first top-level window that is a standalone window; null when there is none.
juce::StandaloneFilterWindow* findMainWindow();

// Hides every direct child that is a text button reading exactly "Options".
void hideOptionsButton (juce::Component& window);

// Saves the processor state through the main window's holder (when there is one), then asks the
// framework to quit.
void quitApplication();

// What follows the close question, after it has gone: hide to the tray or quit.
void applyCloseChoice (bool toTray);

// Shows the main window again and brings it to the front with the keyboard focus (the tray icon,
// a second start's hand-over).
void showMainWindow();

} // namespace dravik
