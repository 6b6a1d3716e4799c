// The program's main window on a private X server: the close question and what its answers do,
// the remembered close action, the options button, the framework texts it shows from the start,
// and the window size it stores.

#include "standalone/MainWindow.h"

#include "gui/PluginEditor.h"

#include "MainWindowFixture.h"
#include "standalone/SettingsDialog.h"
#include "standalone/WindowPlacement.h"
#include "presets/tests/MessagePump.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

using namespace dravik;
using test::MainWindowOnScreen;
using test::pumpUntil;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

juce::AlertWindow* shownQuestion()
{
    test::runPendingMessages();
    return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
}

template <typename ComponentType>
std::vector<ComponentType*> childrenOf (juce::Component& parent)
{
    std::vector<ComponentType*> found;
    for (auto* child : parent.getChildren())
        if (auto* typed = dynamic_cast<ComponentType*> (child))
            found.push_back (typed);
    return found;
}

template <typename ComponentType>
void collect (juce::Component& parent, std::vector<ComponentType*>& found)
{
    if (auto* typed = dynamic_cast<ComponentType*> (&parent))
        found.push_back (typed);
    for (auto* child : parent.getChildren())
        collect (*child, found);
}

juce::TextButton* buttonReading (juce::AlertWindow& box, const char* text)
{
    for (auto* button : childrenOf<juce::TextButton> (box))
        if (button->getButtonText() == utf8 (text))
            return button;
    return nullptr;
}

// On Windows the framework hands a window's repaints to the system only at a vertical blank; under
// Wine none came, so nothing after the first paint showed (the channel's failure, the format
// line). A shown window without blanks gets its repaints handed over; once blanks come (as here,
// on X), that stops again.
TEST_F (MainWindowOnScreen, RepaintsAreHandedOverOnlyWhileNoVerticalBlankComes)
{
    juce::Component shown;
    shown.setSize (200, 100);
    shown.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    shown.setVisible (true);
    RepaintFallback repaints (shown);
    ASSERT_TRUE (pumpUntil ([&shown] { return shown.isShowing(); }, 10000));

    repaints.check (juce::Time::getMillisecondCounter() + 5000); // a window whose blanks have not come yet
    EXPECT_TRUE (repaints.isHandingOverRepaints());

    EXPECT_TRUE (pumpUntil ([&repaints]
                            {
                                repaints.check (juce::Time::getMillisecondCounter());
                                return ! repaints.isHandingOverRepaints();
                            },
                            10000));

    repaints.setActive (false); // hidden: nothing is watched
    EXPECT_FALSE (repaints.isHandingOverRepaints());
}

TEST_F (MainWindowOnScreen, IsFoundAsTheMainWindow)
{
    EXPECT_EQ (findMainWindow(), nullptr);
    open();
    EXPECT_EQ (findMainWindow(), window.get());

    window->setVisible (false);
    showMainWindow();
    EXPECT_TRUE (window->isVisible());
}

// The framework's options button ("设置" after the text fixer) opened the framework's own audio
// dialog from the title bar; the system draws the title bar, and the framework's texts of the
// window are the program's before the fixer's first tick.
TEST_F (MainWindowOnScreen, HasTheSystemTitleBarNoOptionsButtonAndOurTextsFromTheStart)
{
    open();
    EXPECT_TRUE (window->isUsingNativeTitleBar());

    // The editor's own first size (capped to the screen), not grown by the framework's title bar
    // and borders that the window no longer has.
    // On a low screen it shrinks so that its frame fits too (no window manager here tells the frame).
    const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    const auto frame = window->getPeer() != nullptr && window->getPeer()->getFrameSizeIfPresent()
                           ? *window->getPeer()->getFrameSizeIfPresent()
                           : assumedWindowFrame();
    ASSERT_NE (window->getContentComponent(), nullptr);
    EXPECT_EQ (window->getWidth(), std::min (780, area.getWidth() - frame.getLeftAndRight()));
    EXPECT_EQ (window->getHeight(), std::min (743, area.getHeight() - frame.getTopAndBottom()));
    EXPECT_EQ (window->getContentComponent()->getBounds(), window->getLocalBounds());

    for (auto* button : childrenOf<juce::TextButton> (*window))
        EXPECT_FALSE (button->isVisible()) << button->getButtonText();

    std::vector<juce::Button*> buttons;
    std::vector<juce::Label*> labels;
    collect (*window, buttons);
    collect (*window, labels);
    for (auto* button : buttons)
        for (const char* english : { "Options", "Settings..." })
            EXPECT_NE (button->getButtonText(), english);
    for (auto* label : labels)
        EXPECT_NE (label->getText(), "Audio input is muted to avoid feedback loop");
}

