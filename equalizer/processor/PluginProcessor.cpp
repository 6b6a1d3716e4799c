#include "processor/PluginProcessor.h"

namespace dravik
{

DravikAudioProcessor::DravikAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

DravikAudioProcessor::~DravikAudioProcessor() = default;

void DravikAudioProcessor::prepareToPlay (double, int) {}
void DravikAudioProcessor::releaseResources() {}

bool DravikAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

void DravikAudioProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

} // namespace dravik

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new dravik::DravikAudioProcessor();
}
