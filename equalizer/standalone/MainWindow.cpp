#include "standalone/MainWindow.h"

#include "params/Utf8Literal.h"
#include "platform/ShellServices.h"
#include "standalone/StandaloneTextFixer.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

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

        int width = 0, height = 0;
        if (getSavedWindowSize (pluginHolder->settings.get(), width, height))
            setBoundsConstrained (getBounds().withSize (width, height));
    }

    ~DravikStandaloneWindow() override { stopTimer(); }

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
