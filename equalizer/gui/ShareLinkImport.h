#pragma once

// Share links into the running program: importShareLink applies a link to the main view, and the
// inbox watcher hands it the links a second instance dropped into the preset inbox. Message thread.

#include "platform/MessageBoxRequest.h"
#include "presets/PresetInbox.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace dravik
{
class DravikAudioProcessor;
}

namespace dravik::gui
{

class MainComponent;

// The boxes of the links that arrive: one box at a time. What arrives while one is open waits, and
// when it is closed one box sums up everything that waited.
class ShareLinkReports
{
public:
    // Shows a box; `onClosed` runs once it has been dismissed.
    using Show = std::function<void (const platform::MessageBoxRequest&, std::function<void()> onClosed)>;

    void report (const platform::MessageBoxRequest& box, Show show);
    bool isBoxOpen() const noexcept { return boxOpen; }

    // The box that sums up several waiting ones.
    static platform::MessageBoxRequest summarise (const std::vector<platform::MessageBoxRequest>& boxes);

private:
    void closed();

    bool boxOpen = false;
    Show lastShow;
    std::vector<platform::MessageBoxRequest> waiting;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ShareLinkReports)
};

// Where a link goes, as the program finds it when the link arrives.
struct ShareLinkTarget
{
    std::function<void()> bringWindowForward; // the main window, shown and in front with the keyboard
    MainComponent* view = nullptr;            // the main view, when the editor is one
    DravikAudioProcessor* processor = nullptr; // without a view: the holder's processor, or none
    // Shows a box; empty: the framework's alert window, centred over the view when there is one.
    ShareLinkReports::Show showMessageBox;
    // One box at a time; null: each link its own box.
    ShareLinkReports* reports = nullptr;
};

// An empty text only brings the window forward. An unusable link shows "分享链接无效" and changes
// nothing. A usable one brings the window forward; its EQ text becomes a new user preset named
// after the link's title, made the active one (the preset that was active is left as it was). Text
// with errors, or without a filter to load, changes nothing and is reported as a failure.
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
// `log` (may be empty) gets one line when the inbox starts being refused.
void startPresetInboxWatcher (std::function<ShareLinkTarget()> findTarget, std::function<void (const juce::String&)> log = {});

} // namespace dravik::gui
