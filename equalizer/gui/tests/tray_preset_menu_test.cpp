// The tray's preset submenu as the main view builds it: items, their enabled states and the tick
// by the preset box's id, and what each item chooses.

#include "gui/TrayPresetMenu.h"

#include "tests/MenuRows.h"

#include <gtest/gtest.h>

namespace
{

using namespace dravik;
using test::rowsOf;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

std::vector<PresetEntry> flatAAndDefault()
{
    return { { "Flat", {}, true }, { "A", juce::File ("/presets/A.txt"), false }, { utf8 ("默认"), juce::File ("/presets/默认.txt"), false } };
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
        { false, 4, { "Flat（内置）", "A", "默认" }, -1 }, // an id past the entries ticks nothing
        { true, 3, { "界面已锁定", "Flat（内置）", "A", "默认" }, 3 },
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

        for (const auto& [text, position] : { std::pair { "默认", 2 }, { "Flat（内置）", 0 }, { "A", 1 } })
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

} // namespace
