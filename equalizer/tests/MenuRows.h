#pragma once

// A popup menu's top-level items as plain rows, for tests that read a menu as the user would.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace dravik::test
{

struct MenuRow
{
    juce::String text; // "-" for a separator
    bool enabled = false, ticked = false, header = false;
    const juce::PopupMenu* subMenu = nullptr; // inside the menu read, so valid while it lives
    std::function<void()> action;
};

inline std::vector<MenuRow> rowsOf (const juce::PopupMenu& menu)
{
    std::vector<MenuRow> rows;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        rows.push_back ({ item.isSeparator ? juce::String ("-") : item.text, item.isEnabled, item.isTicked,
                          item.isSectionHeader, item.subMenu.get(), item.action });
    }
    return rows;
}

// The rows' texts; UTF-8 in, so a test can compare with its literals.
inline std::vector<std::string> textsOf (const std::vector<MenuRow>& rows)
{
    std::vector<std::string> texts;
    for (const auto& row : rows)
        texts.push_back (row.text.toStdString());
    return texts;
}

// The row reading text; null when there is none.
inline const MenuRow* rowReading (const std::vector<MenuRow>& rows, const juce::String& text)
{
    for (const auto& row : rows)
        if (row.text == text)
            return &row;
    return nullptr;
}

} // namespace dravik::test
