// Compiled into the desktop program alone: the framework's standalone entry point runs the
// program's own application object, which installs the shell before the holder creates the
// processor.

#include "standalone/StandaloneApp.h"

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return dravik::createStandaloneApplication(); }
