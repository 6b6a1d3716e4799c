/*
 * Takes share link text from a caller or from the polled inbox, parses it, and either makes a new
 * preset through the view's operations or, without a view, applies the curve straight to the
 * processor. Outcomes become message boxes that pass through show(), which hands them to the
 * target's report queue when it has one and displays them directly otherwise. The queue relies on
 * every shower calling onClosed, since that call alone releases the boxes that wait.
 */
#include "gui/ShareLinkImport.h"

#include "gui/CentreOver.h"
#include "gui/MainComponent.h"
#include "params/Utf8Literal.h"
#include "presets/EqTextReader.h"
#include "presets/PresetApply.h"
#include "presets/ShareLink.h"
#include "processor/PluginProcessor.h"

#include <memory>

namespace dravik::gui
{

namespace
{
using Box = platform::MessageBoxRequest;

void showFrameworkBox (const Box& box, juce::Component* over, std::function<void()> onClosed)
{
    const auto icon = box.icon == Box::Icon::warning ? juce::MessageBoxIconType::WarningIcon : juce::MessageBoxIconType::InfoIcon;
    const auto button = box.buttons.empty() ? juce::String() : box.buttons.front().text;
    // The result number is ignored: however the box is dismissed, it counts as closed and the
    // queue moves on.
    juce::AlertWindow::showMessageBoxAsync (icon, box.title, box.message, button, over,
                                            juce::ModalCallbackFunction::create ([onClosed] (int) { if (onClosed) onClosed(); }));
    CentreOver::startForNewestModal (over);
}

ShareLinkReports::Show showerOf (const ShareLinkTarget& target)
{
    if (target.showMessageBox)
        return target.showMessageBox;

    // The returned function may be kept and run after the view is gone; the safe pointer then
    // yields null and the box is shown without an owner.
    juce::Component::SafePointer<juce::Component> over (target.view);
    return [over] (const Box& box, std::function<void()> onClosed) { showFrameworkBox (box, over.getComponent(), std::move (onClosed)); };
}

void show (const Box& box, const ShareLinkTarget& target)
{
    if (target.reports != nullptr)
        target.reports->report (box, showerOf (target));
    else
        showerOf (target) (box, {});
}

Box makeBox (Box::Icon icon, const juce::String& title, const juce::String& message)
{
    Box box;
    box.icon = icon;
    box.title = title;
    box.message = message;
    box.buttons = { { utf8 ("确定"), 1, Box::Shortcut::returnKey } };
    return box;
}

void showInvalidLink (int error, const ShareLinkTarget& target)
{
    show (makeBox (Box::Icon::warning, utf8 ("分享链接无效"), presetLinkErrorText (error) + "\n\n" + utf8 ("当前设置没有改动。")), target);
}
} // namespace

void ShareLinkReports::report (const Box& box, Show show)
{
    // Stored even when the box has to wait, so the waiting boxes are later shown by the way of
    // showing that came with the newest report.
    lastShow = std::move (show);

    if (boxOpen)
    {
        waiting.push_back (box);
        return;
    }

    // Set before showing, so a shower that calls onClosed at once still leaves the flag false. The
    // weak reference makes a late close harmless when this object has already been destroyed.
    boxOpen = true;
    lastShow (box, [weak = juce::WeakReference<ShareLinkReports> (this)] { if (weak != nullptr) weak->closed(); });
}

void ShareLinkReports::closed()
{
    boxOpen = false;

    if (waiting.empty() || ! lastShow)
        return;

    // A single waiting box is shown unchanged; two or more are merged into one.
    const auto next = waiting.size() == 1 ? waiting.front() : summarise (waiting);
    // Emptied before reporting, so boxes that arrive while the next one is open start a new batch.
    // `next` is a copy and survives the clearing.
    waiting.clear();
    report (next, lastShow);
}

Box ShareLinkReports::summarise (const std::vector<Box>& boxes)
{
    Box summary;
    summary.icon = Box::Icon::info;
    summary.title = utf8 ("又收到 ") + juce::String ((int) boxes.size()) + utf8 (" 个分享链接");
    summary.buttons = { { utf8 ("确定"), 1, Box::Shortcut::returnKey } };

    // At most this many lines; the rest are counted.
    constexpr size_t listed = 12;

    for (size_t i = 0; i < boxes.size(); ++i)
    {
        // Checked for every box, including those past the listed twelve, so a warning that is only
        // counted still changes the icon.
        if (boxes[i].icon == Box::Icon::warning)
            summary.icon = Box::Icon::warning;

        if (i < listed)
        {
            // Only the first line fits the list, which is why importShareLink puts the outcome at
            // the top of its messages.
            const auto firstLine = boxes[i].message.upToFirstOccurrenceOf ("\n", false, false);
            summary.message << (i > 0 ? "\n" : "") << utf8 ("· ") << boxes[i].title << utf8 ("：") << firstLine;
        }
    }

    // With 15 boxes, twelve are listed and this line counts the other 3.
    if (boxes.size() > listed)
        summary.message << "\n" << utf8 ("……另有 ") << juce::String ((int) (boxes.size() - listed)) << utf8 (" 个");

    return summary;
}

void importShareLink (const juce::String& text, const ShareLinkTarget& target)
{
    if (text.trim().isEmpty())
    {
        if (target.bringWindowForward)
            target.bringWindowForward();
        return;
    }

    const auto link = parsePresetLink (text);

    if (link.error != PresetLink::usable)
    {
        showInvalidLink (link.error, target);
        return;
    }

    if (target.bringWindowForward)
        target.bringWindowForward();

    const auto imported = parseEqText (link.content);
    // A refusal is asked for only when parsing gave no errors, so errors take precedence and
    // `usable` needs both to be absent.
    const auto refusal = imported.errors.isEmpty() ? PresetOperations::importRefusal (imported) : juce::String();
    const auto usable = imported.errors.isEmpty() && refusal.isEmpty();

    if (target.view != nullptr)
    {
        auto& presets = target.view->getPresets();
        const auto title = link.title.isNotEmpty() ? link.title : utf8 ("分享链接");

        if (! imported.errors.isEmpty())
        {
            show (PresetOperations::makeImportResultBox (utf8 ("导入失败：") + title, imported, false), target);
            return;
        }

        if (refusal.isNotEmpty())
        {
            show (makeBox (Box::Icon::warning, utf8 ("导入失败：") + title, refusal), target);
            return;
        }

        // The link's curve becomes a preset of its own: it never lands in the one that was active.
        const auto previous = presets.isUserPresetActive() ? presets.getActivePresetName() : juce::String();
        juce::String stored;
        // `previous` had to be read before this call, because a success makes the new preset the
        // active one.
        const auto created = presets.importAsNewPreset (title, imported, stored);
        // Built as a success in either case, since the settings are applied even when storing
        // fails; the failure branch below then raises the icon to a warning.
        auto box = PresetOperations::makeImportResultBox (PresetOperations::importedTitle (imported) + title, imported, true);

        if (created.wasOk())
        {
            box.title << utf8 ("（已存为新预设「") << stored << utf8 ("」）");
            box.message = utf8 ("已存为新预设「") + stored + utf8 ("」并切换到它")
                        + (previous.isNotEmpty() ? utf8 ("；原来的预设「") + previous + utf8 ("」没有改动。") : utf8 ("。"))
                        + "\n\n" + box.message;
        }
        else
        {
            box.icon = Box::Icon::warning;
            box.message = utf8 ("设置已应用，但没能存为新预设：") + created.getErrorMessage()
                        + (previous.isNotEmpty() ? utf8 ("\n原来的预设「") + previous + utf8 ("」没有改动。") : juce::String())
                        + "\n\n" + box.message;
        }

        show (box, target);
        return;
    }

    // No view to report to: a text with errors is not applied either.
    if (target.processor != nullptr && usable)
        applyImportedPreset (*target.processor, imported);
}

void importHandOver (const InboxItem& item, const ShareLinkTarget& target)
{
    // The item's text is not looked at here; the size error goes through the same box as a link
    // that fails to parse.
    if (item.oversized)
        showInvalidLink (PresetLink::tooLarge, target);
    else
        importShareLink (item.text, target);
}

PresetInboxWatcher::PresetInboxWatcher (PresetInbox inboxToWatch, std::function<void (const InboxItem&)> onItemToUse)
    : inbox (std::move (inboxToWatch)), onItem (std::move (onItemToUse))
{
}

// Stops the ticks before the inbox and the callback they use are destroyed.
PresetInboxWatcher::~PresetInboxWatcher() { stopTimer(); }

void PresetInboxWatcher::tick()
{
    // At most one item per tick, so four waiting files take about two seconds to work through.
    if (auto item = inbox.takeNext(); item && onItem)
        onItem (*item);
}

namespace
{
// The process's watcher; the framework deletes it at its shutdown, before the message thread ends.
struct InboxWatcherOwner : juce::DeletedAtShutdown
{
    // Clears the pointer so that it never dangles once the framework has deleted the owner.
    ~InboxWatcherOwner() override { instance = nullptr; }

