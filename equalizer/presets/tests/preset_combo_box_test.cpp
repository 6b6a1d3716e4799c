// The preset chooser without a screen: its menu, rows, layout, the finish and delete steps, and a
// rendering of the rows to a PNG with the dark popup colours and the CJK font.

#include "MessagePump.h"
#include "PresetsTestHelpers.h"
#include "gui/LookAndFeel.h"
#include "gui/PresetComboBox.h"

#include <juce_gui_basics/juce_gui_basics.h>

using namespace dravik;
using test::u;

namespace
{

// The popup colours of the editor's look and feel, as the rows look them up.
class PopupColours : public juce::LookAndFeel_V4
{
public:
    // Kept as raw ARGB numbers so that the rendering test can compare them directly with pixels.
    // Full opacity (0xff) lets a painted background come back unchanged.
    static constexpr juce::uint32 background = 0xff171b24, text = 0xffe6e9f2, highlight = 0xff8a7bf0, highlightedText = 0xff0f1117;

    PopupColours()
    {
        setColour (juce::PopupMenu::backgroundColourId, juce::Colour (background));
        setColour (juce::PopupMenu::textColourId, juce::Colour (text));
        setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (highlight));
        setColour (juce::PopupMenu::highlightedTextColourId, juce::Colour (highlightedText));
        // The button's fill differs from the popup background; the pixel test tells a row with a
        // button from one without by that difference.
        setColour (juce::TextButton::buttonColourId, juce::Colour (0xff232936));
        setColour (juce::TextButton::textColourOffId, juce::Colour (text));
    }
};

class Chooser : public ::testing::Test
{
protected:
    std::vector<PresetComboBox::Entry> threeEntries() const
    {
        return { { "Flat", false }, { "A", true }, { u ("默认"), false } };
    }

    // The pointers are borrowed: the menu's items hold the rows by reference count, so the menu
    // must outlive the result. An item without such a row would give a null entry, which keeps the
    // indices aligned with the items.
    static std::vector<PresetComboBox::Row*> rowsOf (const juce::PopupMenu& menu)
    {
        std::vector<PresetComboBox::Row*> rows;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            rows.push_back (dynamic_cast<PresetComboBox::Row*> (it.getItem().customComponent.get()));

        return rows;
    }

    // Lives as long as the test object, so components and posted messages in a test body have a
    // running JUCE around them.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
};

} // namespace

TEST_F (Chooser, OneRowPerEntryWithDeleteOnlyWhereAllowed)
{
    PresetComboBox box;
    const auto menu = box.buildPresetMenu (threeEntries());

    std::vector<int> ids;

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        ids.push_back (it.getItem().itemID);
        EXPECT_FALSE (it.getItem().isTicked);
    }

    // Ids are the position plus one, since 0 is the result of a menu closed without a choice.
    EXPECT_EQ (ids, (std::vector<int> { 1, 2, 3 }));

    const auto rows = rowsOf (menu);
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[1]->name, "A");
    EXPECT_FALSE (rows[0]->deleteButton.isVisible());
    EXPECT_TRUE (rows[1]->deleteButton.isVisible());
    EXPECT_EQ (rows[1]->deleteButton.getButtonText(), u ("删除"));
    EXPECT_EQ (rows[1]->deleteButton.getTooltip(), u ("删除这个预设"));
    EXPECT_FALSE (rows[2]->deleteButton.isVisible());
    // Where deleting is not allowed the button is not merely hidden but was never added to the
    // row.
    EXPECT_EQ (rows[2]->deleteButton.getParentComponent(), nullptr);
    // With automatic triggering JUCE would choose the item on a mouse click by itself; here the
    // row has to call triggerMenuItem.
    EXPECT_FALSE (rows[1]->isTriggeredAutomatically());
}

TEST_F (Chooser, EmptyListShowsOneDisabledRow)
{
    PresetComboBox box;
    const auto menu = box.buildPresetMenu ({});
    // The iterator must give exactly one item: the placeholder, disabled so that it cannot be
    // chosen.
    juce::PopupMenu::MenuItemIterator it (menu);
    ASSERT_TRUE (it.next());
    EXPECT_EQ (it.getItem().text, u ("（没有可用的预设）"));
    EXPECT_FALSE (it.getItem().isEnabled);
    EXPECT_FALSE (it.next());
}

