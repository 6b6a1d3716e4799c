#pragma once

#include "gui/PresetComboBox.h"
#include "gui/ViewChannel.h"
#include "presets/PresetLibrary.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::gui
{

// The main view's top row: the preset box, new preset, save as, import and export, and in the
// desktop program the settings button. Owns the preset library the box lists and the name of the
// active preset.
class PresetRow : public juce::Component
{
public:
    // The seams must outlive the row.
    PresetRow (const ViewSeams& seams, bool standalone, const juce::File& presetsFolder);

    void resized() override;

    // Construction of the view: the preset that was active last time, through the preset seam.
    void initialiseSelection();

    // The preset the view's changes belong to; a user preset is autosaved.
    void setActivePreset (const juce::String& name, bool isUser);
    bool isUserPresetActive() const noexcept { return activePresetIsUser && activePresetName.isNotEmpty(); }

private:
    std::vector<PresetComboBox::Entry> getPresetEntries() const;

    const ViewSeams& seams;
    PresetLibrary presetLibrary;
    PresetComboBox presetBox;
    juce::TextButton saveAsButton, newPresetButton, settingsButton, importButton, exportButton;
    juce::String activePresetName;
    bool activePresetIsUser = false;
    bool presetBoxUpdating = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetRow)
};

} // namespace dravik::gui
