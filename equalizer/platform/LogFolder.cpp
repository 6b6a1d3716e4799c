#include "platform/LogFolder.h"

#include "os/trusted_program.h"

#include <cstdlib>

namespace dravik
{

namespace
{
// The user's roaming application data (%APPDATA%). Linux has no such folder: the environment
// variable is honoured there too, so tests can point it elsewhere, else the framework's per-user
// folder stands in.
juce::File roamingApplicationDataFolder()
{
#if ! JUCE_WINDOWS
    if (const char* appData = std::getenv ("APPDATA"); appData != nullptr && *appData != '\0')
        return juce::File (juce::String (juce::CharPointer_UTF8 (appData)));
#endif
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

// A folder counts as writable when a probe file can be written there through a temporary file
// that then replaces it; the probe is removed again.
bool canWriteInto (const juce::File& folder)
{
    const auto probe = folder.getChildFile (".write-probe");
    bool replaced = false;

    {
        juce::TemporaryFile temporary (probe, juce::TemporaryFile::useHiddenFile);
        replaced = temporary.getFile().replaceWithText ("ok") && temporary.overwriteTargetFileWithTemporary();
    }

    if (replaced)
        probe.deleteFile();

    return replaced;
}

bool besideLogFolderIsTrusted (const juce::File& folder)
{
    return os::untrustedFolderReason (std::filesystem::u8path (folder.getFullPathName().toStdString())).empty();
}
} // namespace

juce::File chooseLogFolder (const juce::File& executableFolder, const juce::File& applicationDataFolder)
{
    const auto besideExecutable = executableFolder.getChildFile ("logs");

    // The program runs elevated: a folder that others can change (or whose parents let them
    // replace it) would let them point its logs at any file. Beside the program only when it
    // passes the gate of the programs an elevated process starts.
    if (besideExecutable.createDirectory().wasOk() && besideLogFolderIsTrusted (besideExecutable)
        && canWriteInto (besideExecutable))
        return besideExecutable;

    auto fallback = applicationDataFolder.getChildFile ("Mornell").getChildFile ("logs");
    fallback.createDirectory(); // a failure shows later, when a log cannot be written
    return fallback;
}

juce::File getLogFolder()
{
    static const juce::File folder = chooseLogFolder (
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory(),
        roamingApplicationDataFolder());
    return folder;
}

} // namespace dravik
