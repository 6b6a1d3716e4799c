// The shell's boxes on a private X server, as the framework shows them: the new-version offer
// with its two buttons and their keys, and the export's failure box.

#include "standalone/ShellMessageBox.h"

#include "gui/LookAndFeel.h"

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

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// As the key reaches the focused window (the box keeps the method to itself).
void press (juce::AlertWindow& box, int key) { static_cast<juce::Component&> (box).keyPressed (juce::KeyPress (key)); }

juce::AlertWindow* shownBox()
{
    return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
}

juce::Array<juce::TextButton*> buttonsOf (juce::AlertWindow& box)
{
    juce::Array<juce::TextButton*> buttons;
    for (auto* child : box.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button);
    return buttons;
}

class ShellBoxOnScreen : public testing::Test
{
protected:
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    static void SetUpTestSuite()
    {
        test::tolerateXErrors();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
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

        press (*box, key);
        EXPECT_TRUE (pumpUntil ([&] { return result != -1 && shownBox() == nullptr; }));
        EXPECT_EQ (result, expected);
    }
}

TEST_F (ShellBoxOnScreen, ExportIntoAFolderThatCannotExistShowsTheFailure)
{
    juce::TemporaryFile blocker;
    ASSERT_TRUE (blocker.getFile().replaceWithText ("a file"));
    const auto target = blocker.getFile().getChildFile ("Mornell.zip");
    const auto result = platform::writeDiagnosticsArchive (target, { {}, {}, {} }, "x\n");
    ASSERT_TRUE (result.failed());

    showMessageBox (platform::describeDiagnosticsExport (target, result), nullptr);
    ASSERT_TRUE (pumpUntil ([] { return shownBox() != nullptr; }));
    auto* box = shownBox();
    EXPECT_EQ (box->getName(), juce::String::fromUTF8 ("导出日志"));
    EXPECT_EQ (box->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (buttonsOf (*box).size(), 1);
    press (*box, juce::KeyPress::returnKey);
    EXPECT_TRUE (pumpUntil ([] { return shownBox() == nullptr; }));
}

// A pixel of an alert icon's colour (warning amber or the framework's red, accent violet or the
// framework's teal), never of the box's dark background or its white-grey text.
bool isIconPixel (juce::Colour c)
{
    const int r = c.getRed(), g = c.getGreen(), b = c.getBlue();
    const bool warm = r > g + 40 && r > b + 80;
    const bool cool = b > r + 40 || (std::abs (b - g) < 40 && g > r + 60);
    return warm || cool;
}

struct AlertShot
{
    juce::Image image;
    juce::Rectangle<int> tickBox; // empty without one
};

// An alert window as the framework lays it out (inside a 1200 x 900 parent, as on a screen),
// painted by `lookAndFeel` through the window's own paint.
AlertShot paintAlert (juce::LookAndFeel& lookAndFeel, juce::MessageBoxIconType icon, bool withTickBox)
{
    juce::Component screen;
    screen.setSize (1200, 900);
    juce::AlertWindow alert (utf8 ("关闭窗口"), utf8 ("点关闭按钮之后要怎么做？这一行写得长一些，好让文字换行。"), icon);
    alert.setLookAndFeel (&lookAndFeel);
    screen.addChildComponent (alert);
    juce::ToggleButton remember (utf8 ("记住我的选择"));
    remember.setSize (200, 24);
    if (withTickBox)
        alert.addCustomComponent (&remember);
    alert.addButton (utf8 ("隐藏到托盘"), 1);
    alert.addButton (utf8 ("退出"), 2);
    // Laid out, then hidden: its own tick is drawn in the accent colour; the box must stay clear
    // of the icon, whatever lies there.
    remember.setVisible (false);
    AlertShot shot;
    shot.image = alert.createComponentSnapshot (alert.getLocalBounds(), false);
    if (withTickBox)
        shot.tickBox = remember.getBounds();
    alert.setLookAndFeel (nullptr);
    return shot;
}

// The framework's alert box drew a 130 px icon from (-13, -13): cut at the box's edge and lying
// under the title, the text and a question's tick box. The icon now sits whole in the free column
// left of the text, above the buttons and any tick box.
TEST_F (ShellBoxOnScreen, AlertIconSitsWholeBesideTheTextAndClearOfTheTickBox)
{
    gui::LookAndFeel editorLook;
    gui::AlertLookAndFeel programDefault;
    for (auto* lookAndFeel : { static_cast<juce::LookAndFeel*> (&editorLook), static_cast<juce::LookAndFeel*> (&programDefault) })
        for (const auto icon : { juce::MessageBoxIconType::WarningIcon, juce::MessageBoxIconType::InfoIcon, juce::MessageBoxIconType::QuestionIcon })
            for (const bool tickBox : { false, true })
            {
                const auto shot = paintAlert (*lookAndFeel, icon, tickBox);
                const auto& image = shot.image;
                ASSERT_TRUE (image.isValid());
                int inColumn = 0, outside = 0, atEdge = 0, onTickBox = 0;
                for (int y = 0; y < image.getHeight(); ++y)
                    for (int x = 0; x < image.getWidth(); ++x)
                        if (isIconPixel (image.getPixelAt (x, y)))
                        {
                            (x < 81 ? inColumn : outside)++;
                            if (x < 4 || y < 4)
                                ++atEdge;
                            if (shot.tickBox.contains (x, y))
                                ++onTickBox;
                        }
                const auto what = juce::String ((int) icon) + (tickBox ? " with tick box" : "");
                EXPECT_GT (inColumn, 400) << what;   // drawn, and not a sliver
                EXPECT_EQ (outside, 0) << what;      // nothing under the title or text
                EXPECT_EQ (atEdge, 0) << what;       // not cut at the box's edge
                EXPECT_EQ (onTickBox, 0) << what;    // the tick box stays clear
            }
}

} // namespace
