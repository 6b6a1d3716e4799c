#pragma once

#include "dsp/EqFilterBank.h"
#include "dsp/FirEqualiser.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace dravik
{

// Runs the equaliser path the FIR mode asks for, and moves between the IIR bank and the FIR
// engines without a step. The path that takes over has been idle, so it starts clean (the bank
// on the current settings, the engines without their old history); it runs beside the path that
// still plays until it has warmed up, and for the FIR path until its response is active; then the
// output crossfades to it. A switch during silence therefore stays silent, and a switch with a
// band boosted keeps its level.
class EqualiserModeSwitch
{
public:
    // How long the incoming path runs unheard: the FIR engines need a full response length of
    // history, plus their own 50 ms crossfade when a response arrives meanwhile; the bank
    // needs a low, narrow band to settle.
    static constexpr double firWarmUpSeconds = 0.05;
    static constexpr double iirWarmUpSeconds = 0.25;
    static constexpr double crossfadeSeconds = 0.02;

    // Not concurrent with process. Sizes the buffer the incoming path runs in and starts on the
    // given path without a switch.
    void prepare (double sampleRate, int maxBlockSize, int numChannels, bool firMode);

    // Audio thread. Equalises the buffer (the bank its first numSamples, the engines all of it,
    // so the processor passes the buffer's length) with the bank (fed the given
    // bands) or the FIR engines, as firMode asks. While the IIR path plays, waiting FIR designs are
    // handed to the engines so a later switch finds them. With bandsChanged false the bank keeps
    // the bands it was last given (the caller knows they are the same).
    void process (juce::AudioBuffer<float>& buffer, int numSamples, bool firMode, EqFilterBank& bank,
                  FirEqualiser& fir, const BandArray& leftBands, const BandArray& rightBands,
                  bool bandsChanged = true) noexcept;

    // The path heard once any switch has finished.
    bool isFirActive() const noexcept { return switching ? ! firActive : firActive; }
    bool isSwitching() const noexcept { return switching; }

private:
    struct Paths
    {
        EqFilterBank& bank;
        FirEqualiser& fir;
        const BandArray& left;
        const BandArray& right;
        bool bandsChanged;

        void run (bool firPath, juce::AudioBuffer<float>& buffer, int numSamples) const noexcept;
    };

    void beginSwitch (const Paths& paths) noexcept;
    void processSwitching (juce::AudioBuffer<float>& buffer, int numSamples, const Paths& paths) noexcept;
    // Mixes `incoming` into `output` over one piece; returns the samples after the crossfade ended
    // (to be taken from `incoming` as they are), or -1 while it goes on.
    int mix (juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& incoming, int numSamples) noexcept;

    juce::AudioBuffer<float> scratch;
    double rate = 44100.0;
    bool firActive = false; // the path that plays (the outgoing one while switching)
    bool switching = false;
    int warmUpLength = 0;
    int warmUpRemaining = 0;
    int fadeLength = 1;
    int fadePosition = 0;
};

} // namespace dravik
