// The tray's preset submenu as the main view builds it: items, their enabled states and the tick
// by the preset box's id, and what each item chooses; the view installs it for the tray while it
// exists, and its items load presets through the box.

#include "gui/TrayPresetMenu.h"

#include "MainViewFixture.h"
#include "presets/PresetLibrary.h"
#include "tests/MenuRows.h"

#include <gtest/gtest.h>

// Named, not anonymous: the executable's test sources compile as one unit beside helpers of
// the same names.
namespace tray_menu_test
{

using namespace dravik;
using test::rowsOf;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// A file named ".txt" is an entry without text: the box and the menu leave it out, and the ids of
// the entries after it stay their positions + 1.
std::vector<PresetEntry> flatAAndDefault()
{
    return { { "Flat", {}, true },
             { "A", juce::File ("/presets/A.txt"), false },
             { "", juce::File ("/presets/.txt"), false },
             { utf8 ("默认"), juce::File (utf8 ("/presets/默认.txt")), false } };
}

TEST (TrayPresetMenu, AnEmptyLibraryGivesOneDisabledItem)
{
    for (const bool locked : { false, true })
    {
        int chosen = -1;
        const auto rows = rowsOf (gui::makeTrayPresetMenu ({}, locked, 0, [&] (int position) { chosen = position; }));
        ASSERT_EQ (rows.size(), 1u) << "locked " << locked;
        EXPECT_EQ (rows[0].text, utf8 ("（没有可用的预设）"));
        EXPECT_FALSE (rows[0].enabled);
        EXPECT_FALSE (rows[0].ticked);
        EXPECT_EQ (chosen, -1);
    }
}

// The tick follows the box's id (position + 1), also while locked; a locked view lists its
// presets under a header, every one disabled.
TEST (TrayPresetMenu, ItemsInLibraryOrderTickedByTheBoxIdAndDisabledWhileLocked)
{
    struct Case
    {
        bool locked;
        int selectedId;
        std::vector<const char*> texts;
        int tickedRow; // -1: none
    };
    const Case cases[] = {
        { false, 2, { "Flat（内置）", "A", "默认" }, 1 },
        { false, 1, { "Flat（内置）", "A", "默认" }, 0 },
        { false, 0, { "Flat（内置）", "A", "默认" }, -1 },
        { false, 5, { "Flat（内置）", "A", "默认" }, -1 }, // an id past the entries ticks nothing
        { false, 4, { "Flat（内置）", "A", "默认" }, 2 },
        { false, 3, { "Flat（内置）", "A", "默认" }, -1 }, // the entry without an item
        { true, 4, { "界面已锁定", "Flat（内置）", "A", "默认" }, 3 },
        { true, 0, { "界面已锁定", "Flat（内置）", "A", "默认" }, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "locked " << c.locked << ", selected id " << c.selectedId);
        const auto rows = rowsOf (gui::makeTrayPresetMenu (flatAAndDefault(), c.locked, c.selectedId, [] (int) {}));
        ASSERT_EQ (rows.size(), c.texts.size());

        for (size_t i = 0; i < rows.size(); ++i)
        {
            EXPECT_EQ (rows[i].text, utf8 (c.texts[i])) << i;
            EXPECT_EQ (rows[i].ticked, (int) i == c.tickedRow) << rows[i].text;
            EXPECT_EQ (rows[i].header, c.locked && i == 0) << rows[i].text;
            if (! rows[i].header)
            {
                EXPECT_EQ (rows[i].enabled, ! c.locked) << rows[i].text;
            }
        }
    }
}

// The fault: menus that act on the position of the chosen row load the wrong preset once a header
// or another row sits above it. Each item chooses its own entry, wherever it sits.
TEST (TrayPresetMenu, EachItemChoosesItsOwnEntry)
{
    for (const bool locked : { false, true })
    {
        std::vector<int> chosen;
        const auto rows = rowsOf (gui::makeTrayPresetMenu (flatAAndDefault(), locked, 0, [&] (int position) { chosen.push_back (position); }));

        for (const auto& [text, position] : { std::pair { "默认", 3 }, { "Flat（内置）", 0 }, { "A", 1 } })
        {
            const auto* row = test::rowReading (rows, utf8 (text));
            ASSERT_NE (row, nullptr) << text;
            ASSERT_TRUE (row->action != nullptr) << text;
            row->action();
            ASSERT_FALSE (chosen.empty());
            EXPECT_EQ (chosen.back(), position) << text;
        }
    }
}

// The view's submenu through what the tray holds: installed by a desktop program's view, read
// afresh at each opening, loading through the box by id, and cleared when the view goes.
struct TrayHolder
{
    std::function<juce::PopupMenu()> provider;
    int installs = 0, clears = 0;

