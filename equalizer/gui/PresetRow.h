#pragma once

#include "gui/PresetComboBox.h"
#include "gui/ViewChannel.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::gui
{

// The main view's top row: the preset box, new preset, save as, import and export, and in the
// desktop program the settings button. The view's preset operations fill the box and take the
// buttons' clicks.
class PresetRow : public juce::Component
{
public:
    // The seams must outlive the row.
    PresetRow (const ViewSeams& seams, bool standalone);

    void resized() override;

    PresetComboBox& getPresetBox() noexcept { return presetBox; }

    // What the four buttons do; empty does nothing.
    std::function<void()> onNewPreset, onSaveAs, onImport, onExport;

private:
    const ViewSeams& seams;
    PresetComboBox presetBox;
    juce::TextButton saveAsButton, newPresetButton, settingsButton, importButton, exportButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetRow)
};

} // namespace dravik::gui