    std::unique_ptr<PresetInboxWatcher> watcher;
    static inline InboxWatcherOwner* instance = nullptr;
};
} // namespace

void startPresetInboxWatcher (std::function<ShareLinkTarget()> findTarget, std::function<void (const juce::String&)> log)
{
    // The first call's arguments stay in force; those of later calls are dropped.
    if (InboxWatcherOwner::instance != nullptr)
        return;

    // No delete is needed here: the DeletedAtShutdown base registers the object for deletion, and
    // `instance` only points to it.
    InboxWatcherOwner::instance = new InboxWatcherOwner();
    auto& watcher = InboxWatcherOwner::instance->watcher;
    PresetInbox inbox (getPresetInboxFolder());
    // Set before the inbox is moved into the watcher, which keeps it private from then on.
    inbox.log = std::move (log);
    watcher = std::make_unique<PresetInboxWatcher> (std::move (inbox),
                                                    [findTarget = std::move (findTarget)] (const InboxItem& item)
                                                    {
                                                        // Asked anew for each item, so no pointer to an
                                                        // earlier view is kept. With an empty target a
                                                        // usable link has no effect, while an unusable one
                                                        // still shows its box.
                                                        importHandOver (item, findTarget ? findTarget() : ShareLinkTarget {});
                                                    });
    watcher->start();
}

} // namespace dravik::gui