// Closing quit at once, with no question.
TEST_F (MainWindowOnScreen, CloseAsksFirstAndRemembersTheTrayWhenTicked)
{
    open();
    window->closeButtonPressed();

    auto* question = shownQuestion();
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->getName(), utf8 ("关闭窗口"));
    EXPECT_EQ (question->getDescription(), utf8 ("关闭窗口. 点关闭按钮之后要怎么做？")); // title and message
    EXPECT_EQ (question->getAlertType(), juce::MessageBoxIconType::QuestionIcon);

    const auto buttons = childrenOf<juce::TextButton> (*question);
    ASSERT_EQ (buttons.size(), 2u);
    EXPECT_EQ (buttons[0]->getButtonText(), utf8 ("直接退出"));
    EXPECT_EQ (buttons[1]->getButtonText(), utf8 ("隐藏到托盘"));
    for (auto* button : buttons)
        for (const int key : { juce::KeyPress::returnKey, juce::KeyPress::escapeKey })
            EXPECT_FALSE (button->isRegisteredForShortcut (juce::KeyPress (key)));

    const auto ticks = childrenOf<juce::ToggleButton> (*question);
    ASSERT_EQ (ticks.size(), 1u);
    EXPECT_EQ (ticks[0]->getButtonText(), utf8 ("记住我的选择"));
    EXPECT_EQ (ticks[0]->getName(), ""); // no caption repeats its text above it
    EXPECT_EQ (ticks[0]->getBounds().getWidth(), 200);
    EXPECT_EQ (ticks[0]->getBounds().getHeight(), 24);
    EXPECT_FALSE (ticks[0]->getToggleState());

    // The window waits for the answer; closing again brings the same question forward.
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (quitRequested());
    window->closeButtonPressed();
    EXPECT_EQ (shownQuestion(), question);
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1);

    ticks[0]->setToggleState (true, juce::sendNotification);
    buttons[1]->triggerClick();
    EXPECT_TRUE (pumpUntil ([&] { return ! window->isVisible() && shownQuestion() == nullptr; }));
    EXPECT_EQ (settings.getValue ("closeAction"), "tray");
    EXPECT_FALSE (quitRequested());

    // Remembered: the next close hides at once.
    window->setVisible (true);
    window->closeButtonPressed();
    EXPECT_EQ (shownQuestion(), nullptr);
    EXPECT_FALSE (window->isVisible());
    EXPECT_FALSE (quitRequested());
}

TEST_F (MainWindowOnScreen, EscapeLeavesTheWindowAndAsksAgain)
{
    open();
    window->closeButtonPressed();
    auto* question = shownQuestion();
    ASSERT_NE (question, nullptr);
    childrenOf<juce::ToggleButton> (*question)[0]->setToggleState (true, juce::sendNotification);

    static_cast<juce::Component*> (question)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_TRUE (pumpUntil ([] { return shownQuestion() == nullptr; }));
    test::runPendingMessages();
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (settings.containsKey ("closeAction"));
    EXPECT_FALSE (quitRequested());

    window->closeButtonPressed();
    EXPECT_NE (shownQuestion(), nullptr);
}

