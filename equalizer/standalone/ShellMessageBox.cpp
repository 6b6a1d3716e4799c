/*
 * Turns a platform-neutral box description into the framework's alert window. Small helpers map
 * the icon, the shortcut keys and the result function, and the presence of buttons decides which
 * of two framework paths shows the box.
 */
#include "standalone/ShellMessageBox.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik
{

namespace
{
juce::MessageBoxIconType iconFor (platform::MessageBoxRequest::Icon icon)
{
    return icon == platform::MessageBoxRequest::Icon::warning ? juce::MessageBoxIconType::WarningIcon
                                                              : juce::MessageBoxIconType::InfoIcon;
}

juce::KeyPress keyFor (platform::MessageBoxRequest::Shortcut shortcut)
{
    switch (shortcut)
    {
        case platform::MessageBoxRequest::Shortcut::returnKey: return juce::KeyPress (juce::KeyPress::returnKey);
        case platform::MessageBoxRequest::Shortcut::escapeKey: return juce::KeyPress (juce::KeyPress::escapeKey);
        case platform::MessageBoxRequest::Shortcut::none: break;
    }
    // A default key press is invalid, so the button gets no shortcut.
    return {};
}

// An empty function becomes a null callback, since calling it later would throw. The framework's
// modal manager takes ownership of the returned object.
juce::ModalComponentManager::Callback* callbackFor (std::function<void (int)> onResult)
{
    if (! onResult)
        return nullptr;
    return juce::ModalCallbackFunction::create ([onResult = std::move (onResult)] (int result) { onResult (result); });
}
} // namespace

void showMessageBox (const platform::MessageBoxRequest& box, std::function<void (int)> onResult)
{
    if (box.buttons.empty())
    {
        juce::AlertWindow::showMessageBoxAsync (iconFor (box.icon), box.title, box.message, {}, nullptr,
                                                callbackFor (std::move (onResult)));
        return;
    }

    // Allocated with new because the window outlives this call; the last argument of
    // enterModalState makes the framework delete it on dismissal.
    auto* window = new juce::AlertWindow (box.title, box.message, iconFor (box.icon));
    for (const auto& button : box.buttons)
        window->addButton (button.text, button.result, keyFor (button.shortcut));
    window->enterModalState (true, callbackFor (std::move (onResult)), true);
}

} // namespace dravik
