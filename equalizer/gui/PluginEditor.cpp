/*
 * Hosts the main view in a resizable plug-in window, sized to fit the main display. When the view
 * reports that it is paused, the editor drops its tooltip window and stops the repaint fallback,
 * and restores both when it resumes. RepaintFallback watches for the display's vertical blank
 * callbacks and, while they fail to come, flushes pending repaints itself. On closing, references
 * to the editor's look are cleared before the view is destroyed.
 */
#include "gui/PluginEditor.h"

#include "processor/PluginProcessor.h"

#include <algorithm>

namespace dravik
{

namespace
{
constexpr int preferredWidth = 780;
constexpr int preferredHeight = 743;
constexpr int smallestWidth = 740;
constexpr int smallestHeight = 650;
constexpr int largestSide = 1900;

// The user area leaves out task bars and docks. Without a display the result is empty, and the
// preferred size is used unchanged.
std::optional<juce::Rectangle<int>> mainDisplayUserArea()
{
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea;

    return std::nullopt;
}
} // namespace

// Keeps minimum <= initial size on both axes. A 1280 x 680 area gives a 780 x 680 window with a
// minimum of 740 x 650; a 700 x 600 area gives 700 x 600 for both. The largest size does not
// depend on the screen.
EditorSizeRules computeEditorSizeRules (std::optional<juce::Rectangle<int>> userArea)
{
    EditorSizeRules rules;
    rules.width = preferredWidth;
    rules.height = preferredHeight;

    // A screen smaller than the preferred size shrinks the window, and with it the smallest size,
    // so the whole window stays reachable.
    if (userArea.has_value())
    {
        rules.width = std::min (rules.width, userArea->getWidth());
        rules.height = std::min (rules.height, userArea->getHeight());
    }

    rules.minWidth = std::min (rules.width, smallestWidth);
    rules.minHeight = std::min (rules.height, smallestHeight);
    rules.maxWidth = largestSide;
    rules.maxHeight = largestSide;
    return rules;
}

RepaintFallback::RepaintFallback (juce::Component& watchedComponent) : watched (watchedComponent) { setActive (true); }

RepaintFallback::~RepaintFallback()
{
    stopTimer();
    vblank.reset();
}

// Switching off also forgets the fallback mode, so the next activation starts with the ordinary
// check interval. Switching on again while active keeps the existing attachment but restarts the
// timer and the wait for a blank.
void RepaintFallback::setActive (bool active)
{
    if (! active)
    {
        stopTimer();
        vblank.reset();
        fallback = false;
        return;
    }
    if (vblank == nullptr)
        vblank = std::make_unique<juce::VBlankAttachment> (&watched, [this] { lastBlankMs = juce::Time::getMillisecondCounter(); });
    // Zero stands for no blank seen since activation, which check treats as blanks not coming.
    lastBlankMs = 0;
    startTimer (fallback ? fallbackIntervalMs : checkIntervalMs);
}

// Moves between two modes: slow checking while blanks arrive, and fast repainting while they
// don't. The fallback starts only if the watched component is showing, since a hidden one may get
// no blanks for that reason alone; the first recent blank ends it.
void RepaintFallback::check (juce::uint32 nowMs)
{
    const bool blanksCome = lastBlankMs != 0 && nowMs - lastBlankMs < (juce::uint32) checkIntervalMs;

    if (! fallback && ! blanksCome && watched.isShowing())
    {
        fallback = true;
        startTimer (fallbackIntervalMs);
    }
    else if (fallback && blanksCome)
    {
        fallback = false;
        startTimer (checkIntervalMs);
    }

    if (! fallback)
        return;

    // Pending repaints are flushed for every desktop window of this process, so open menus and
    // dialogs are drawn too. A component without a native peer is passed over.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* peer = desktop.getComponent (i)->getPeer())
            peer->performAnyPendingRepaintsNow();
}

DravikAudioProcessorEditor::DravikAudioProcessorEditor (DravikAudioProcessor& equalizer, gui::ViewServices services)
    : juce::AudioProcessorEditor (equalizer)
{
    showTooltips (true);
    setLookAndFeel (&lookAndFeel);

    // Created before setSize below, whose resized call lays it out.
    mainComponent = std::make_unique<gui::MainComponent> (equalizer, &lookAndFeel, std::move (services));
    // A tooltip window polls the mouse eight times a second: not while nobody sees the window.
    mainComponent->onPausedChanged = [this] (bool paused)
    {
        showTooltips (! paused);
        repaintFallback.setActive (! paused);
    };
    addAndMakeVisible (*mainComponent);

    const auto rules = computeEditorSizeRules (mainDisplayUserArea());
    setResizable (true, true);
    // The limits come before the size, so the first size is already held to them.
    setResizeLimits (rules.minWidth, rules.minHeight, rules.maxWidth, rules.maxHeight);
    setSize (rules.width, rules.height);
}

DravikAudioProcessorEditor::~DravikAudioProcessorEditor()
{
    tooltipWindow.reset();
    // A box this view opened (a delete confirmation, say) can still be open when the window goes,
    // at a quit from the tray or the system. It stays answerable, drawn by the default look.
    auto& desktop = juce::Desktop::getInstance();
    // Counts down and tests for null, so the loop copes with a list that shrinks on the way. The
    // comparison also matches a window that merely inherits the look.
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* window = desktop.getComponent (i); window != nullptr && &window->getLookAndFeel() == &lookAndFeel)
            window->setLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
    // Destroyed here, not with the other members, because it was given a pointer to lookAndFeel
    // and must go while that still exists.
    mainComponent.reset();
}

// Repeated calls with the same state change nothing. The tooltip window is a child of the editor
// and appears after the mouse has rested for 600 ms.
void DravikAudioProcessorEditor::showTooltips (bool on)
{
    if (! on)
        return tooltipWindow.reset();
    if (tooltipWindow != nullptr)
        return;
    tooltipWindow = std::make_unique<juce::TooltipWindow> (this, 600);
    tooltipWindow->setComponentID ("tooltipWindow");
}

void DravikAudioProcessorEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xff0f1117)); }

void DravikAudioProcessorEditor::resized()
{
    // A resize that comes before the view exists has nothing to lay out.
    if (mainComponent != nullptr)
        mainComponent->setBounds (getLocalBounds());
}

} // namespace dravik