TEST_F (Chooser, RowLayoutAndMenuWidth)
{
    PresetComboBox::Row row ("A", true, nullptr, nullptr);
    int w = 0, h = 0;
    row.getIdealSize (w, h);
    EXPECT_EQ (w, 190);
    EXPECT_EQ (h, 26);
    row.setSize (w, h);
    // The widths add up as 8 margin + 128 text + 46 button + 8 margin = 190, and the height as 26
    // less 2 above and below = 22.
    EXPECT_EQ (row.getTextArea(), juce::Rectangle<int> (8, 2, 128, 22));
    EXPECT_EQ (row.deleteButton.getBounds(), juce::Rectangle<int> (136, 2, 46, 22));

    // A width of 30 less the two margins leaves 14, short of the button's 46, and a height of 3
    // less 4 would be -1 if it were not clamped.
    row.setSize (30, 3); // narrower than its margins: nothing negative
    EXPECT_GE (row.deleteButton.getWidth(), 0);
    EXPECT_GE (row.getTextArea().getHeight(), 0);

    PresetComboBox box;

    // The minimum width is the larger of the box's width and 190: a box of 150 gets 190, a box of
    // 300 keeps 300.
    for (const auto& [boxWidth, menuWidth] : { std::pair { 150, 190 }, { 300, 300 } })
    {
        box.setSize (boxWidth, 24);
        EXPECT_EQ (box.makeMenuOptions().getMinimumWidth(), menuWidth);
        EXPECT_EQ (box.makeMenuOptions().getStandardItemHeight(), 26);
        EXPECT_EQ (box.makeMenuOptions().getTargetComponent(), &box);
    }
}

TEST_F (Chooser, ChoosingSelectsSynchronouslyAndOnlyOnAChange)
{
    PresetComboBox box;
    box.addItem ("Flat", 1);
    box.addItem ("A", 2);
    int changes = 0;
    box.onChange = [&] { ++changes; };

    // No messages are pumped between this call and the checks, so both the selection and onChange
    // must have happened inside it.
    box.finishPopup (2);
    EXPECT_EQ (box.getSelectedId(), 2);
    EXPECT_EQ (changes, 1);

    box.finishPopup (2); // the preset already selected is not loaded again
    box.finishPopup (0); // Escape or a click outside
    box.finishPopup (-1);
    EXPECT_EQ (box.getSelectedId(), 2);
    EXPECT_EQ (changes, 1);
}

TEST_F (Chooser, DeleteHandsTheNameOverLaterAndNeverSelects)
{
    auto box = std::make_unique<PresetComboBox>();
    box->addItem ("Flat", 1);
    box->addItem ("A", 2);
    // Starting on id 1 makes a wrongly made selection visible: deleting "A" would move it to 2.
    // The selection is made silently, before onChange is counted.
    box->setSelectedId (1, juce::dontSendNotification);
    int changes = 0;
    box->onChange = [&] { ++changes; };
    juce::StringArray asked;
    box->onDeleteRequested = [&] (const juce::String& name) { asked.add (name); };

    // The menu keeps the rows alive, so the row pointer still works after the box is reset at the
    // end of the test.
    auto menu = box->buildPresetMenu ({ { "Flat", false }, { "A", true } });
    auto* row = rowsOf (menu)[1];

    // The chooser's rows post the action; a row with a scheduler hands it over instead.
    std::vector<std::function<void()>> scheduled;
    // The third argument is the delete action, the fourth the scheduler that receives it. The
    // click must leave the action unrun in the scheduler's hands; calling it afterwards adds
    // "direct".
    PresetComboBox::Row scheduledRow ("A", true, [&] { asked.add ("direct"); }, [&] (std::function<void()> action) { scheduled.push_back (std::move (action)); });
    scheduledRow.deleteButton.onClick();
    EXPECT_TRUE (asked.isEmpty());
    ASSERT_EQ (scheduled.size(), 1u);
    scheduled[0]();
    EXPECT_EQ (asked, juce::StringArray ("direct"));

    asked.clear();
    row->deleteButton.onClick(); // posted to the message thread
    EXPECT_TRUE (asked.isEmpty());
    test::runPendingMessages();
    EXPECT_EQ (asked, juce::StringArray ("A"));
    EXPECT_EQ (box->getSelectedId(), 1);
    EXPECT_EQ (changes, 0);

    // The box is gone before the posted action runs: nothing happens.
    asked.clear();
    row->deleteButton.onClick();
    box.reset();
    test::runPendingMessages();
    EXPECT_TRUE (asked.isEmpty());
}

