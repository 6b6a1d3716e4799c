#pragma once

// The desktop program's icon in the notification area: a plain click shows the main window, a
// right click opens the menu (show the window, switch to a saved preset, settings, quit). One icon
// for the program's run, made by the main view's start-up and removed by the application's
// shutdown. The preset submenu comes from the main view while one exists, through the provider
// below, so this code does not know the view.

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace dravik::gui
{

class StandaloneTrayIcon : public juce::SystemTrayIconComponent
{
public:
    StandaloneTrayIcon();
    ~StandaloneTrayIcon() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    // The icon's tooltip: "Mornell", then the channel's problem while it has one.
    void showChannelProblem (const juce::String& problem);
    const juce::String& getTooltipText() const noexcept { return tooltipText; }

private:
    bool leftButtonPressed = false; // the last press, for its release
    juce::String tooltipText;
};

// "Mornell" alone, or with the channel's problem on a second line, shortened to what the
// notification area shows (127 characters).
juce::String makeTrayTooltip (const juce::String& problem);

// The slot of the program's one icon; empty until ensureTrayIcon.
std::unique_ptr<StandaloneTrayIcon>& getTrayIcon();

// Makes the icon when there is none yet; a later call keeps the existing one.
void ensureTrayIcon();

// Takes the icon out of the notification area. The application's shutdown calls it while the
// framework's windowing still runs: a static left to the end of the process would outlive it.
void removeTrayIcon();

// The main view's preset submenu; empty while no view has installed one.
std::function<juce::PopupMenu()>& trayPresetMenuProvider();

// The icon's picture at 20 x 20: the embedded image, scaled when it has another size; the drawn
// bell curve over three band dots when the data is no image.
juce::Image createTrayIconImage();
juce::Image createTrayIconImage (const void* data, size_t size);

// The right click's menu: "显示窗口", the preset submenu "切换已保存的预设" (while a provider is
// installed), "设置…", "退出". Each item acts through its own action.
juce::PopupMenu createTrayMenu();

} // namespace dravik::gui
