// The shell's boxes on a private X server, as the framework shows them: the new-version offer
// with its two buttons and their keys, and the export's failure box.

#include "standalone/ShellMessageBox.h"

#include "platform/DiagnosticsExport.h"
#include "platform/UpdateCheck.h"
#include "presets/tests/MessagePump.h"
#include "tests/XErrorTolerance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace
{

using namespace dravik;
using test::pumpUntil;

// As the key reaches the focused window (the box keeps the method to itself).
void press (juce::AlertWindow& box, int key) { static_cast<juce::Component&> (box).keyPressed (juce::KeyPress (key)); }

// The frontmost modal component, or null when there is none or it is not an alert window. The
// pointer is not owned and is invalid once the box closes, so fetch it again for each box.
juce::AlertWindow* shownBox()
{
    return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
}

// Keeps the order of the box's children, which the tests rely on when they index the buttons.
juce::Array<juce::TextButton*> buttonsOf (juce::AlertWindow& box)
{
    juce::Array<juce::TextButton*> buttons;
    for (auto* child : box.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button);
    return buttons;
}

// One GUI initialiser serves the whole suite, and the tests are skipped when there is no display
// to show a box on.
class ShellBoxOnScreen : public testing::Test
{
protected:
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    static void SetUpTestSuite()
    {
        test::tolerateXErrors();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    // Shuts the GUI down while the test program is still running, instead of leaving it to static
    // destruction.
    static void TearDownTestSuite() { gui.reset(); }

    void SetUp() override
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            GTEST_SKIP() << "no display (xvfb-run is missing)";
    }
};

TEST_F (ShellBoxOnScreen, NewVersionOfferReturnDownloadsEscapeWaits)
{
    const std::pair<int, int> keys[] = { { juce::KeyPress::returnKey, 1 }, { juce::KeyPress::escapeKey, 0 } };
    for (const auto& [key, expected] : keys)
    {
        // Both 0 and 1 are valid answers, so -1 marks that none has arrived.
        int result = -1;
        showMessageBox (platform::makeNewVersionPrompt ("1.0.9", "1.1.0"), [&] (int r) { result = r; });
        ASSERT_TRUE (pumpUntil ([] { return shownBox() != nullptr; }));
        auto* box = shownBox();
        EXPECT_EQ (box->getName(), juce::String::fromUTF8 ("发现新版本"));
        EXPECT_EQ (box->getAlertType(), juce::MessageBoxIconType::InfoIcon);
        const auto buttons = buttonsOf (*box);
        ASSERT_EQ (buttons.size(), 2);
        EXPECT_EQ (buttons[0]->getButtonText(), juce::String::fromUTF8 ("前往官网下载"));
        EXPECT_TRUE (buttons[0]->isRegisteredForShortcut (juce::KeyPress (juce::KeyPress::returnKey)));
        EXPECT_EQ (buttons[1]->getButtonText(), juce::String::fromUTF8 ("以后再说"));
        EXPECT_TRUE (buttons[1]->isRegisteredForShortcut (juce::KeyPress (juce::KeyPress::escapeKey)));

        // Return must give 1, the download, and Escape 0, the postponement.
        press (*box, key);
        // Waits for the answer and for the box to go. Otherwise the next round could pick up the
        // old box, or a late callback could write to a result that has left its scope.
        EXPECT_TRUE (pumpUntil ([&] { return result != -1 && shownBox() == nullptr; }));
        EXPECT_EQ (result, expected);
    }
}

TEST_F (ShellBoxOnScreen, ExportIntoAFolderThatCannotExistShowsTheFailure)
{
    juce::TemporaryFile blocker;
    ASSERT_TRUE (blocker.getFile().replaceWithText ("a file"));
    // A path below a regular file: its parent can never be a folder, so writing fails whatever the
    // user's permissions are.
    const auto target = blocker.getFile().getChildFile ("Mornell.zip");
    const auto result = platform::writeDiagnosticsArchive (target, { {}, {}, {} }, "x\n");
    ASSERT_TRUE (result.failed());

    // No callback is passed; the box must still close normally on Return.
    showMessageBox (platform::describeDiagnosticsExport (target, result), nullptr);
    ASSERT_TRUE (pumpUntil ([] { return shownBox() != nullptr; }));
    auto* box = shownBox();
    EXPECT_EQ (box->getName(), juce::String::fromUTF8 ("导出日志"));
    EXPECT_EQ (box->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (buttonsOf (*box).size(), 1);
    press (*box, juce::KeyPress::returnKey);
    // Leaves no modal box behind for a following test to find.
    EXPECT_TRUE (pumpUntil ([] { return shownBox() == nullptr; }));
}

} // namespace
