#pragma once

// The platform side of the crash log: gathering what the system knows about the crashing thread
// into storage reserved at install time, and writing the report to its file. Windows: the
// exception record, CaptureStackBackTrace, the symbol handler, the file API. Linux stand-in: the
// fault's signal details, backtrace(), dladdr(), open/write/rename.

namespace dravik::crash
{

// Fixes the report's file and the temporary file beside it that replaces it (UTF-8 paths), the
// program's version line (cut to the reserved storage) and readies everything the capture needs,
// so the crash itself allocates nothing. Also re-arms the capture for one more report. False when
// a path does not fit the reserved storage.
bool prepareCrashCapture (const char* targetPath, const char* temporaryPath, const char* programText);

// Called once the framework's crash hook is installed. Linux: records each fault's signal details
// on the way into the framework's signal handler, which then runs as before.
void recordFaultDetails();

// Builds the report and writes it, on the crashing thread. `frameworkInfo` is what the framework's
// hook passes: EXCEPTION_POINTERS on Windows, the signal number on Linux; null: no exception record.
// A second thread crashing meanwhile waits here for the process to end; a second fault on the
// reporting thread writes the report as far as it is assembled.
void captureAndWriteReport (void* frameworkInfo);

} // namespace dravik::crash
