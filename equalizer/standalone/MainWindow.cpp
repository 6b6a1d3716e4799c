#include "standalone/MainWindow.h"

#include "params/Utf8Literal.h"
#include "platform/ShellServices.h"
#include "standalone/StandaloneTextFixer.h"
#include "standalone/WindowPlacement.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <optional>
#include <vector>

namespace dravik
{

namespace
{

juce::PropertySet* holderSettings()
{
    auto* holder = juce::StandalonePluginHolder::getInstance();
    return holder != nullptr ? holder->settings.get() : nullptr;
}

void hideMainWindow()
{
    if (auto* window = findMainWindow())
        window->setVisible (false);
}

// Result 1 quits, 2 hides; 0 (Escape, or closed by the program) leaves everything as it was.
void onCloseDialogResult (int result, bool remember)
{
    if (result != 1 && result != 2)
        return;

    if (remember)
        setCloseAction (holderSettings(), result == 2 ? 1 : 0);

    // Posted, so the question has gone before the window hides or the program quits.
    juce::MessageManager::callAsync ([toTray = result == 2] { applyCloseChoice (toTray); });
}

// The open close question, if any: closing again while it waits brings it forward instead of
// stacking a second one.
juce::Component::SafePointer<juce::AlertWindow> openQuestion;

void askWhatClosingDoes()
{
    if (openQuestion != nullptr)
    {
        openQuestion->toFront (true);
        return;
    }

    auto* question = new juce::AlertWindow (utf8 ("关闭窗口"), utf8 ("点关闭按钮之后要怎么做？"), juce::MessageBoxIconType::QuestionIcon);
    openQuestion = question;
    question->addButton (utf8 ("直接退出"), 1);
    question->addButton (utf8 ("隐藏到托盘"), 2);

    // The box shows the tick box but does not own it; the callback keeps it until the box is gone.
    // Without a component name: the box would print a named component's name above it as a caption.
    auto remember = std::make_shared<juce::ToggleButton>();
    remember->setButtonText (utf8 ("记住我的选择"));
    remember->setSize (200, 24);
    question->addCustomComponent (remember.get());

    question->enterModalState (true,
                               juce::ModalCallbackFunction::create ([remember] (int result)
                                                                    { onCloseDialogResult (result, remember->getToggleState()); }),
                               true);
}

// The displays' work areas, the primary one first.
std::vector<juce::Rectangle<int>> displayWorkAreas()
{
    std::vector<juce::Rectangle<int>> areas;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (const auto* primary = displays.getPrimaryDisplay())
        areas.push_back (primary->userArea);
    for (const auto& display : displays.displays)
        if (! display.isMain)
            areas.push_back (display.userArea);
    return areas;
}

// The position the framework stored at the last quit ("windowX", "windowY"), if any.
std::optional<juce::Point<int>> savedWindowPosition (juce::PropertySet* settings)
{
    if (settings == nullptr || ! settings->containsKey ("windowX") || ! settings->containsKey ("windowY"))
        return std::nullopt;
    return juce::Point<int> { settings->getIntValue ("windowX"), settings->getIntValue ("windowY") };
}

class DravikStandaloneWindow : public juce::StandaloneFilterWindow,
                               private juce::Timer
{
public:
    DravikStandaloneWindow (const juce::String& title, juce::Colour background, juce::PropertySet* settings)
        : StandaloneFilterWindow (title, background, settings, false)
    {
        // The framework sized the window for its own title bar and borders around the editor;
        // without them the editor keeps its size and the window shrinks to it.
        const auto contentSize = getContentComponent() != nullptr ? getContentComponent()->getBounds() : juce::Rectangle<int>();
        setUsingNativeTitleBar (true);
        if (! contentSize.isEmpty())
            setContentComponentSize (contentSize.getWidth(), contentSize.getHeight());
        hideOptionsButton (*this);
        // The framework's texts in this window are renamed now, not by the fixer's later ticks.
        gui::replaceTextsRecursively (*this);

        // The framework kept the whole window on one screen by moving it, and counted its own title
        // bar: the window goes where it was left (title bar on screen), at a size that fits.
        placement.width = getWidth();
        placement.height = getHeight();
        int width = 0, height = 0;
        if (getSavedWindowSize (pluginHolder->settings.get(), width, height))
        {
            placement.width = width;
            placement.height = height;
        }
        placement.savedPosition = savedWindowPosition (pluginHolder->settings.get());
        placeOnScreen();
        // Where the system tells the frame only once the window is shown (X11), the window is
        // placed again with the real one.
        if (! frameKnown)
            framePlacement.startTimer (50);
    }

    ~DravikStandaloneWindow() override
    {
        framePlacement.stopTimer();
        stopTimer();
    }

    void resized() override
    {
        StandaloneFilterWindow::resized();
        // The size is stored once a run of resizes has ended.
        startTimer (500);
    }

    void closeButtonPressed() override
    {
        const auto choice = getCloseAction (pluginHolder->settings.get());

        if (! choice.chosen)
            askWhatClosingDoes();
        else if (choice.toTray)
            hideMainWindow();
        else
            quitApplication();
    }

private:
    void timerCallback() override
    {
        stopTimer();
        saveWindowSize (pluginHolder->settings.get(), getWidth(), getHeight());
    }

    // The system's frame around the window when it says what it is.
    std::optional<juce::BorderSize<int>> systemFrame() const
    {
        if (auto* peer = getPeer())
            if (const auto frame = peer->getFrameSizeIfPresent(); frame && ! frame->isEmpty())
                return *frame;
        return std::nullopt;
    }

    void placeOnScreen()
    {
        const auto frame = systemFrame();
        frameKnown = frame.has_value();
        placement.workAreas = displayWorkAreas();
        placement.frame = frame.value_or (assumedWindowFrame());
        const auto bounds = placeWindow (placement);

        // The editor's smallest size follows its screen without the frame; below it, dragging the
        // window edge would make the window larger than the screen again.
        if (auto* editor = pluginHolder->processor != nullptr ? pluginHolder->processor->getActiveEditor() : nullptr)
            if (auto* limits = editor->getConstrainer())
                if (limits->getMinimumWidth() > bounds.getWidth() || limits->getMinimumHeight() > bounds.getHeight())
                    editor->setResizeLimits (std::min (limits->getMinimumWidth(), bounds.getWidth()),
                                             std::min (limits->getMinimumHeight(), bounds.getHeight()),
                                             limits->getMaximumWidth(), limits->getMaximumHeight());
        setBounds (bounds);
    }

    // Polls for the frame for five seconds after construction; places the window once with it.
    struct FramePlacement : juce::Timer
    {
        explicit FramePlacement (DravikStandaloneWindow& w) : window (w) {}
        void timerCallback() override
        {
            const bool known = window.systemFrame().has_value();
            if (! known && ++ticks <= 100)
                return;
            stopTimer();
            if (known && window.isShowing())
            {
                window.placement.width = window.getWidth();
                window.placement.height = window.getHeight();
                window.placeOnScreen();
            }
        }
        DravikStandaloneWindow& window;
        int ticks = 0;
    };

    WindowPlacementRequest placement;
    bool frameKnown = false;
    FramePlacement framePlacement { *this };
};

} // namespace

std::unique_ptr<juce::StandaloneFilterWindow> createMainWindow (const juce::String& title, juce::Colour background,
                                                                juce::PropertySet* settings)
{
    return std::make_unique<DravikStandaloneWindow> (title, background, settings);
}

juce::StandaloneFilterWindow* findMainWindow()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = dynamic_cast<juce::StandaloneFilterWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return window;

    return nullptr;
}

void hideOptionsButton (juce::Component& window)
{
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            if (button->getButtonText() == "Options")
                button->setVisible (false);
}

void quitApplication()
{
    if (auto* window = findMainWindow())
        window->pluginHolder->savePluginState();

    juce::JUCEApplicationBase::quit();
}

void applyCloseChoice (bool toTray)
{
    if (toTray)
        hideMainWindow();
    else
        quitApplication();
}

void showMainWindow()
{
    if (auto* window = findMainWindow())
    {
        window->setVisible (true);
        window->toFront (true);
    }
}

} // namespace dravik
