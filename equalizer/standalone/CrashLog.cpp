#include "standalone/CrashLog.h"

#include "standalone/CrashCapture.h"
#include "platform/LogFolder.h"

namespace dravik
{

#ifndef MORNELL_BUILD_CONFIG
 #define MORNELL_BUILD_CONFIG ""
#endif

juce::String crashReportProgramLine()
{
   #if JUCE_WINDOWS
    const char* system = "Windows x64";
   #elif JUCE_LINUX
    const char* system = "Linux";
   #else
    const char* system = "";
   #endif
    juce::String build (MORNELL_BUILD_CONFIG);
    build << (build.isEmpty() ? "" : "，") << system;
   #if defined(__clang__)
    build << "，clang " << __clang_version__;
   #elif defined(__GNUC__)
    build << "，GCC " << __VERSION__;
   #endif
    return juce::String (JucePlugin_VersionString) + juce::String::fromUTF8 ("，构建：") + build.trim();
}

bool prepareCrashLog (const juce::File& logFolder)
{
    const auto target = logFolder.getChildFile (crashLogFileName);
    // The framework names the hidden temporary "." + the report's name + "_temp" + a number; one
    // left by a handler that was cut short would otherwise stay for ever.
    for (const auto& stale : logFolder.findChildFiles (juce::File::findFiles, false, "." + target.getFileNameWithoutExtension() + "_temp*"))
        (void) stale.deleteFile();
    // Only the framework's name for the hidden temporary file is taken; the file itself is made
    // by the handler.
    const auto temporary = juce::TemporaryFile (target, juce::TemporaryFile::useHiddenFile).getFile();
    return crash::prepareCrashCapture (target.getFullPathName().toRawUTF8(), temporary.getFullPathName().toRawUTF8(),
                                       crashReportProgramLine().toRawUTF8());
}

void writeCrashLog (void* exceptionInformation) { crash::captureAndWriteReport (exceptionInformation); }

void installCrashLogger()
{
    prepareCrashLog (getLogFolder());
    juce::SystemStats::setApplicationCrashHandler (writeCrashLog);
    crash::recordFaultDetails();
}

} // namespace dravik
