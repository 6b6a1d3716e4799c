#include "processor/PluginProcessor.h"

#include "gui/PluginEditor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravik
{

namespace
{

constexpr float silenceThreshold = 0.0001f; // -80 dBFS
constexpr double silenceBeforeFadeSeconds = 0.1;
constexpr double fadeInSeconds = 0.005;

// The largest magnitude over all channels; 0 for a buffer marked clear.
float blockPeak (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    return buffer.getMagnitude (0, numSamples);
}

juce::StringArray firShapingParameterIds()
{
    juce::StringArray ids { params::ids::firMode, params::ids::channelMode };

    for (int side = 1; side <= 2; ++side)
    {
        for (int band = 0; band < numBands; ++band)
        {
            ids.add (params::makeBandTypeParameterId (band, side));
            ids.add (params::makeBandFreqParameterId (band, side));
            ids.add (params::makeBandGainParameterId (band, side));
            ids.add (params::makeBandQParameterId (band, side));
            ids.add (params::makeBandBypassParameterId (band, side));
        }
    }

    return ids;
}

} // namespace

void FirDirtyWatcher::parameterChanged (const juce::String&, float)
{
    processor.firDirty = true;
    processor.triggerAsyncUpdate();
}

DravikAudioProcessor::DravikAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMETERS", params::createParameterLayout())
{
    params::bindParameterPointers (pointers, parameters);
    bypassParameter = parameters.getParameter (params::ids::bypass);

    firDirtyWatcher = std::make_unique<FirDirtyWatcher> (*this);
    registerFirWatcher();
}

DravikAudioProcessor::~DravikAudioProcessor()
{
    unregisterFirWatcher();
    cancelPendingUpdate();
}

void DravikAudioProcessor::registerFirWatcher()
{
    for (const auto& id : firShapingParameterIds())
        parameters.addParameterListener (id, firDirtyWatcher.get());
}

void DravikAudioProcessor::unregisterFirWatcher()
{
    if (firDirtyWatcher == nullptr)
        return;

    for (const auto& id : firShapingParameterIds())
        parameters.removeParameterListener (id, firDirtyWatcher.get());
}

BandArray DravikAudioProcessor::rightChannelBands() const noexcept
{
    return pointers.getBandSettings (pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2);
}

float DravikAudioProcessor::rightChannelVolumeDb() const noexcept
{
    return pointers.getChannelVolumeDb (pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2);
}

int DravikAudioProcessor::readChannelMode (const juce::AudioProcessorValueTreeState& tree)
{
    const auto* parameter = tree.getParameter (params::ids::channelMode);

    if (parameter == nullptr)
        return 0;

    return juce::jlimit (0, 2, juce::roundToInt (parameter->getValue() * 2.0f));
}

void DravikAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    currentSampleRate.exchange (sampleRate);

    filterBank.setBands (0, pointers.getBandSettings (1));
    filterBank.setBands (1, rightChannelBands());
    filterBank.prepare (sampleRate, getTotalNumOutputChannels());

    channelGains.prepare (sampleRate, pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    masterGain.prepare (sampleRate, pointers.getVolumeDb());

    limiter.prepare (sampleRate);
    limiter.enabled = pointers.isLimiterOn();

    firEqualiser.prepare (sampleRate, samplesPerBlock, getTotalNumOutputChannels());

    if (pointers.isFirModeOn())
        updateFirDesign();
    else
        setLatencySamples (0);
}

void DravikAudioProcessor::releaseResources() {}

bool DravikAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

void DravikAudioProcessor::fillFromCaptureSource (juce::AudioBuffer<float>& buffer) noexcept
{
    if (captureSource.load (std::memory_order_acquire) == nullptr)
        return;

    const juce::ScopedTryLock lock (captureLock);

    if (! lock.isLocked())
        return;

    if (auto* source = captureSource.load (std::memory_order_acquire))
        source->fillBlock (buffer);
}

bool DravikAudioProcessor::applyFadeInAfterSilence (juce::AudioBuffer<float>& buffer, int numSamples, float peak) noexcept
{
    const auto rate = currentSampleRate.load (std::memory_order_relaxed);

    if (peak <= silenceThreshold)
    {
        const auto sum = (int64_t) silentSamples + numSamples;
        silentSamples = (int32_t) std::min<int64_t> (sum, std::numeric_limits<int32_t>::max());
        return false;
    }

    const auto fades = silentSamples >= std::max (1, (int) (rate * silenceBeforeFadeSeconds));
    silentSamples = 0;

    if (fades)
    {
        const auto length = std::min (std::max (1, (int) (rate * fadeInSeconds)), numSamples);
        const auto step = 1.0f / (float) length;
        auto* const* data = buffer.getArrayOfWritePointers();

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            auto gain = 0.0f;

            for (int n = 0; n < length; ++n)
            {
                data[channel][n] *= gain;
                gain += step;
            }
        }
    }

    return fades;
}

