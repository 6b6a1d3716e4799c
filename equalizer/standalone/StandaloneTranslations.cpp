/*
 * Parses a built-in list of English keys and Chinese texts and makes it the table behind the
 * framework's translate calls. A text is looked up at the moment it is translated, so strings
 * fetched before the installation stay English. A key missing from the list comes back unchanged.
 */
#include "standalone/StandaloneTranslations.h"

#include <juce_core/juce_core.h>

namespace dravik
{

namespace
{
// In the framework's translation-file format.
constexpr const char* translationText = R"(language: Chinese
countries: cn

// --- 独立程序窗口菜单与对话框 ---
"Audio/MIDI Settings" = "音频/MIDI 设置"
"Audio/MIDI Settings..." = "音频/MIDI 设置…"
"Save current state" = "保存当前状态"
"Save current state..." = "保存当前状态…"
"Load a saved state" = "载入已保存的状态"
"Load a saved state..." = "载入已保存的状态…"
"Error whilst saving" = "保存出错"
"Error whilst loading" = "载入出错"
"Couldn't write to the specified file!" = "无法写入指定文件！"
"Couldn't read from the specified file!" = "无法读取指定文件！"

// --- 音频设备选择 ---
"Audio device type:" = "音频设备类型："
"Output:" = "输出："
"Input:" = "输入："
"Device:" = "设备："
"Sample rate:" = "采样率："
"Audio buffer size:" = "音频缓冲区大小："
"Active output channels:" = "启用的输出通道："
"Active input channels:" = "启用的输入通道："
"Show advanced settings..." = "显示高级设置…"
"Test" = "测试"
"Plays a test tone" = "播放一段测试音"
"Control Panel" = "控制面板"
"Opens the device's own control panel" = "打开设备自带的控制面板"
"Reset Device" = "重置设备"
"Resets the audio interface - sometimes needed after changing a device's properties in its custom control panel" = "重置音频接口 —— 在设备自带的控制面板里改过属性后有时需要"
"Error when trying to open audio device!" = "打开音频设备时出错！"
"OK" = "确定"
"Cancel" = "取消"

// --- MIDI ---
"No MIDI inputs available" = "没有可用的 MIDI 输入"
"Active MIDI inputs:" = "启用的 MIDI 输入："
"MIDI Output:" = "MIDI 输出："
"Bluetooth MIDI" = "蓝牙 MIDI"
"Scan for bluetooth MIDI devices" = "搜索蓝牙 MIDI 设备"
)";
} // namespace

void installStandaloneTranslations()
{
    // The framework takes ownership of the new table and deletes it when another one is set, so no
    // pointer to it is kept here. The literal goes through CharPointer_UTF8 because String's plain
    // char constructor expects ASCII.
    juce::LocalisedStrings::setCurrentMappings (
        new juce::LocalisedStrings (juce::String (juce::CharPointer_UTF8 (translationText)), true));
}

} // namespace dravik
