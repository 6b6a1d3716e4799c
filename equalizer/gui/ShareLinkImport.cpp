#include "gui/ShareLinkImport.h"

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
void showInvalidLink (int error, const ShareLinkTarget& target)
{
    platform::MessageBoxRequest box;
    box.icon = platform::MessageBoxRequest::Icon::warning;
    box.title = utf8 ("分享链接无效");
    box.message = presetLinkErrorText (error) + "\n\n" + utf8 ("当前设置没有改动。");
    box.buttons = { { utf8 ("确定"), 1, platform::MessageBoxRequest::Shortcut::returnKey } };

    if (target.showMessageBox)
        target.showMessageBox (box);
    else
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, box.title, box.message, box.buttons.front().text);
}
} // namespace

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
    const auto succeeded = imported.errors.isEmpty();

    if (target.view != nullptr)
    {
        auto& presets = target.view->getPresets();

        if (succeeded)
        {
            const PresetOperations::ScopedSuppress suppress (presets);
            applyImportedPreset (target.view->getProcessor(), imported);
        }

        const auto title = link.title.isNotEmpty() ? link.title : utf8 ("分享链接");
        presets.showImportResult ((succeeded ? utf8 ("已导入：") : utf8 ("导入失败：")) + title, imported, succeeded);
        return;
    }

    // No view to report to: a text with errors is not applied either.
    if (target.processor != nullptr && succeeded)
        applyImportedPreset (*target.processor, imported);
}

void importHandOver (const InboxItem& item, const ShareLinkTarget& target)
{
    if (item.oversized)
        showInvalidLink (PresetLink::tooLarge, target);
    else
        importShareLink (item.text, target);
}

PresetInboxWatcher::PresetInboxWatcher (PresetInbox inboxToWatch, std::function<void (const InboxItem&)> onItemToUse)
    : inbox (std::move (inboxToWatch)), onItem (std::move (onItemToUse))
{
}

PresetInboxWatcher::~PresetInboxWatcher() { stopTimer(); }

void PresetInboxWatcher::tick()
{
    if (auto item = inbox.takeNext(); item && onItem)
        onItem (*item);
}

namespace
{
// The process's watcher; the framework deletes it at its shutdown, before the message thread ends.
struct InboxWatcherOwner : juce::DeletedAtShutdown
{
    ~InboxWatcherOwner() override { instance = nullptr; }

    std::unique_ptr<PresetInboxWatcher> watcher;
    static inline InboxWatcherOwner* instance = nullptr;
};
} // namespace

void startPresetInboxWatcher (std::function<ShareLinkTarget()> findTarget)
{
    if (InboxWatcherOwner::instance != nullptr)
        return;

    InboxWatcherOwner::instance = new InboxWatcherOwner();
    auto& watcher = InboxWatcherOwner::instance->watcher;
    watcher = std::make_unique<PresetInboxWatcher> (PresetInbox (getPresetInboxFolder()),
                                                    [findTarget = std::move (findTarget)] (const InboxItem& item)
                                                    {
                                                        importHandOver (item, findTarget ? findTarget() : ShareLinkTarget {});
                                                    });
    watcher->start();
}

} // namespace dravik::gui
