#pragma once

// The diagnostics archive: the channel, capture and crash logs, the cable engine's log and bridge
// manifest, the settings file and a short description of the system, packed into one ZIP file
// that the user sends on. Nothing else goes in: no other file of those folders, no path of the
// user's. The program runs elevated: only regular files are read, never through a link (neither
// the file nor a folder between it and its place), and never a FIFO that would block.

#include "MessageBoxRequest.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace dravik::platform
{

// Where the sources lie at the moment of an export.
struct DiagnosticsSources
{
    juce::File logFolder;        // the log folder in use: the channel, capture and crash logs
    juce::String localAppData;   // %LOCALAPPDATA%; empty or relative: no engine files
    juce::String roamingAppData; // %APPDATA%; empty or relative: no settings file
};

// Now: the log folder in use, the environment read afresh.
DiagnosticsSources currentDiagnosticsSources();

// An entry of the archive and the file it is copied from: `relative` below the folder `base`.
struct DiagnosticsEntry
{
    juce::String name;
    juce::File source;
    juce::File base;
    juce::String relative;
};

// In archive order, those whose source is a regular file now. A symbolic link, as the file or as
// a folder between it and its base, is left out: the elevated program would otherwise copy
// whatever file the link names into the user's archive. So is a FIFO or a device.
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

// Writes the archive to target through a hidden temporary file beside it, which replaces the
// target only when everything was written: the sources found now, then "system.txt" made from
// systemInfo in memory (CR LF line ends). The failure names what failed (a source that cannot be
// read, the target that cannot be created or written), as the user reads it. `stopRequested`
// (may be empty) is asked between reads; once it answers true the export ends as failed and
// leaves no file.
juce::Result writeDiagnosticsArchive (const juce::File& target, const DiagnosticsSources& sources,
                                      const juce::String& systemInfo, std::function<bool()> stopRequested = {});

// The same on a worker of its own (compressing the logs takes a while): returns at once, and
// `done` gets the result on the message thread. Exports run one after the other; one still
// running when the program ends is stopped and waited for.
void writeDiagnosticsArchiveInBackground (const juce::File& target, const DiagnosticsSources& sources,
                                          const juce::String& systemInfo, std::function<void (const juce::Result&)> done);

// "Mornell-日志-20260105-1507.zip": local time, 24-hour clock.
juce::String suggestedDiagnosticsFileName (juce::Time time);

// The box after an export: where the archive went, or what failed.
MessageBoxRequest describeDiagnosticsExport (const juce::File& target, const juce::Result& result);

} // namespace dravik::platform
