#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik
{

// The settings page's "导出日志": asks where to save the diagnostics archive (on the desktop, a
// name with the current minute) and returns at once; writeDiagnosticsZip does the rest.
void exportDiagnosticLogs();

// The chooser's callback on the message thread: starts writing the archive to the chosen file on
// a worker and returns; a box then says where it went, or what failed. Nothing when the user
// cancelled.
void writeDiagnosticsZip (const juce::FileChooser& chooser);

} // namespace dravik
