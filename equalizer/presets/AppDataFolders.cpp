#include "presets/AppDataFolders.h"

namespace dravik
{

namespace
{
juce::File folderFromEnvironment (const char* name)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (name, {});
    // A relative path names no folder of its own: it is passed over like an empty one.
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}
} // namespace

juce::File getRoamingApplicationDataFolder()
{
#if ! JUCE_WINDOWS
    if (const auto folder = folderFromEnvironment ("APPDATA"); folder != juce::File())
        return folder;
#endif
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

juce::File getLocalApplicationDataFolder()
{
    if (const auto folder = folderFromEnvironment ("LOCALAPPDATA"); folder != juce::File())
        return folder;

    return getRoamingApplicationDataFolder();
}

} // namespace dravik
