/*
 * Walks the component trees of the desktop's top-level windows on a timer and swaps a few fixed
 * English texts for Chinese ones from one shared table. Repeated sweeps also reach windows and
 * controls created after the fixer starts, and a tick count ends the sweeping without outside
 * help.
 */
#include "standalone/StandaloneTextFixer.h"

#include "params/Utf8Literal.h"

#include <array>

namespace dravik::gui
{

StandaloneTextFixer::StandaloneTextFixer() { startTimer (intervalMs); }

StandaloneTextFixer::~StandaloneTextFixer() { stopTimer(); }

void StandaloneTextFixer::timerCallback()
{
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = desktop.getComponent (i))
                replaceTextsRecursively (*window);

        // Counted after the sweep, so the twelfth tick still does its work before the timer stops.
        if (++tickCount >= lastTick)
            stopTimer();
}

std::span<const TextReplacement> getTextReplacements()
{
    // Built on first use; a function-local static is initialised once even when threads race.
    static const std::array<TextReplacement, 5> replacements { {
        { "Options", utf8 ("设置") },
        { "Audio input is muted to avoid feedback loop", utf8 ("为避免回授啸叫，音频输入已静音") },
        { "Settings...", utf8 ("设置…") },
        { "Feedback Loop:", utf8 ("回授风险：") },
        { "Mute audio input", utf8 ("静音音频输入") },
    } };
    return replacements;
}

void replaceTextsRecursively (juce::Component& component)
{
    for (const auto& pair : getTextReplacements())
    {
        if (auto* button = dynamic_cast<juce::Button*> (&component))
        {
            // A replaced text no longer equals a framework text, so later sweeps leave it alone.
            if (button->getButtonText() == pair.frameworkText)
                button->setButtonText (pair.replacement);
        }
        else if (auto* label = dynamic_cast<juce::Label*> (&component))
        {
            if (label->getText() == pair.frameworkText)
                label->setText (pair.replacement, juce::dontSendNotification);
        }
    }

    // Descends below buttons and labels too, since either can hold child components.
    for (auto* child : component.getChildren())
        replaceTextsRecursively (*child);
}

std::unique_ptr<StandaloneTextFixer> startStandaloneTextFixer()
{
    return std::make_unique<StandaloneTextFixer>();
}

} // namespace dravik::gui
