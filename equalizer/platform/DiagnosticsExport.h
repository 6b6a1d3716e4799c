#pragma once

// The diagnostics archive: the channel log, the cable engine's log and bridge manifest, the
// settings file and a short description of the system, packed into one ZIP file that the user
// sends on. Nothing else goes in: no other file of those folders, no path of the user's.

#include "MessageBoxRequest.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace dravik::platform
{

// Where the sources lie at the moment of an export.
struct DiagnosticsSources
{
    juce::File logFolder;        // the log folder in use: the channel log
    juce::String localAppData;   // %LOCALAPPDATA%; empty or relative: no engine files
    juce::String roamingAppData; // %APPDATA%; empty or relative: no settings file
    juce::File temporaryFolder;  // where the system description is written first
};

// Now: the log folder in use, the environment read afresh, the user's temporary folder.
DiagnosticsSources currentDiagnosticsSources();

// An entry of the archive and the file it is copied from.
struct DiagnosticsEntry
{
    juce::String name;
    juce::File source;
};

// In archive order, those whose source is a regular file now. A symbolic link is left out: the
// elevated program would otherwise copy whatever file the link names into the user's archive.
std::vector<DiagnosticsEntry> findDiagnosticsSources (const DiagnosticsSources& sources);

struct SystemDescription
{
    juce::String operatingSystem; // "Windows 10" ... or "Unknown OS"
    std::string cpuBrand;         // may be empty
    int logicalCpus = 0;
    juce::Time exportTime;
};

// The framework's operating-system detection as the archive names it.
juce::String operatingSystemName (juce::SystemStats::OperatingSystemType type);

// This machine, now.
SystemDescription describeThisSystem();

// The five lines of "system.txt", each ended by "\n" (written to the file as CR LF).
juce::String formatSystemInfo (const SystemDescription& system);

inline constexpr const char* systemInfoFileName = "mornell-system-info.txt";

// Writes the archive to target through a hidden temporary file beside it, which replaces the
// target only when everything was written: the sources found now, then "system.txt" made from
// systemInfo. The failure names what failed (a source that cannot be read, the target that cannot
// be created or written), as the user reads it. The temporary system description never remains.
juce::Result writeDiagnosticsArchive (const juce::File& target, const DiagnosticsSources& sources,
                                      const juce::String& systemInfo);

// "Mornell-日志-20260105-1507.zip": local time, 24-hour clock.
juce::String suggestedDiagnosticsFileName (juce::Time time);

// The box after an export: where the archive went, or what failed.
MessageBoxRequest describeDiagnosticsExport (const juce::File& target, const juce::Result& result);

} // namespace dravik::platform
