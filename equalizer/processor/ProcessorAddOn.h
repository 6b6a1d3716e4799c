#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace dravik
{

class DravikAudioProcessor;

// What the desktop program adds to a processor its standalone wrapper creates: its texts, and the
// editor with what the program gives its view. The processor owns it and deletes it before itself.
struct ProcessorAddOn
{
    virtual ~ProcessorAddOn() = default;

    // The processor's editor; null: the editor with an empty view (as in the plug-in).
    virtual juce::AudioProcessorEditor* createEditor (DravikAudioProcessor&) { return nullptr; }
};

// The desktop program's application object is one: the framework's standalone wrapper creates the
// processor by itself, so the processor asks the running application for its add-on. The plug-in
// runs in a host's application, which is none.
class ProcessorAddOnSource
{
public:
    virtual ~ProcessorAddOnSource() = default;
    virtual std::unique_ptr<ProcessorAddOn> createProcessorAddOn() = 0;
};

} // namespace dravik
