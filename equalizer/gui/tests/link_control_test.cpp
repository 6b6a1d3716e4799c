/*
 * Checks a left/link/right button group: how its width is shared out, which clicks reach the
 * callbacks, and how the linked and unlinked states look. The LinkControl fixture connects the two
 * callbacks to a list and a counter. triggerClick only posts a message, so a test has to run the
 * message loop before it reads either. Colours are read from the buttons, while the rings are
 * judged from a rendered image.
 */
#include "GuiHarness.h"
#include "gui/ChannelLinkControl.h"
#include "gui/LookAndFeel.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::guitest;
using dravik::params::ChannelMode;

namespace
{

TEST (ChannelLinkLayout, SideButtonsTakeUpTo22PixelsAndTheRingsTheRest)
{
    struct Row
    {
        int width, left, link, right;
    };

    // The left button is served first, then the right, and the link gets what remains: 80 gives 22
    // + 36 + 22, 30 gives 22 + 0 + 8, and a width of 10 goes to the left button alone.
    const Row rows[] = { { 30, 22, 0, 8 }, { 50, 22, 6, 22 }, { 80, 22, 36, 22 }, { 10, 10, 0, 0 }, { 0, 0, 0, 0 } };

    for (const auto& row : rows)
    {
        gui::ChannelLinkControl control;
        control.setSize (row.width, 24);
        EXPECT_EQ (control.leftButton.getBounds(), juce::Rectangle<int> (0, 0, row.left, 24)) << row.width;
        // A link button without width still has a fixed place after the left button: at width 30
        // it is (22, 0, 0, 24).
        EXPECT_EQ (control.linkButton.getBounds(), juce::Rectangle<int> (row.left, 0, row.link, 24)) << row.width;
        EXPECT_EQ (control.rightButton.getBounds(), juce::Rectangle<int> (row.width - row.right, 0, row.right, 24)) << row.width;
    }
}

struct LinkControl : testing::Test
{
    LinkControl()
    {
        control.setSize (80, 24);
        control.onSideSelected = [this] (ChannelMode mode) { sides.push_back (mode); };
        control.onLinkClicked = [this] { ++linkClicks; };
    }

