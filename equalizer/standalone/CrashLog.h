#pragma once

// The crash log: "Mornell-crash.log" in the log folder, a short report of the last crash
// (time, exception code and address, back trace, executable base, raw return addresses).

#include <juce_core/juce_core.h>

namespace dravik
{

// Makes writeCrashLog the process's crash handler through the framework's crash hook. The log
// file, its temporary file and everything the handler calls are fixed here, so the crash itself
// allocates nothing. Called first thing at start-up.
void installCrashLogger();

// The handler: builds the report and lets it replace "Mornell-crash.log". `exceptionInformation`
// is what the framework's hook passes (null: no exception record).
void writeCrashLog (void* exceptionInformation);

// Points the handler at a folder (installCrashLogger uses getLogFolder()) and arms it for one
// report; false when the handler cannot write there. Hidden temporaries a report cut short by the
// end of its process left there are removed.
bool prepareCrashLog (const juce::File& logFolder);

// The report's version line: the program's version and the build ("1.0.9，构建：Release，…").
juce::String crashReportProgramLine();

inline constexpr const char* crashLogFileName = "Mornell-crash.log";

} // namespace dravik
