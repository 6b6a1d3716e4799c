#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik::gui
{

// The padlock that locks the main view against accidental changes: red and filled while locked,
// outlined while unlocked.
class LockButton : public juce::Button
{
public:
    LockButton();
    ~LockButton() override;

    std::function<void (bool)> onLockChanged; // a user toggle

    void setLocked (bool value, bool notify);
    bool isLocked() const noexcept { return locked; }

    void clicked() override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LockButton)
};

} // namespace dravik::gui