TEST_F (Chooser, RowsRenderToPngWithNamesAndTheDeleteButtonAtTheRight)
{
    PopupColours colours;
    // Asserted first because the ink checks on the Chinese names depend on a font that has those
    // glyphs.
    ASSERT_TRUE (gui::useCjkCapableDefaultTypeface (colours));

    PresetComboBox box;
    const auto menu = box.buildPresetMenu ({ { "Flat", false }, { "A", true }, { u ("默认"), false },
                                             { u ("摇滚 低音增强"), true },
                                             { u ("一个名字很长很长的预设，长得放不下这一行"), true } });
    const auto rows = rowsOf (menu);

    juce::Component popup;
    // Set on the parent only; the rows find it through their parent chain.
    popup.setLookAndFeel (&colours);
    popup.setSize (PresetComboBox::Row::idealWidth, PresetComboBox::Row::idealHeight * (int) rows.size());

    for (size_t i = 0; i < rows.size(); ++i)
    {
        popup.addAndMakeVisible (rows[i]);
        rows[i]->setBounds (0, (int) i * PresetComboBox::Row::idealHeight, PresetComboBox::Row::idealWidth, PresetComboBox::Row::idealHeight);
    }

    rows[3]->setHighlighted (true);
    // Rendered at scale 2: five rows of 190 by 26 give an image of 380 by 260 pixels.
    const auto image = popup.createComponentSnapshot (popup.getLocalBounds(), true, 2.0f);

    const auto png = juce::File (MORNELL_PRESETS_TEST_OUTPUT).getChildFile ("preset_chooser.png");
    // A FileOutputStream opens an existing file at its end, so without this a second run would
    // append to the old picture. The block below closes the stream before the test goes on.
    png.deleteFile();
    {
        juce::FileOutputStream out (png);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    // Takes unscaled coordinates: x 140 at height 13 of row 1 is y 26 + 13 = 39, hence pixel (280,
    // 78).
    const auto at = [&] (int x, int y) { return image.getPixelAt (x * 2, y * 2).getARGB(); };
    const auto rowY = [] (int row, int y) { return row * PresetComboBox::Row::idealHeight + y; };

    // Margins carry the popup colours; the highlighted row the accent.
    EXPECT_EQ (at (2, rowY (0, 1)), PopupColours::background);
    EXPECT_EQ (at (2, rowY (3, 1)), PopupColours::highlight);

    // A delete button sits in x 136..182 of the deletable rows only.
    EXPECT_NE (at (140, rowY (1, 13)), PopupColours::background);
    EXPECT_EQ (at (140, rowY (0, 13)), PopupColours::background);
    EXPECT_EQ (at (140, rowY (2, 13)), PopupColours::background);

    // Each name leaves ink in its text area: the Chinese one too.
    const auto inkIn = [&] (int row, int fromX, int toX) {
        int ink = 0;

        for (int y = rowY (row, 4); y < rowY (row, 22); ++y)
            for (int x = fromX; x < toX; ++x)
                ink += at (x, y) != PopupColours::background && at (x, y) != PopupColours::highlight ? 1 : 0;

        return ink;
    };

    EXPECT_GT (inkIn (0, 8, 40), 20);
    EXPECT_GT (inkIn (2, 8, 40), 20);
    EXPECT_GT (inkIn (4, 100, 136), 20); // the long name reaches the button, cut with an ellipsis
    // A short name on a row without a button leaves everything from x 60 up to the button's right
    // edge blank.
    EXPECT_EQ (inkIn (2, 60, 182), 0);

    // The popup only borrowed the rows, which belong to the menu, so they are taken out and the
    // look and feel is unhooked before the locals go.
    for (auto* row : rows)
        popup.removeChildComponent (row);

    popup.setLookAndFeel (nullptr);
}
