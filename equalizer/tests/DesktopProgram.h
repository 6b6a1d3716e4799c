#pragma once

// The desktop program's application object for a test's scope, without its start-up: the
// processors the standalone wrapper creates meanwhile get the program's add-on (its texts, and an
// editor whose view gets the given services).

#include "standalone/StandaloneShell.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace dravik::test
{

// The framework takes a process with an application object for an application: as the program's
// entry point does, say so while the object lives (a base first, so around the application's
// own construction and destruction).
struct MarkedAsApplication
{
    MarkedAsApplication() { juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; }; }
    ~MarkedAsApplication() { juce::JUCEApplicationBase::createInstance = nullptr; }
};

class DesktopProgram : private MarkedAsApplication,
                       public juce::JUCEApplication,
                       public ProcessorAddOnSource
{
public:
    explicit DesktopProgram (gui::ViewServices servicesToUse = {}) : services (std::move (servicesToUse)) {}

    std::unique_ptr<ProcessorAddOn> createProcessorAddOn() override { return createDesktopAddOn (services); }

    const juce::String getApplicationName() override { return "Mornell"; }
    const juce::String getApplicationVersion() override { return "test"; }
    void initialise (const juce::String&) override {}
    void shutdown() override {}

private:
    gui::ViewServices services;
};

} // namespace dravik::test
