#pragma once

// A message box as the shell's services describe it, without showing it: the desktop program
// shows it with the framework's alert window (standalone/ShellMessageBox.h); tests look at
// what would have been shown.

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace dravik::platform
{

struct MessageBoxRequest
{
    enum class Icon
    {
        info,
        warning
    };
    enum class Shortcut
    {
        none,
        returnKey,
        escapeKey
    };
    struct Button
    {
        juce::String text;
        int result = 0;
        Shortcut shortcut = Shortcut::none;
    };

    Icon icon = Icon::info;
    juce::String title;
    juce::String message;
    std::vector<Button> buttons; // none: the framework's single confirming button
};

// Shows the box asynchronously; `onResult` (may be empty) later gets the chosen button's result.
using ShowMessageBox = std::function<void (const MessageBoxRequest&, std::function<void (int)> onResult)>;

} // namespace dravik::platform
