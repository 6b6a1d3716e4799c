/*
 * Runs the equaliser's audio chain and ties it to the parameters, the host and the saved state. A
 * block is filled from the capture source if there is one, then passes the IIR/FIR switch, the
 * channel volumes, the master volume, the fade-in and the limiter; bypass leaves this path right
 * after the fill. Parameter changes reach the audio thread through atomics: a counter tells it to
 * read the bands again, while a dirty flag makes the message thread, by async update or poll
 * timer, design the FIR filters and report the latency. In linked mode the right channel plays the
 * left side's values. prepareToPlay has to run before the first block.
 */
#include "processor/PluginProcessor.h"

#include "gui/PluginEditor.h"
#include "processor/SavedState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace dravik
{

namespace
{

// The largest magnitude over all channels; 0 for a buffer marked clear.
float blockPeak (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    return buffer.getMagnitude (0, numSamples);
}

// The parameters whose change makes a FIR design stale. The channel mode belongs here because it
// decides which side's bands the right channel plays; the volumes do not, as they are applied
// after the equaliser. Registering and unregistering both use this list, so it must give the same
// ids each time.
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

// The left-side parameters that "L+R" links to their right twins.
juce::StringArray linkedParameterIds()
{
    juce::StringArray ids;

    for (int band = 0; band < numBands; ++band)
    {
        ids.add (params::makeBandTypeParameterId (band, 1));
        ids.add (params::makeBandFreqParameterId (band, 1));
        ids.add (params::makeBandGainParameterId (band, 1));
        ids.add (params::makeBandQParameterId (band, 1));
        ids.add (params::makeBandBypassParameterId (band, 1));
    }

    ids.add (params::makeChannelVolumeParameterId (1));
    return ids;
}

// "band3_gain_l" -> "band3_gain_r", "channelVolume_l" -> "channelVolume_r".
juce::String rightTwinId (const juce::String& leftId)
{
    return leftId.dropLastCharacters (2) + "_r";
}

// Both calls use the 0 to 1 scale, so the default needs no conversion. An unknown id arrives as
// null and is skipped.
void resetToDefault (juce::RangedAudioParameter* parameter)
{
    if (parameter != nullptr)
        parameter->setValueNotifyingHost (parameter->getDefaultValue());
}

// The preset name is a property of the state tree and not a parameter, so it is saved with the
// state but a host cannot automate it.
const juce::Identifier activePresetProperty ("activePreset");
const juce::Identifier stateType ("PARAMETERS");

} // namespace

void FirDirtyWatcher::parameterChanged (const juce::String& parameterId, float)
{
    // Switching FIR on or off changes no band (the switch waits for a design of the bands it plays).
    if (parameterId != params::ids::firMode)
    {
        processor.firEqualiser.noteBandsChanged();
        // A counter instead of a flag: the audio thread only compares it with the number it last
        // saw and need not clear anything, so a change that arrives while the bands are being read
        // still shows at the next block.
        processor.bandChanges.fetch_add (1, std::memory_order_release);
    }

    // Set before the update is triggered or the poll is told, because handleAsyncUpdate does
    // nothing while the flag is false.
    processor.firDirty.store (true, std::memory_order_release);

    // Compared with the thread that built the processor: asking the framework which thread this is
    // takes a lock.
    if (juce::Thread::getCurrentThreadId() == processor.messageThread)
    {
        // Several triggers before the message loop runs collapse into one call, so writing a whole
        // preset does not cost one design per parameter.
        processor.triggerAsyncUpdate();
        // FIR switched on here: automation that follows is picked up at the FIR pace at once.
        if (parameterId == params::ids::firMode && processor.pointers.isFirModeOn())
            processor.firDirtyPoll.startTimer (PollPace::slowMs);
    }
    else
    {
        // Other threads, the audio thread among them, only store flags: posting a message from
        // there could block. The poll timer picks the change up on the message thread.
        processor.offThreadChange.store (true, std::memory_order_release);
    }
}

void DravikAudioProcessor::FirDirtyPoll::timerCallback()
{
    // Only looked at here; handleAsyncUpdate clears the flag when it acts, so a change the pace
    // puts off stays waiting for a later poll.
    const auto waiting = processor.firDirty.load (std::memory_order_acquire);
    // Only automation in FIR mode is worth quick polls: in IIR mode nobody hears a design.
    const auto hurry = processor.offThreadChange.exchange (false) && processor.pointers.isFirModeOn();
    const auto step = pace.poll (waiting, hurry, juce::Time::getMillisecondCounter());

    if (step.act)
        processor.handleAsyncUpdate();

    // In IIR mode nobody hears a design: the poll only watches, rarely, for FIR being switched on
    // by another thread (a host's automation); the editor's own switch restarts it at once.
    const auto interval = processor.pointers.isFirModeOn() ? step.intervalMs : iirModePollMs;

    // Restarting a timer begins its wait anew, so this is done only when the interval really
    // changes.
    if (getTimerInterval() != interval)
        startTimer (interval);
}

DravikAudioProcessor::DravikAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMETERS", params::createParameterLayout())
{
    // Comes first because the code below already asks the pointers for the FIR mode.
    params::bindParameterPointers (pointers, parameters);
    bypassParameter = parameters.getParameter (params::ids::bypass);

    // The twins are looked up once, so a linked change needs no id building. Only left ids get
    // this listener, which means that writing a right twin does not call back into
    // parameterChanged.
    for (const auto& id : linkedParameterIds())
    {
        rightTwins.emplace (id, parameters.getParameter (rightTwinId (id)));
        parameters.addParameterListener (id, this);
    }

    // Has to be set before the watcher is registered, since the watcher compares each caller with
    // it. The processor must therefore be built on the message thread.
    messageThread = juce::Thread::getCurrentThreadId();
    firDirtyWatcher = std::make_unique<FirDirtyWatcher> (*this);
    registerFirWatcher();
    firDirtyPoll.startTimer (pointers.isFirModeOn() ? PollPace::slowMs : FirDirtyPoll::iirModePollMs);

    // The desktop program adds its texts and its view's services; the plug-in adds nothing.
    if (wrapperType == wrapperType_Standalone)
        if (auto* program = dynamic_cast<ProcessorAddOnSource*> (juce::JUCEApplicationBase::getInstance()))
            standaloneAddOn = program->createProcessorAddOn();
}

DravikAudioProcessor::~DravikAudioProcessor()
{
    // The listeners go first: a parameter change could otherwise start the timer or trigger an
    // update again after both were stopped.
    for (const auto& id : linkedParameterIds())
        parameters.removeParameterListener (id, this);

    unregisterFirWatcher();
    firDirtyPoll.stopTimer();
    cancelPendingUpdate();
}

// Copies a left-side change to its right twin while the channels are linked.
void DravikAudioProcessor::parameterChanged (const juce::String& parameterId, float newValue)
{
    if (pointers.getChannelMode() != params::ChannelMode::both)
        return;

    // A saved state holds values for both sides, and copying left to right while it loads would
    // overwrite the right ones. Only the restoring thread is skipped, so automation from another
    // thread stays linked meanwhile.
    if (restoringThread.load() == juce::Thread::getCurrentThreadId())
        return;

    if (const auto twin = rightTwins.find (parameterId); twin != rightTwins.end())
        writeParameter (twin->second, newValue);
}

// Takes a value in the parameter's own unit, such as Hz or dB, and converts it to the 0 to 1
// scale. A missing parameter, a NaN or an infinity is ignored without a report.
void DravikAudioProcessor::writeParameter (juce::RangedAudioParameter* parameter, float plainValue)
{
    if (parameter != nullptr && std::isfinite (plainValue))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

void DravikAudioProcessor::writeParameter (const juce::String& id, float plainValue)
{
    writeParameter (parameters.getParameter (id), plainValue);
}

// Leaves the band's bypass as it is, so callers that want it changed write it themselves, as
// resetAllParameters does. In linked mode writing side 1 also writes side 2 through the listener.
void DravikAudioProcessor::writeBand (int side, int band, const BandSettings& settings)
{
    writeParameter (params::makeBandTypeParameterId (band, side), (float) settings.type);
    writeParameter (params::makeBandFreqParameterId (band, side), settings.freq);
    writeParameter (params::makeBandGainParameterId (band, side), settings.gain);
    writeParameter (params::makeBandQParameterId (band, side), settings.q);
}

// The channel mode, the limiter switch and the active preset's name are left alone. Both sides are
// written explicitly, so the result does not depend on the channels being linked.
void DravikAudioProcessor::resetAllParameters()
{
    const EqPreset defaults;

    for (int side = 1; side <= 2; ++side)
    {
        for (int band = 0; band < numBands; ++band)
        {
            writeBand (side, band, defaults.bands[(size_t) band]);
            resetToDefault (parameters.getParameter (params::makeBandBypassParameterId (band, side)));
        }
    }

    writeParameter (params::ids::volume, 0.0f);

    for (const auto& id : { juce::String (params::ids::bypass), juce::String (params::ids::firMode),
                            params::makeChannelVolumeParameterId (1), params::makeChannelVolumeParameterId (2) })
        resetToDefault (parameters.getParameter (id));
}

void DravikAudioProcessor::setActivePreset (const juce::String& name)
{
    if (getActivePreset() != name)
        parameters.state.setProperty (activePresetProperty, name, nullptr);
}

// A state without the property gives an empty string, which is why setting an empty name on such a
// state adds nothing.
juce::String DravikAudioProcessor::getActivePreset() const
{
    return parameters.state.getProperty (activePresetProperty).toString();
}

int DravikAudioProcessor::getEditedChannel() const noexcept
{
    return pointers.getEditedChannel();
}

int DravikAudioProcessor::getRightChainSource() const noexcept
{
    return pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2;
}

std::pair<float, float> DravikAudioProcessor::getEffectiveChannelVolumes() const noexcept
{
    return { pointers.getChannelVolumeDb (1), rightChannelVolumeDb() };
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

// Linked mode reads side 1 directly instead of trusting the twins to be equal, because after a
// restore the right side may hold values of its own.
BandArray DravikAudioProcessor::rightChannelBands() const noexcept
{
    return pointers.getBandSettings (pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2);
}

float DravikAudioProcessor::rightChannelVolumeDb() const noexcept
{
    return pointers.getChannelVolumeDb (pointers.getChannelMode() == params::ChannelMode::both ? 1 : 2);
}

// The three modes lie at 0, 0.5 and 1 on the parameter's scale, so doubling and rounding gives the
// index: 0.5 becomes 1. A tree without the parameter counts as mode 0.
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

    // The counter is read before the bands. A change that falls between the two then causes one
    // read too many at the next block, where the other order would miss it.
    bandsReadAt = bandChanges.load (std::memory_order_acquire);
    leftBands = pointers.getBandSettings (1);
    rightBands = rightChannelBands();
    filterBank.setBands (Side::left, leftBands);
    filterBank.setBands (Side::right, rightBands);
    filterBank.prepare (sampleRate, getTotalNumOutputChannels());

    channelGains.prepare (sampleRate, pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    masterGain.prepare (sampleRate, pointers.getVolumeDb());

    limiter.prepare (sampleRate);
    limiter.enabled = pointers.isLimiterOn();

    firEqualiser.prepare (sampleRate, samplesPerBlock, getTotalNumOutputChannels());
    modeSwitch.prepare (sampleRate, samplesPerBlock, getTotalNumOutputChannels(), pointers.isFirModeOn());

    // Comes after the FIR equaliser is prepared, since updateFirDesign returns early while that is
    // not ready. It also gives the host the latency before playback starts.
    updateFirDesign();
}

void DravikAudioProcessor::releaseResources() {}

// Accepts mono or stereo with the same layout on both sides, so mono in with stereo out is
// refused.
bool DravikAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

void DravikAudioProcessor::fillFromCaptureSource (juce::AudioBuffer<float>& buffer) noexcept
{
    // The desktop program's signal is the captured one only: what the device input delivers may
    // be a microphone beside the speakers, so a block no source fills stays silent. In the
    // plug-in the host's input is the signal.
    if (wrapperType == wrapperType_Standalone)
        buffer.clear();

    if (captureSource.load (std::memory_order_acquire) == nullptr)
        return;

    // The audio thread must not wait for setCaptureSource. If the lock is taken, the block goes
    // without capture: silent in the desktop program, the host's input in the plug-in.
    const juce::ScopedTryLock lock (captureLock);

    if (! lock.isLocked())
        return;

    // Loaded again under the lock because the source may have been removed since the first look.
    // The pointer changes only under this lock, so once setCaptureSource has returned the old
    // source is no longer being called.
    if (auto* source = captureSource.load (std::memory_order_acquire))
        source->fillBlock (buffer);
}

void DravikAudioProcessor::updateMeter (float peak) noexcept
{
    outputPeak.store (peak);
}

void DravikAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    processedBlocks.fetch_add (1);

    const auto numSamples = buffer.getNumSamples();

    // Outputs without a matching input may hold leftover data and are cleared. The inner test
    // covers a host that passes fewer channels than the layout names.
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, numSamples);

    // Done before the bypass test, so bypass lets the captured sound through unequalised.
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

    // Twenty bands are read only after a change: at small blocks reading them every block costs
    // more than the filtering it feeds.
    const auto changes = bandChanges.load (std::memory_order_acquire);
    const auto bandsChanged = changes != bandsReadAt;

    if (bandsChanged)
    {
        // Stores the number loaded before the bands were read, so a change made during the read
        // differs from it and leads to a fresh read.
        bandsReadAt = changes;
        leftBands = pointers.getBandSettings (1);
        rightBands = rightChannelBands();
    }

    modeSwitch.process (buffer, numSamples, pointers.isFirModeOn(), filterBank, firEqualiser, leftBands, rightBands, bandsChanged);

    channelGains.setTargets (pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    channelGains.apply (buffer, numSamples);

    masterGain.setTargetDb (pointers.getVolumeDb());
    masterGain.apply (buffer, numSamples);

    auto peak = blockPeak (buffer, numSamples);

    // The fade reports whether it altered the block; only then is the peak measured a second time.
    if (fadeIn.process (buffer, numSamples, peak, currentSampleRate.load (std::memory_order_relaxed)))
        peak = blockPeak (buffer, numSamples);

    // The meter gets the level before limiting, so it shows overshoots that the limiter then takes
    // down. The limiter uses the same peak and needs no scan of its own.
    updateMeter (peak);

    limiter.enabled = pointers.isLimiterOn();

    if (limiter.enabled)
        limiter.process (buffer, numSamples, peak);
    else
        limiter.gain = 1.0f;
}

// The host's own bypass. The capture source is not asked for a block, and the band counter is left
// alone, so band edits made meanwhile are still noticed by the next processed block.
void DravikAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, numSamples);

    // Neither path carries the tail of audio from before the host's bypass into what follows.
    filterBank.resetState();
    firEqualiser.reset();

    const auto rate = currentSampleRate.load (std::memory_order_relaxed);
    // Set up afresh on each bypassed block at the current volumes, so volume changes made during
    // the bypass are already in place when processing resumes.
    channelGains.prepare (rate, pointers.getChannelVolumeDb (1), rightChannelVolumeDb());
    masterGain.prepare (rate, pointers.getVolumeDb());
    limiter.gain = 1.0f;
    fadeIn.reset();

    if (masterVolumeOnBypass.load (std::memory_order_relaxed))
        masterGain.apply (buffer, numSamples);

    updateMeter (blockPeak (buffer, numSamples));
}

