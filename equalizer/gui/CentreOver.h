#pragma once

// A dialog centred over the window it belongs to. The framework centres a dialog before the window
// system has mapped it, and a window manager may then place it where it likes (a screen corner):
// the dialog is centred again once it shows, for its first moments. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::gui
{

class CentreOver : private juce::Timer
{
public:
    // `window` is centred over `owner` (its top-level window's area) while both exist; the helper
    // deletes itself.
    static void start (juce::Component& window, juce::Component* owner)
    {
        if (owner != nullptr)
            new CentreOver (window, *owner);
    }

    // The topmost modal window, as a message box just shown asynchronously is.
    static void startForNewestModal (juce::Component* owner)
    {
        if (auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0))
            start (*modal, owner);
    }

private:
    CentreOver (juce::Component& windowToPlace, juce::Component& ownerToUse) : window (&windowToPlace), owner (&ownerToUse)
    {
        centre();
        startTimer (50);
    }

    void centre()
    {
        if (window == nullptr || owner == nullptr || ! owner->isShowing())
            return;

        auto* top = owner->getTopLevelComponent();
        auto area = window->getBounds().withCentre (top->getScreenBounds().getCentre());

        if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (top->getScreenBounds()))
            area = area.constrainedWithin (display->userArea);

        if (window->getScreenBounds() != area)
            window->setBounds (area);
    }

    void timerCallback() override
    {
        if (window == nullptr || owner == nullptr || ++ticks > 20)
        {
            stopTimer();
            delete this;
            return;
        }

        if (window->isShowing())
            centre();
    }

    juce::Component::SafePointer<juce::Component> window, owner;
    int ticks = 0;
};

} // namespace dravik::gui
