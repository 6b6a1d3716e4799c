#pragma once

// What start-up reads from the program's command line: a share link to import and how long to
// wait for the single-instance lock.

#include <juce_core/juce_core.h>

namespace dravik
{

// The first share link on the command line ("mornell:" in any case, with or without the two
// slashes), up to the first blank, tab, double quote or apostrophe; "" when there is none.
juce::String extractUrlFromCommandLine (const juce::String& commandLine);

// A relaunch with raised rights waits up to 8 s for the instance it replaces to end; any other
// start gives up on a held lock at once.
int getInstanceLockTimeoutMs (const juce::String& commandLine);

} // namespace dravik