    gui::ChannelLinkControl control;
    std::vector<ChannelMode> sides;
    int linkClicks = 0;
};

TEST_F (LinkControl, WhileLinkedSideClicksCallNothingAndTheLinkAlwaysReports)
{
    // The control starts linked. The link is clicked last, and messages arrive in order, so once
    // its count is 1 the side clicks have been handled too and the empty list shows they were
    // ignored.
    control.leftButton.triggerClick();
    control.rightButton.triggerClick();
    control.linkButton.triggerClick();
    runMessageLoopUntil ([this] { return linkClicks == 1; }, 1000);
    EXPECT_TRUE (sides.empty());
    EXPECT_EQ (linkClicks, 1);

    control.showChannelMode (false, ChannelMode::left);
    control.leftButton.triggerClick();
    control.rightButton.triggerClick();
    control.linkButton.triggerClick();
    // The counter carries on from the linked half, hence 2; the list holds only the clicks made
    // since unlinking.
    runMessageLoopUntil ([this] { return linkClicks == 2 && sides.size() == 2; }, 1000);
    EXPECT_EQ (sides, (std::vector<ChannelMode> { ChannelMode::left, ChannelMode::right }));
    EXPECT_EQ (linkClicks, 2);
}

TEST_F (LinkControl, StatesLightTheSidesAndMoveTheRings)
{
    const auto unlit = juce::Colour (0x8c171b24);

    struct Row
    {
        bool linked;
        ChannelMode mode;
        juce::uint32 leftColour, rightColour, leftText, rightText, rings;
    };

    // The rows run in turn on one control, so each state must also undo the one before it. Linked
    // lights both sides and the rings; unlinked lights only the chosen side and dims the rings.
    const Row rows[] = {
        { true, ChannelMode::both, 0xbf5ad0ff, 0xbfe60012, 0xffe6e9f2, 0xffe6e9f2, 0xffe6e9f2 },
        { false, ChannelMode::left, 0xbf5ad0ff, unlit.getARGB(), 0xffe6e9f2, 0xff8b93a7, 0xff8b93a7 },
        { false, ChannelMode::right, unlit.getARGB(), 0xbfe60012, 0xff8b93a7, 0xffe6e9f2, 0xff8b93a7 },
    };

    for (const auto& row : rows)
    {
        control.showChannelMode (row.linked, row.mode);
        EXPECT_EQ (control.isLinked(), row.linked);
        EXPECT_EQ (control.linkButton.isLinked(), row.linked);
        EXPECT_EQ (control.leftButton.findColour (juce::TextButton::buttonColourId).getARGB(), row.leftColour);
        EXPECT_EQ (control.rightButton.findColour (juce::TextButton::buttonColourId).getARGB(), row.rightColour);
        EXPECT_EQ (control.leftButton.findColour (juce::TextButton::textColourOffId).getARGB(), row.leftText);
        EXPECT_EQ (control.rightButton.findColour (juce::TextButton::textColourOffId).getARGB(), row.rightText);
        EXPECT_EQ (control.linkButton.findColour (juce::TextButton::textColourOffId).getARGB(), row.rings);

        // The sides show the pointing hand only while a click on them does something, which is
        // while unlinked.
        const bool pointing = control.leftButton.getMouseCursor() == juce::MouseCursor (juce::MouseCursor::PointingHandCursor);
        EXPECT_EQ (pointing, ! row.linked);
        EXPECT_EQ (control.rightButton.getMouseCursor() == juce::MouseCursor (juce::MouseCursor::PointingHandCursor), ! row.linked);
    }
}

// Columns of the rings' colour in a render of the link button: overlapping rings leave no gap
// between them, rings apart do.
int gapColumnsBetweenRings (juce::Component& button)
{
    const auto image = render (button);
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    std::vector<bool> inked ((size_t) image.getWidth(), false);

    // One pixel with alpha above 64 marks the column as inked; fainter edge pixels do not count.
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (data.getPixelColour (x, y).getAlpha() > 64)
                inked[(size_t) x] = true;

    // base() turns the reverse hit into the position after the last inked column, so the margins
    // are left out. With columns 0 1 1 0 0 1 0 the range is 1 to 6 and the result is 2.
    const auto first = std::find (inked.begin(), inked.end(), true);
    const auto last = std::find (inked.rbegin(), inked.rend(), true).base();
    return (int) std::count (first, last, false);
}

TEST_F (LinkControl, LinkedRingsOverlapAndUnlinkedRingsStandApart)
{
    // The link button gets 120 - 22 - 22 = 76 px here, room enough for the gap between unlinked
    // rings to show.
    control.setSize (120, 40);
    EXPECT_EQ (gapColumnsBetweenRings (control.linkButton), 0);
    control.showChannelMode (false, ChannelMode::left);
    EXPECT_GT (gapColumnsBetweenRings (control.linkButton), 2);
}

TEST (NotAllowedCursor, ImageIsAWhiteDiscWithABlackBar)
{
    const auto image = gui::makeNotAllowedImage();
    ASSERT_EQ (image.getWidth(), 24);
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
    // (9, 9) and (12, 12) lie on one diagonal, so a bar running from top left to bottom right
    // would fail the second of these checks.
    EXPECT_EQ (image.getPixelAt (12, 12).getARGB(), 0xff000000u);  // on the bar
    EXPECT_EQ (image.getPixelAt (9, 9).getARGB(), 0xffffffffu);    // white, off the bar
}

TEST (ChannelLinkTooltips, TellWhatEachPartDoes)
{
    gui::ChannelLinkControl control;
    EXPECT_EQ (control.leftButton.getTooltip(), juce::String (juce::CharPointer_UTF8 ("单独编辑左声道")));
    EXPECT_EQ (control.rightButton.getTooltip(), juce::String (juce::CharPointer_UTF8 ("单独编辑右声道")));
    EXPECT_TRUE (control.linkButton.getTooltip().startsWith (juce::String (juce::CharPointer_UTF8 ("左右同步"))));
    EXPECT_EQ (control.linkButton.getName(), "link");
    // Connected edges are the inner ones only, so the group's outer corners stay round.
    EXPECT_TRUE (control.leftButton.isConnectedOnRight());
    EXPECT_TRUE (control.linkButton.isConnectedOnLeft() && control.linkButton.isConnectedOnRight());
    EXPECT_TRUE (control.rightButton.isConnectedOnLeft());
}

} // namespace