// Every way to quit from the window saves the processor state first, as the tray's quit does.
TEST_F (MainWindowOnScreen, QuitAnswerWithoutTheTickQuitsAndAsksAgainNextTime)
{
    open();
    settings.removeValue ("filterState");
    window->closeButtonPressed();
    auto* question = shownQuestion();
    ASSERT_NE (question, nullptr);

    buttonReading (*question, "直接退出")->triggerClick();
    EXPECT_TRUE (pumpUntil ([this] { return quitRequested(); }));
    EXPECT_TRUE (settings.containsKey ("filterState"));
    EXPECT_FALSE (settings.containsKey ("closeAction"));
    EXPECT_TRUE (window->isVisible());
}

class RememberedQuit : public MainWindowOnScreen,
                       public testing::WithParamInterface<const char*>
{
};

TEST_P (RememberedQuit, ClosesWithoutAQuestion)
{
    settings.setValue ("closeAction", GetParam());
    open();
    settings.removeValue ("filterState");
    window->closeButtonPressed();

    EXPECT_EQ (shownQuestion(), nullptr);
    EXPECT_TRUE (quitRequested());
    EXPECT_TRUE (settings.containsKey ("filterState"));
}

// Only "tray" exactly hides; "Tray" is a remembered answer that quits.
INSTANTIATE_TEST_SUITE_P (StoredValues, RememberedQuit, testing::Values ("quit", "Tray"));

TEST_F (MainWindowOnScreen, SizeIsStoredOnceHalfASecondAfterTheLastResizeAndUsedNextTime)
{
    open();
    // Sizes that fit the 1024 x 600 screen with a frame around them (and the smallest height there).
    for (const auto& [width, height] : { std::pair { 900, 560 }, { 950, 560 }, { 1000, 560 } })
    {
        window->setSize (width, height);
        pumpUntil ([] { return false; }, 150);
        EXPECT_TRUE (settings.storedSizes.empty());
    }
    pumpUntil ([this] { return ! settings.storedSizes.empty(); }, 2000);
    pumpUntil ([] { return false; }, 700); // nothing more comes
    ASSERT_EQ (settings.storedSizes.size(), 1u);
    EXPECT_EQ (settings.storedSizes[0], (std::pair { 1000, 560 }));

    window.reset();
    open();
    EXPECT_EQ (window->getWidth(), 1000);
    EXPECT_EQ (window->getHeight(), 560);
}

// The faults: a window left at y = 220 came back at y = 20 (the framework moved it up until all
// of it fitted), and one left at the top came back with its title bar above the screen.
TEST_F (MainWindowOnScreen, SavedPositionComesBackWithTheTitleBarOnScreen)
{
    const auto frame = assumedWindowFrame(); // no window manager here tells the frame
    for (const auto& [savedY, expectedY] : { std::pair { 220, 220 }, { 0, frame.getTop() }, { -300, frame.getTop() } })
    {
        settings.setValue ("windowX", 100);
        settings.setValue ("windowY", savedY);
        open();
        EXPECT_EQ (window->getScreenPosition(), juce::Point<int> (100, expectedY)) << savedY;
        window.reset();
    }
}

// The fault: the settings page (690 px high, with the dialog's title bar 718) reached below the work
// area of a 768 px screen with a taskbar; on this 600 px screen it scrolls inside a dialog that lies
// wholly on the work area.
TEST_F (MainWindowOnScreen, SettingsPageFitsTheWorkArea)
{
    openSettingsDialog();
    test::runPendingMessages();
    juce::DialogWindow* dialog = nullptr;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* d = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            dialog = d;
    ASSERT_NE (dialog, nullptr);

    const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect (dialog->getScreenBounds())->userArea;
    EXPECT_TRUE (area.contains (dialog->getScreenBounds())) << dialog->getScreenBounds().toString() << " on " << area.toString();
    auto* viewport = dynamic_cast<juce::Viewport*> (dialog->getContentComponent());
    ASSERT_NE (viewport, nullptr);
    ASSERT_NE (viewport->getViewedComponent(), nullptr);
    EXPECT_EQ (viewport->getViewedComponent()->getHeight(), 690); // the page itself keeps its layout
}

} // namespace