void DravikAudioProcessor::updateMeter (float peak) noexcept
{
    const auto level = peak > 0.0f ? std::max (20.0f * std::log10 (peak), -100.0f) : -100.0f;
    outputLevelDb.exchange (level);
}

void DravikAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    processedBlocks.fetch_add (1);

    const auto numSamples = buffer.getNumSamples();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, numSamples);

    fillFromCaptureSource (buffer);

    if (pointers.isBypassed())
    {
        if (masterVolumeOnBypass.load (std::memory_order_relaxed))
        {
            masterGain.setTargetDb (pointers.getVolumeDb());
            masterGain.apply (buffer, numSamples);
        }

        updateMeter (blockPeak (buffer, numSamples));
        return;
    }

    if (pointers.isFirModeOn())
    {
        firEqualiser.process (buffer);
    }
    else
    {
        filterBank.setBands (0, pointers.getBandSettings (1));
        filterBank.setBands (1, rightChannelBands());
        filterBank.process (buffer, numSamples);
    }

    channelGains.setTargets (pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    channelGains.apply (buffer, numSamples);

    masterGain.setTargetDb (pointers.getVolumeDb());
    masterGain.apply (buffer, numSamples);

    auto peak = blockPeak (buffer, numSamples);

    if (applyFadeInAfterSilence (buffer, numSamples, peak))
        peak = blockPeak (buffer, numSamples);

    updateMeter (peak);

    limiter.enabled = pointers.isLimiterOn();

    if (limiter.enabled)
        limiter.process (buffer, numSamples, peak);
    else
        limiter.gain = 1.0f;
}

void DravikAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, numSamples);

    filterBank.resetState();

    const auto rate = currentSampleRate.load (std::memory_order_relaxed);
    channelGains.prepare (rate, pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    masterGain.prepare (rate, pointers.getVolumeDb());
    limiter.gain = 1.0f;
    silentSamples = 0;

    if (masterVolumeOnBypass.load (std::memory_order_relaxed))
        masterGain.apply (buffer, numSamples);

    updateMeter (blockPeak (buffer, numSamples));
}

void DravikAudioProcessor::setCaptureSource (platform::AudioCaptureSource* source)
{
    // Resumes only what this call suspended: a host's own suspension stays.
    const auto wasSuspended = isSuspended();
    suspendProcessing (true);

    {
        const juce::ScopedLock lock (captureLock);
        captureSource.store (source, std::memory_order_release);
    }

    if (! wasSuspended)
        suspendProcessing (false);
}

void DravikAudioProcessor::updateFirDesign()
{
    if (pointers.isFirModeOn())
    {
        if (! firEqualiser.isReady())
            return;

        firEqualiser.loadFirDesigns (pointers.getBandSettings (1), rightChannelBands());
        setLatencySamples (firEqualiser.getLatency()); // tells the host only when it changed
    }
    else
    {
        setLatencySamples (0);
    }
}

void DravikAudioProcessor::handleAsyncUpdate()
{
    if (firDirty.exchange (false))
        updateFirDesign();
}

void DravikAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void DravikAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (const auto tree = juce::ValueTree::fromXml (*xml); tree.isValid())
            parameters.replaceState (tree);
}

juce::AudioProcessorEditor* DravikAudioProcessor::createEditor()
{
    return new DravikAudioProcessorEditor (*this);
}

} // namespace dravik

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new dravik::DravikAudioProcessor();
}
