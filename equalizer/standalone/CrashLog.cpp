#include "standalone/CrashLog.h"

#include "standalone/CrashCapture.h"
#include "platform/LogFolder.h"

namespace dravik
{

bool prepareCrashLog (const juce::File& logFolder)
{
    const auto target = logFolder.getChildFile ("Mornell-crash.log");
    // Only the framework's name for the hidden temporary file is taken; the file itself is made
    // by the handler.
    const auto temporary = juce::TemporaryFile (target, juce::TemporaryFile::useHiddenFile).getFile();
    return crash::prepareCrashCapture (target.getFullPathName().toRawUTF8(), temporary.getFullPathName().toRawUTF8());
}

void writeCrashLog (void* exceptionInformation) { crash::captureAndWriteReport (exceptionInformation); }

void installCrashLogger()
{
    prepareCrashLog (getLogFolder());
    juce::SystemStats::setApplicationCrashHandler (writeCrashLog);
    crash::recordFaultDetails();
}

} // namespace dravik
