/*
 * Compares the crash report's modification time with the one stored in the settings and returns a
 * warning box only when they differ, so a later crash that rewrites the file is announced again.
 */
#include "standalone/CrashNotice.h"

#include "standalone/CrashLog.h"

namespace dravik
{

std::optional<platform::MessageBoxRequest> takeCrashNotice (const juce::File& logFolder, juce::PropertySet& settings)
{
    const auto report = logFolder.getChildFile (crashLogFileName);
    if (logFolder == juce::File() || ! report.existsAsFile() || report.isSymbolicLink())
        return std::nullopt;

    const auto written = juce::String (report.getLastModificationTime().toMilliseconds());
    if (settings.getValue ("crashReportNoticed") == written)
        return std::nullopt;
    // Stored before the caller gets the box, so a box that never appears is not offered again for
    // this report.
    settings.setValue ("crashReportNoticed", written);

    platform::MessageBoxRequest box;
    box.icon = platform::MessageBoxRequest::Icon::warning;
    box.title = juce::String::fromUTF8 ("上次意外退出");
    box.message = juce::String::fromUTF8 ("程序上次运行时意外退出了，崩溃报告已经保存下来。\n"
                                          "如需反馈，请打开「设置」，点「导出日志」，把生成的压缩包发给我们。");
    return box;
}

} // namespace dravik
