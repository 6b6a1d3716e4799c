#pragma once

#include "params/Parameters.h"
#include "processor/AudioCaptureSource.h"
#include "processor/PollPace.h"
#include "processor/ProcessorAddOn.h"
#include "dsp/EqFilterBank.h"
#include "dsp/EqualiserModeSwitch.h"
#include "dsp/FirEqualiser.h"
#include "dsp/GainStages.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace dravik
{

class DravikAudioProcessor;

// Marks the FIR design stale on every parameter change that shapes it; the redesign follows on
// the message thread. Runs on whatever thread changed the parameter: on the message thread it
// asks for the update at once, on any other (host automation on the audio thread) it only sets an
// atomic flag, because posting a message takes a lock and may allocate or enter the system.
class FirDirtyWatcher : public juce::AudioProcessorValueTreeState::Listener
{
public:
    explicit FirDirtyWatcher (DravikAudioProcessor& owner) : processor (owner) {}

    void parameterChanged (const juce::String& parameterId, float newValue) override;

private:
    DravikAudioProcessor& processor;
};

// The equalizer's audio processor, shared by Mornell and Mornell.vst3.
//
// One block: capture fill (in the desktop program the block is silence unless a capture source
// fills it; in the plug-in the host's input passes), then either the bypass branch or the equalizer (FIR or IIR), channel
// volumes, master volume, fade-in after silence, meter and peak limiter.
//
// Parameter writes (writeBand, writeParameter and the preset operations over them) set plain values,
// clamped and snapped to the range, with host notification and no change gesture, on the calling
// thread; an ID the tree lacks and a value that is not finite are skipped. In "L+R" every write of
// a left band parameter or of the left channel volume also writes its right twin before it returns.
class DravikAudioProcessor : public juce::AudioProcessor,
                             public juce::AudioProcessorValueTreeState::Listener,
                             public juce::AsyncUpdater
{
public:
    DravikAudioProcessor();
    ~DravikAudioProcessor() override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    juce::AudioProcessorParameter* getBypassParameter() const override { return bypassParameter; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return "Mornell"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    juce::AudioProcessorValueTreeState& getParameterTree() noexcept { return parameters; }
    const juce::AudioProcessorValueTreeState& getParameterTree() const noexcept { return parameters; }

    // "L+R" linking: runs on whatever thread changed one of the 51 left-side parameters (a host
    // may automate on its audio thread), so it allocates nothing and takes no lock of its own.
    void parameterChanged (const juce::String& parameterId, float newValue) override;

    // The writes the preset operations (presets/PresetApply.h) are made of, message thread. Side 2
    // is the right side, any other value the left. A band's type, frequency, gain and Q; its
    // bypass is left alone.
    void writeParameter (const juce::String& id, float plainValue);
    void writeBand (int side, int band, const BandSettings& settings);
    // The parameters' current values, read without locks.
    const params::ParameterPointers& getParameterPointers() const noexcept { return pointers; }

    // Bands, master volume, bypass, FIR mode and channel volumes to their defaults; the channel
    // mode and the limiter stay.
    void resetAllParameters();

    // The name of the preset the equalizer shows as active; travels with the saved state.
    void setActivePreset (const juce::String& name);
    juce::String getActivePreset() const;

    int getEditedChannel() const noexcept;      // 2 in "R", else 1
    int getRightChainSource() const noexcept;   // the side whose bands filter the right channel
    std::pair<float, float> getEffectiveChannelVolumes() const noexcept; // dB, left and right

    // Message thread. Installs (or with null removes) the source that fills each block before it is
    // processed; processing is suspended around the swap, so no block sees half of it. The owner
    // keeps the source alive until it has removed it here.
    void setCaptureSource (AudioCaptureSource* source);
    bool hasCaptureSource() const noexcept { return captureSource.load() != nullptr; }

    void setMasterVolumeOnBypass (bool shouldApply) noexcept { masterVolumeOnBypass = shouldApply; }
    bool getMasterVolumeOnBypass() const noexcept { return masterVolumeOnBypass.load(); }

    uint64_t getProcessedBlockCount() const noexcept { return processedBlocks.load(); }
    double getCurrentSampleRate() const noexcept { return currentSampleRate.load(); }
    float getOutputLevelDb() const noexcept { return levelDbFromPeak (outputPeak.load()); }

    // The channel mode from the tree's normalised value: 0 "L+R", 1 "L", 2 "R"; 0 without it.
    static int readChannelMode (const juce::AudioProcessorValueTreeState& tree);

    // In FIR mode designs both sides' responses and hands them to the FIR engines, then reports
    // the latency; in IIR mode nobody hears a design, so it only reports latency 0.
    // Message thread, or prepareToPlay.
    void updateFirDesign();
    void handleAsyncUpdate() override;

    const FirEqualiser& getFirEqualiser() const noexcept { return firEqualiser; }
    // Benchmarks pick the IIR kernel through it; not while a block runs.
    EqFilterBank& getFilterBank() noexcept { return filterBank; }
    // The path the audio thread plays, once a switch in progress has finished.
    bool isFirPathActive() const noexcept { return modeSwitch.isFirActive(); }

protected:
    // Guards the capture-source pointer while it is swapped; the audio thread only ever tries it.
    juce::CriticalSection captureLock;

private:
    friend class FirDirtyWatcher;

    static void writeParameter (juce::RangedAudioParameter* parameter, float plainValue);

    BandArray rightChannelBands() const noexcept;
    float rightChannelVolumeDb() const noexcept;
    void fillFromCaptureSource (juce::AudioBuffer<float>& buffer) noexcept;
    void updateMeter (float blockPeak) noexcept;
    void registerFirWatcher();
    void unregisterFirWatcher();

    juce::AudioProcessorValueTreeState parameters;
    juce::AudioProcessorParameter* bypassParameter = nullptr;

    params::ParameterPointers pointers;

    // The right twin of each linked left parameter, found without building an ID string.
    std::unordered_map<juce::String, juce::RangedAudioParameter*> rightTwins;
    // The thread that is applying a restored state: its writes are not mirrored, so a right value
    // that the state lists before its left twin keeps what the state says.
    std::atomic<juce::Thread::ThreadID> restoringThread { nullptr };

    EqFilterBank filterBank;
    FirEqualiser firEqualiser;
    EqualiserModeSwitch modeSwitch;
    std::unique_ptr<FirDirtyWatcher> firDirtyWatcher;
    std::atomic<bool> firDirty { false };
    // Counts the changes of the band and channel-mode parameters; the audio thread re-reads the
    // bands only when it moved (bandsReadAt, leftBands and rightBands are the audio thread's).
    std::atomic<uint32_t> bandChanges { 0 };
    uint32_t bandsReadAt = 0;
    BandArray leftBands, rightBands;
    // A change made on another thread (host automation on the audio thread) only sets firDirty
    // and offThreadChange; this picks it up on the message thread, where posting is allowed, at
    // the pace PollPace sets: quick while automation runs in FIR mode, slow otherwise.
    std::atomic<bool> offThreadChange { false };
    struct FirDirtyPoll : juce::Timer
    {
        static constexpr int iirModePollMs = 1000;
        explicit FirDirtyPoll (DravikAudioProcessor& p) : processor (p) {}
        void timerCallback() override;
        DravikAudioProcessor& processor;
        PollPace pace;
    };
    FirDirtyPoll firDirtyPoll { *this };
    juce::Thread::ThreadID messageThread = nullptr;
    ChannelGains channelGains;
    MasterGain masterGain;
    PeakLimiter limiter;
    std::atomic<double> currentSampleRate { 44100.0 };

    FadeInAfterSilence fadeIn;

    std::atomic<AudioCaptureSource*> captureSource { nullptr };
    std::atomic<float> outputPeak { 0.0f }; // the meter's block peak: its reader takes the logarithm
    std::atomic<bool> masterVolumeOnBypass { false };
    std::atomic<uint64_t> processedBlocks { 0 };

    // What the desktop program adds (its texts, its view's services); empty in the plug-in.
    std::unique_ptr<ProcessorAddOn> standaloneAddOn;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DravikAudioProcessor)
};

} // namespace dravik