void DravikAudioProcessor::setCaptureSource (AudioCaptureSource* source)
{
    // Resumes only what this call suspended: a host's own suspension stays.
    const auto wasSuspended = isSuspended();
    // Suspending takes the processor's callback lock and so waits for a block in progress, which
    // keeps the swap out of the middle of one. Null detaches the source.
    suspendProcessing (true);

    {
        const juce::ScopedLock lock (captureLock);
        captureSource.store (source, std::memory_order_release);
    }

    if (! wasSuspended)
        suspendProcessing (false);
}

// In IIR mode no design is made and the latency becomes 0. Nothing is lost by that, because
// switching FIR on sets the dirty flag again and so leads to a design of the bands as they are
// then.
void DravikAudioProcessor::updateFirDesign()
{
    if (pointers.isFirModeOn())
    {
        if (! firEqualiser.isReady())
            return; // the reported latency stays until the engines are prepared

        // The request is taken before the bands: an edit between the two leaves the design stale.
        const auto request = firEqualiser.getDesignRequest();
        firEqualiser.loadFirDesigns (pointers.getBandSettings (1), rightChannelBands(), request);
    }

    // Tells the host only when it changed.
    setLatencySamples (pointers.isFirModeOn() ? firEqualiser.getLatency() : 0);
}

