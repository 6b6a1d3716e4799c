/*
 * Builds the row's controls, lays them out and turns clicks into calls of callbacks the owner
 * supplies. Each onClick goes through call(), which reads the callback at the moment of the click,
 * so one may be set or replaced after construction. The settings button exists in both modes, but
 * only a standalone row shows it, and resized() reserves space for it only while it is visible.
 */
#include "gui/PresetRow.h"

#include "gui/ViewChannel.h"
#include "params/Utf8Literal.h"

namespace dravik::gui
{

namespace
{
void call (const std::function<void()>& function)
{
    // Calling an empty std::function throws std::bad_function_call, so a click with nothing
    // assigned ends here.
    if (function)
        function();
}
} // namespace

PresetRow::PresetRow (const ViewSeams& seamsToUse, bool standalone)
    : seams (seamsToUse),
      saveAsButton (utf8 ("另存为")),
      newPresetButton (utf8 ("新建预设")),
      settingsButton (utf8 ("设置")),
      importButton (utf8 ("导入 TXT")),
      exportButton (utf8 ("导出 TXT"))
{
    setComponentID ("presetRow");
    // The row's own area lets clicks through, while its child controls still get them.
    setInterceptsMouseClicks (false, true);

    settingsButton.setComponentID ("settingsButton");
    settingsButton.setTooltip (utf8 ("关闭动作与捐赠支持…"));
    addChildComponent (settingsButton);

    if (standalone)
        settingsButton.onClick = [this] { call (seams.openSettingsDialog); };

    presetBox.setTextWhenNothingSelected (utf8 ("选择预设…"));
    presetBox.setComponentID ("presetBox");
    presetBox.setTooltip (utf8 ("选一份预设载入；改动会自动存回当前的用户预设"));
    addAndMakeVisible (presetBox);

    saveAsButton.setComponentID ("saveAsButton");
    importButton.setComponentID ("importButton");
    exportButton.setComponentID ("exportButton");
    saveAsButton.setTooltip (utf8 ("把当前的设置存成一份新的用户预设"));
    importButton.setTooltip (utf8 ("从 EQ 文本文件（TXT）读入滤波器设置"));
    exportButton.setTooltip (utf8 ("把当前编辑的这一侧写成 EQ 文本文件（TXT）"));
    saveAsButton.onClick = [this] { call (onSaveAs); };
    importButton.onClick = [this] { call (onImport); };
    exportButton.onClick = [this] { call (onExport); };
    addAndMakeVisible (saveAsButton);
    addAndMakeVisible (importButton);
    addAndMakeVisible (exportButton);

    newPresetButton.setTooltip (utf8 ("回到平坦并取消当前选中，开始做一份新预设"));
    newPresetButton.setComponentID ("newPresetButton");
    newPresetButton.onClick = [this] { call (onNewPreset); };
    addAndMakeVisible (newPresetButton);

    settingsButton.setVisible (standalone);
}

void PresetRow::resized()
{
    auto row = getLocalBounds();
    presetBox.setBounds (row.removeFromLeft (200));
    // Cut from the right edge inwards, so spare width stays between the box and the new preset
    // button. The right side takes 391 pixels with the settings button, 330 without.
    row.removeFromRight (10);

    if (settingsButton.isVisible())
    {
        settingsButton.setBounds (row.removeFromRight (56));
        row.removeFromRight (5);
    }

    row.removeFromRight (5);
    exportButton.setBounds (row.removeFromRight (72));
    row.removeFromRight (5);
    importButton.setBounds (row.removeFromRight (72));
    row.removeFromRight (5);
    saveAsButton.setBounds (row.removeFromRight (72));
    row.removeFromRight (5);
    newPresetButton.setBounds (row.removeFromRight (84));
}

} // namespace dravik::gui