    void attach (test::MainViewFixture& f)
    {
        f.services.seams.installTrayPresetMenu = [this] (std::function<juce::PopupMenu()> p)
        {
            ++installs;
            provider = std::move (p);
        };
        f.services.seams.clearTrayPresetMenu = [this]
        {
            ++clears;
            provider = nullptr;
        };
    }

    // Reads the menu as an opening would; the rows' actions are copies, so they outlive it.
    std::vector<test::MenuRow> open() const { return rowsOf (provider()); }
};

void writeUserPreset (test::MainViewFixture& f, const juce::String& name, int band, float gain)
{
    EqPreset preset;
    preset.bands[(size_t) band].gain = gain;
    ASSERT_TRUE (PresetLibrary (f.presetsFolder).createPreset (name, preset).wasOk()) << name;
}

const test::MenuRow& row (const std::vector<test::MenuRow>& rows, const char* text)
{
    const auto* found = test::rowReading (rows, utf8 (text));
    if (found == nullptr)
        throw std::runtime_error (std::string ("no menu row ") + text);
    return *found;
}

// A desktop program's view over the presets Flat, A (band 3 at +5 dB) and 默认, with its tray.
struct TrayView
{
    TrayView()
    {
        tray.attach (f);
        writeUserPreset (f, "A", 2, 5.0f);
        f.makeView();
    }

    TrayHolder tray; // outlives the view, which clears it
    test::MainViewFixture f { true };
};

TEST (TrayPresetMenuOfTheView, LoadsTheChosenPresetThroughTheBoxAndFollowsTheTickAndTheLock)
{
    TrayView t;
    auto& [tray, f] = t;
    auto& view = *f.view;
    auto& box = f.control<juce::ComboBox> ("presetBox");
    ASSERT_EQ (tray.installs, 1);
    ASSERT_TRUE (tray.provider != nullptr);

    auto rows = tray.open();
    EXPECT_EQ (test::textsOf (rows), (std::vector<std::string> { "Flat（内置）", "A", "默认" }));
    EXPECT_TRUE (row (rows, "默认").ticked); // the empty folder's "默认", active from the start

    row (rows, "A").action();
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 5.0f);
    EXPECT_EQ (view.getPresets().getActivePresetName(), "A");
    EXPECT_EQ (box.getSelectedId(), 2);
    rows = tray.open();
    EXPECT_TRUE (row (rows, "A").ticked);
    EXPECT_FALSE (row (rows, "默认").ticked);

    // Locked: a header, every item disabled, the current one still ticked; an item of a menu
    // opened before the lock loads nothing either.
    const auto flatBeforeLock = row (rows, "Flat（内置）").action;
    view.setLocked (true);
    rows = tray.open();
    EXPECT_EQ (test::textsOf (rows), (std::vector<std::string> { "界面已锁定", "Flat（内置）", "A", "默认" }));
    EXPECT_TRUE (rows[0].header);
    for (const char* text : { "Flat（内置）", "A", "默认" })
        EXPECT_FALSE (row (rows, text).enabled) << text;
    EXPECT_TRUE (row (rows, "A").ticked);
    flatBeforeLock();
    EXPECT_EQ (view.getPresets().getActivePresetName(), "A");
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 5.0f);

    view.setLocked (false);
    row (tray.open(), "Flat（内置）").action();
    EXPECT_EQ (view.getPresets().getActivePresetName(), "Flat");
    EXPECT_FLOAT_EQ (f.get ("band3_gain_l"), 0.0f);
}

TEST (TrayPresetMenuOfTheView, AnItemWhoseEntryOrViewIsGoneDoesNothing)
{
    TrayView t;
    auto& [tray, f] = t;
    auto& view = *f.view;

    // The library shrank while the menu was open: the last item's position is past the entries.
    const auto rows = tray.open();
    const auto defaultItem = row (rows, "默认").action;
    const auto aItem = row (rows, "A").action;
    ASSERT_TRUE (f.presetsFolder.getChildFile ("A.txt").deleteFile());
    view.getPresets().refreshPresetBox (utf8 ("默认"));
    defaultItem();
    EXPECT_EQ (view.getPresets().getActivePresetName(), utf8 ("默认"));

    f.view.reset();
    EXPECT_EQ (tray.clears, 1);
    EXPECT_EQ (tray.provider, nullptr);
    aItem(); // the view is gone
}

TEST (TrayPresetMenuOfTheView, ThePluginInstallsNothing)
{
    TrayHolder tray; // outlives the view, which clears it
    test::MainViewFixture f (false);
    tray.attach (f);
    f.makeView();
    f.view.reset();
    EXPECT_EQ (tray.installs, 0);
    EXPECT_EQ (tray.clears, 0);
}

} // namespace tray_menu_test
