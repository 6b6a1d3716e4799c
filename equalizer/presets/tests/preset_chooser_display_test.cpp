// The preset chooser's real popup on a screen: it opens at least 190 pixels wide with one row per
// entry, choosing a row selects it, a delete click hands the name over without selecting, and
// dismissing calls nothing. Runs under a private X server (with_display.sh); without one it skips.

#include "MessagePump.h"
#include "gui/PresetComboBox.h"
#include "tests/XErrorTolerance.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

using namespace dravik;

namespace
{

// The bytes are decoded explicitly as UTF-8, because juce::String's plain const char* constructor
// is meant for ASCII and would not read the Chinese literals correctly.
juce::String u (const char* utf8) { return juce::String (juce::CharPointer_UTF8 (utf8)); }

// Depth-first search, since the menu window may hold its rows several levels down. A found row is
// not searched further, and rows are appended in child order, so the index in the result matches
// the position in the menu.
void collectRows (juce::Component& parent, std::vector<PresetComboBox::Row*>& rows)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* row = dynamic_cast<PresetComboBox::Row*> (child))
            rows.push_back (row);
        else
            collectRows (*child, rows);
    }
}

class ChooserOnScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == '\0')
            GTEST_SKIP() << "no X display (xvfb-run is missing)";

        test::tolerateXErrors();
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        window = std::make_unique<juce::Component>();
        box = std::make_unique<PresetComboBox>();
        box->setComponentID ("presetBox");
        box->setTextWhenNothingSelected (u ("选择预设…"));
        box->addItem ("Flat", 1);
        box->addItem ("A", 2);
        box->addItem (u ("默认"), 3);
        // The entries stand in the same order as the items added above, so row index 1 and item id
        // 2 both mean "A". Only "A" carries the flag that allows deleting.
        box->getEntries = [] { return std::vector<PresetComboBox::Entry> { { "Flat", false }, { "A", true }, { u ("默认"), false } }; };
        box->onChange = [this] { ++changes; };
        box->onDeleteRequested = [this] (const juce::String& name) { deleteRequests.add (name); };
        window->addAndMakeVisible (*box);
        window->setBounds (100, 100, 400, 300);
        // At 150 pixels the box is narrower than the 190 the first test demands, so the menu's
        // width cannot simply be the box's.
        box->setBounds (20, 20, 150, 24);
        // A component counts as showing only once its top-level parent has a native window, so
        // this comes before any popup is opened.
        window->addToDesktop (0);
        window->setVisible (true);
    }

    void TearDown() override
    {
        // Menus are closed and pumped away while the box still exists, because their rows were
        // built by it. The box then goes before the window that is its parent.
        juce::PopupMenu::dismissAllActiveMenus();
        test::pumpUntil ([this] { return openMenus() == 0; }, 1000);
        box.reset();
        window.reset();
    }

    // Menu windows on screen: every top-level component besides the test's own window.
    int openMenus() const
    {
        int count = 0;

        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            if (auto* c = juce::Desktop::getInstance().getComponent (i); c != window.get() && c->isShowing())
                ++count;

        return count;
    }

    // The rows of the open menu, once it is on screen.
    std::vector<PresetComboBox::Row*> openMenu()
    {
        box->showPopup();
        std::vector<PresetComboBox::Row*> rows;
        juce::Component* menuWindow = nullptr;

        // The search starts afresh on each round, as row pointers from an earlier round may be
        // stale. Three rows imply that this round set menuWindow, so testing the count first keeps
        // the dereference valid.
        test::pumpUntil ([&] {
            rows.clear();

            for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
                if (auto* c = juce::Desktop::getInstance().getComponent (i); c != window.get())
                {
                    collectRows (*c, rows);

                    if (! rows.empty())
                        menuWindow = c;
                }

            return rows.size() == 3 && menuWindow->isShowing();
        });

        // If no row turned up before the wait ended, the width keeps its old value and the
        // callers' assertion on three rows stops the test.
        if (menuWindow != nullptr)
            menuWidth = menuWindow->getWidth();

        return rows;
    }

    // Declared first and so destroyed last: JUCE has to outlive the components.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<juce::Component> window;
    std::unique_ptr<PresetComboBox> box;
    int changes = 0;
    int menuWidth = 0;
    juce::StringArray deleteRequests;
};

} // namespace

TEST_F (ChooserOnScreen, OpensWideEnoughAndChoosingARowSelectsIt)
{
    const auto rows = openMenu();
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[0]->name, "Flat");
    EXPECT_EQ (rows[2]->name, u ("默认"));
    EXPECT_GE (menuWidth, 190);
    EXPECT_TRUE (rows[1]->deleteButton.isShowing());
    EXPECT_FALSE (rows[0]->deleteButton.isShowing());

    rows[1]->triggerMenuItem();
    ASSERT_TRUE (test::pumpUntil ([this] { return changes == 1; }));
    EXPECT_EQ (box->getSelectedId(), 2);
    EXPECT_EQ (openMenus(), 0);

    // The preset already selected is not loaded again.
    const auto again = openMenu();
    ASSERT_EQ (again.size(), 3u);
    // The change counter is expected to stand still here, so the closing of the menu is what marks
    // the choice as handled.
    again[1]->triggerMenuItem();
    test::pumpUntil ([this] { return openMenus() == 0; });
    EXPECT_EQ (changes, 1);
}

TEST_F (ChooserOnScreen, DeleteClickClosesTheMenuThenAsksWithoutSelecting)
{
    const auto rows = openMenu();
    ASSERT_EQ (rows.size(), 3u);
    // triggerClick posts the click instead of running it, which is why the result is awaited by
    // pumping messages.
    rows[1]->deleteButton.triggerClick();

    ASSERT_TRUE (test::pumpUntil ([this] { return deleteRequests.size() == 1; }));
    EXPECT_EQ (deleteRequests[0], "A");
    EXPECT_TRUE (test::pumpUntil ([this] { return openMenus() == 0; }));
    // Id 0 is the combo box's value for no selection.
    EXPECT_EQ (box->getSelectedId(), 0);
    EXPECT_EQ (changes, 0);
}

TEST_F (ChooserOnScreen, DismissingChangesNothing)
{
    ASSERT_EQ (openMenu().size(), 3u);
    juce::PopupMenu::dismissAllActiveMenus();
    EXPECT_TRUE (test::pumpUntil ([this] { return openMenus() == 0; }));
    EXPECT_FALSE (box->isPopupActive());
    EXPECT_EQ (box->getSelectedId(), 0);
    EXPECT_EQ (changes, 0);
    EXPECT_TRUE (deleteRequests.isEmpty());
}
