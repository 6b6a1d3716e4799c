#pragma once

// Share links into the running program: importShareLink applies a link to the main view, and the
// inbox watcher hands it the links a second instance dropped into the preset inbox. Message thread.

#include "platform/MessageBoxRequest.h"
#include "presets/PresetInbox.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

class MainComponent;

// Where a link goes, as the program finds it when the link arrives.
struct ShareLinkTarget
{
    std::function<void()> bringWindowForward; // the main window, shown and in front with the keyboard
    MainComponent* view = nullptr;            // the main view, when the editor is one
    DravikAudioProcessor* processor = nullptr; // without a view: the holder's processor, or none
    // The "分享链接无效" box; empty: the framework's alert window.
    std::function<void (const platform::MessageBoxRequest&)> showMessageBox;
};

// An empty text only brings the window forward. An unusable link shows "分享链接无效" and changes
// nothing. A usable one brings the window forward and applies its EQ text to the edited side,
// without scheduling an autosave; text with errors changes nothing and is reported as a failure.
void importShareLink (const juce::String& text, const ShareLinkTarget& target);

// A hand-over file's link; one too large to read is an unusable link.
void importHandOver (const InboxItem& item, const ShareLinkTarget& target);

// Every 500 ms, the next hand-over file of the inbox to `onItem`, one per tick.
class PresetInboxWatcher : private juce::Timer
{
public:
    static constexpr int intervalMs = 500;

    PresetInboxWatcher (PresetInbox inboxToWatch, std::function<void (const InboxItem&)> onItemToUse);
    ~PresetInboxWatcher() override;

    void start() { startTimer (intervalMs); }
    // One tick now (what the timer runs).
    void tick();

private:
    void timerCallback() override { tick(); }

    PresetInbox inbox;
    std::function<void (const InboxItem&)> onItem;
};

// The process's one watcher of getPresetInboxFolder(), started on the first call; later calls do
// nothing. `findTarget` is asked for the target each time a link arrives.
void startPresetInboxWatcher (std::function<ShareLinkTarget()> findTarget);

} // namespace dravik::gui
