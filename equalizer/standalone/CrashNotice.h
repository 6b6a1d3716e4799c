#pragma once

// After a crash the next start says so once: the last run ended unexpectedly, its report is kept,
// and the logs go to whoever helps through "导出日志".

#include "platform/MessageBoxRequest.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace dravik
{

// The box to show when the log folder holds a crash report the user has not been told about yet;
// the report's time is then kept in the settings ("crashReportNoticed"), so each report is told
// about once. Nothing without a report.
std::optional<platform::MessageBoxRequest> takeCrashNotice (const juce::File& logFolder, juce::PropertySet& settings);

} // namespace dravik
