// The next start after a crash: told once per crash report, with the way to hand over the logs.

#include "standalone/CrashNotice.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace dravik;

TEST (CrashNotice, NextStartSaysNothingAfterACrash)
{
    juce::TemporaryFile folderName;
    const auto logs = folderName.getFile();
    ASSERT_TRUE (logs.createDirectory().wasOk());
    juce::PropertySet settings;

    // No report: nothing to say.
    EXPECT_FALSE (takeCrashNotice (logs, settings).has_value());

    const auto report = logs.getChildFile ("Mornell-crash.log");
    ASSERT_TRUE (report.replaceWithText (juce::String::fromUTF8 ("Mornell 崩溃\r\n")));
    ASSERT_TRUE (report.setLastModificationTime (juce::Time (2026, 11, 14, 9, 0, 0, 0, true)));
    const auto notice = takeCrashNotice (logs, settings);
    ASSERT_TRUE (notice.has_value());
    std::cout << notice->title << " / " << notice->message << "\n";
    EXPECT_EQ (notice->icon, platform::MessageBoxRequest::Icon::warning);
    EXPECT_TRUE (notice->message.contains (juce::String::fromUTF8 ("意外退出")));
    EXPECT_TRUE (notice->message.contains (juce::String::fromUTF8 ("「导出日志」")));

    // Once: the same report says nothing at the start after.
    EXPECT_FALSE (takeCrashNotice (logs, settings).has_value());

    // A new crash is told about again.
    ASSERT_TRUE (report.setLastModificationTime (juce::Time (2026, 11, 15, 9, 0, 0, 0, true)));
    EXPECT_TRUE (takeCrashNotice (logs, settings).has_value());
    EXPECT_FALSE (takeCrashNotice (logs, settings).has_value());
    logs.deleteRecursively();
}
