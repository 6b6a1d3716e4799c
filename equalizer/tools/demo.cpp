// The main job: a test signal through the equalizer.
#include "processor/PluginProcessor.h"

#include <cstdio>

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    dravik::DravikAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    std::printf ("%s: processed one block of %d frames\n", processor.getName().toRawUTF8(), block.getNumSamples());
    return 0;
}