void DravikAudioProcessor::handleAsyncUpdate()
{
    // The flag is cleared before the work, so a change during the design sets it again and brings
    // another one. The message and the poll may both arrive here, and the exchange lets only the
    // first act.
    if (firDirty.exchange (false))
        updateFirDesign();
}

void DravikAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Missing values are filled in on a copy, so saving does not alter the live state.
    auto copy = parameters.copyState();
    state::addMissingValues (copy, parameters);

    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, destData);
}

void DravikAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto restored = state::readStateBlock (data, sizeInBytes);

    // Data that cannot be read leaves the current settings as they are.
    if (! restored)
        return;

    state::migrateLegacyBandIds (*restored);
    state::makeParameterValuesSafe (*restored, parameters);

    // Whatever the saved root was called, the tree stays "PARAMETERS", so the next save is ours.
    juce::ValueTree root (stateType);
    // Copies the root's properties along with its children, so the active preset's name is
    // restored too.
    root.copyPropertiesAndChildrenFrom (*restored, nullptr);

    // Must be set around replaceState, which calls the parameter listeners on this thread, and
    // cleared afterwards, or edits from this thread would no longer be linked.
    restoringThread = juce::Thread::getCurrentThreadId();
    parameters.replaceState (root);
    restoringThread = nullptr;
}

juce::AudioProcessorEditor* DravikAudioProcessor::createEditor()
{
    // The add-on may return no editor, in which case the plug-in's own is used.
    if (standaloneAddOn != nullptr)
        if (auto* editor = standaloneAddOn->createEditor (*this))
            return editor;

    return new DravikAudioProcessorEditor (*this);
}

} // namespace dravik

// The entry point that JUCE's wrappers call to make a processor; the caller owns and deletes the
// result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new dravik::DravikAudioProcessor();
}
