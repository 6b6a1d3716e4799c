#include "standalone/StartupLink.h"

namespace dravik
{

juce::String extractUrlFromCommandLine (const juce::String& commandLine)
{
    // The scheme as links are read everywhere: any case, with or without the slashes.
    const auto start = commandLine.indexOfIgnoreCase ("mornell:");
    if (start < 0)
        return {};

    auto end = start;
    for (; end < commandLine.length(); ++end)
    {
        const auto c = commandLine[end];
        if (c == ' ' || c == '\t' || c == '"' || c == '\'')
            break;
    }

    return commandLine.substring (start, end);
}

int getInstanceLockTimeoutMs (const juce::String& commandLine)
{
    return commandLine.contains ("--elevated-relaunch") ? 8000 : 0;
}

} // namespace dravik
