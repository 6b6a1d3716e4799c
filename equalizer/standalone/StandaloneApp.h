#pragma once

// The desktop program's application object: its settings file, the framework's standalone holder
// and main window over it, and what start-up and quit do around them.

#include <juce_events/juce_events.h>

namespace dravik
{

// The application the framework's entry point runs (desktop program only).
juce::JUCEApplicationBase* createStandaloneApplication();

} // namespace dravik
