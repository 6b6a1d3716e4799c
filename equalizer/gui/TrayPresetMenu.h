#pragma once

// The tray's submenu of saved presets, as the main view builds it for the tray icon.

#include "presets/PresetLibrary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace dravik::gui
{

// One item per entry, in the library's order, reading the entry's name ("（内置）" appended for a
// built-in), ticked when the preset box's selected id is its position + 1, enabled only while the
// view is unlocked; a locked view puts the header "界面已锁定" first. Without entries: one disabled
// "（没有可用的预设）". An entry without text gets no item, as in the preset box. An item's action
// calls choose with its position.
juce::PopupMenu makeTrayPresetMenu (const std::vector<PresetEntry>& entries, bool locked, int selectedId,
                                    std::function<void (int position)> choose);

} // namespace dravik::gui
