/*
 * Gathers where a share link can go at this moment and passes that target to the shared import
 * code. The inbox watcher is given the lookup function itself, while a posted link looks its
 * target up when its message runs, so both see the window and editor as they are then.
 */
#include "standalone/ShareLinkIntake.h"

#include "gui/PluginEditor.h"
#include "platform/ChannelLog.h"
#include "processor/PluginProcessor.h"
#include "standalone/MainWindow.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace dravik
{

gui::ShareLinkTarget findShareLinkTarget()
{
    // Links of the command line and of the inbox share one box at a time.
    static gui::ShareLinkReports reports;

    gui::ShareLinkTarget target;
    target.bringWindowForward = showMainWindow;
    target.reports = &reports;

    auto* holder = juce::StandalonePluginHolder::getInstance();

    if (holder == nullptr || holder->processor == nullptr)
        return target;

    // The view is preferred; with no editor open, or one of another type, the cast gives null and
    // the processor is offered instead.
    if (auto* editor = dynamic_cast<DravikAudioProcessorEditor*> (holder->processor->getActiveEditor()))
        target.view = &editor->getMainComponent();
    else
        target.processor = dynamic_cast<DravikAudioProcessor*> (holder->processor.get());

    return target;
}

void startPresetInboxWatcher()
{
    gui::startPresetInboxWatcher (findShareLinkTarget, [] (const juce::String& line) { platform::logChannel (line); });
}

void postShareLink (const juce::String& link)
{
    // The link is captured by copy because the caller's string may be gone when the message runs.
    juce::MessageManager::callAsync ([link] { gui::importShareLink (link, findShareLinkTarget()); });
}

} // namespace dravik
