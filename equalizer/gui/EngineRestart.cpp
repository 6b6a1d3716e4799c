/*
 * Restarts the audio engine by stopping the running one, checking that a launch command exists and
 * starting a detached instance, with a message box for each outcome. A failed channel rebuild
 * falls back on the same restart before it reports its own error.
 */
#include "gui/EngineRestart.h"

#include "platform/system/EngineProcess.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

namespace dravik::gui
{

namespace
{
    void tell (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text, const juce::String& button)
    {
        // Returns without waiting for the user, so the callers carry on while the box is open.
        juce::AlertWindow::showMessageBoxAsync (icon, title, text, button);
    }
} // namespace

void restartAudioEngine()
{
    const auto title = juce::String::fromUTF8 ("重启音频引擎");
    const auto ok = juce::String::fromUTF8 ("确定");
    platform::stopAnyEngine();
    if (platform::buildEngineCommandLine().empty())
    {
        const auto refused = platform::describeRefusedEngine();
        // A stated refusal reason takes precedence; the generic "not found" text appears only when
        // there is none.
        tell (juce::MessageBoxIconType::WarningIcon, title,
              juce::String::fromUTF8 (refused.empty() ? "找不到虚拟声卡引擎 Lunthe.exe。" : refused.c_str()), ok);
        return;
    }
    std::string error;
    // startEngineDetached already gives the engine its 1500 ms to come up.
    if (platform::startEngineDetached (error))
        tell (juce::MessageBoxIconType::InfoIcon, title, juce::String::fromUTF8 ("音频引擎已重启，校准通道正在重新连接。"), ok);
    else
        tell (juce::MessageBoxIconType::WarningIcon, title, juce::String::fromUTF8 ("引擎启动失败，请查看 logs\\Mornell-channel.log。"), ok);
}

void onRebuildFinished (bool ok, const std::string& error)
{
    if (ok)
        return;
    // The restart's own box is requested first, then the one with the rebuild error, so a failure
    // yields two messages.
    restartAudioEngine();
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, juce::String::fromUTF8 ("重置音频引擎"),
                                            juce::String::fromUTF8 ("重置失败：") + "\n" + juce::String::fromUTF8 (error.c_str()));
}

} // namespace dravik::gui
