#pragma once

// A view made without a presets folder of its own keeps its presets in %APPDATA% (on Linux the
// variable is honoured): a test program that makes one points it at a scratch folder of its own
// process, so it never writes into the user's presets nor meets another test's.

#include <juce_core/juce_core.h>

#include <cstdlib>
#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace dravik::test
{

struct ScratchAppData
{
    ScratchAppData()
    {
#if ! JUCE_WINDOWS
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("mornell-appdata-" + juce::String ((int) ::getpid()));
        folder.createDirectory();
        ::setenv ("APPDATA", folder.getFullPathName().toRawUTF8(), 1);
#endif
    }

    ~ScratchAppData()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }

    juce::File folder;
};

// One per test program that includes this header.
inline const ScratchAppData scratchAppData;

} // namespace dravik::test
