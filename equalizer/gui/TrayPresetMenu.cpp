#include "gui/TrayPresetMenu.h"

#include "gui/PresetOperations.h"
#include "params/Utf8Literal.h"

namespace dravik::gui
{

juce::PopupMenu makeTrayPresetMenu (const std::vector<PresetEntry>& entries, bool locked, int selectedId,
                                    std::function<void (int position)> choose)
{
    juce::PopupMenu menu;

    if (entries.empty())
    {
        menu.addItem (utf8 ("（没有可用的预设）"), false, false, nullptr);
        return menu;
    }

    if (locked)
        menu.addSectionHeader (utf8 ("界面已锁定"));

    for (int position = 0; position < (int) entries.size(); ++position)
    {
        const auto text = presetItemText (entries[(size_t) position]);

        // As in the preset box, an entry without text (a file named ".txt") has no item.
        if (text.isEmpty())
            continue;

        // Each item carries its own position, so what it loads never depends on where it sits in
        // the menu.
        menu.addItem (text, ! locked, selectedId == position + 1, [choose, position] { if (choose) choose (position); });
    }

    return menu;
}

} // namespace dravik::gui
