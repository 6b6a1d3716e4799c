#include "DspTestHelpers.h"
#include "tests/SignalTestHelpers.h"
#include "dsp/EqualiserModeSwitch.h"

#include <gtest/gtest.h>

using namespace dravik;
using namespace dravik::test;

namespace
{

// The bank, the engines and the switch between them, as the processor holds them.
struct Equaliser
{
    Equaliser (int preparedBlock, const BandArray& settings) : bands (settings)
    {
        bank.setBands (Side::left, bands);
        bank.setBands (Side::right, bands);
        bank.prepare (48000.0, 2);
        fir.prepare (48000.0, preparedBlock, 2);
        fir.loadFirDesigns (bands, bands);
        modes.prepare (48000.0, preparedBlock, 2, true);
    }

    void process (juce::AudioBuffer<float>& buffer, bool firMode)
    {
        modes.process (buffer, buffer.getNumSamples(), firMode, bank, fir, bands, bands);
    }

    BandArray bands;
    EqFilterBank bank;
    FirEqualiser fir;
    EqualiserModeSwitch modes;
};

} // namespace

// A host block longer than prepared arrives in the middle of a switch: the path that takes over
// runs in a buffer sized at prepare, so it must go through in pieces and give what the same audio
// gives in prepared-size blocks.
TEST (EqualiserModeSwitch, BlockLargerThanPreparedIsSwitchedInPieces)
{
    constexpr int prepared = 128;
    const auto bands = withBands ({ band (FilterType::peak, 1000.0f, 9.0f, 1.0f), band (FilterType::lowShelf, 120.0f, -6.0f, 0.7f) });
    const auto input = whiteNoise (48000, 0.3f);

    const auto render = [&] (int blockSize)
    {
        Equaliser eq (prepared, bands);
        EXPECT_TRUE (waitForDesigns (eq.fir, prepared, 2));

        juce::AudioBuffer<float> signal (2, (int) input.size());
        for (int channel = 0; channel < 2; ++channel)
            signal.copyFrom (channel, 0, input.data(), (int) input.size());

        // FIR plays the first 4096 samples, then the IIR bank takes over.
        for (int start = 0; start < signal.getNumSamples(); start += blockSize)
        {
            const auto length = std::min (blockSize, signal.getNumSamples() - start);
            juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), 2, start, length);
            eq.process (block, start < 4096);
        }

        EXPECT_FALSE (eq.modes.isSwitching());
        EXPECT_FALSE (eq.modes.isFirActive());
        return signal;
    };

    const auto pieces = render (prepared);
    const auto large = render (8 * prepared + 37);

    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < pieces.getNumSamples(); ++n)
            ASSERT_NEAR (large.getSample (channel, n), pieces.getSample (channel, n), 1e-5f) << "channel " << channel << " sample " << n;
}

// The bands changed while the IIR path played, and their design is still to come: the engines
// hold the response of the old bands. A switch to FIR must keep the bank playing until the new
// design runs, not crossfade to the old one. A 1 kHz peak goes from +12 dB to -12 dB.
TEST (EqualiserModeSwitch, SwitchToFirWaitsForTheDesignOfBandsChangedMeanwhile)
{
    constexpr int block = 480; // ten periods of 1 kHz: every block has the same level
    Equaliser eq (block, withBands ({ band (FilterType::peak, 1000.0f, 12.0f, 1.0f) }));
    ASSERT_TRUE (waitForDesigns (eq.fir, block, 2));

    const auto input = multiTone ({ 1000.0 }, 48000.0, block / 48000.0, 0.1f);
    const auto inputDb = juce::Decibels::gainToDecibels (0.1 / std::sqrt (2.0));
    const auto levelOfNextBlock = [&] (bool firMode)
    {
        juce::AudioBuffer<float> buffer (2, block);

        for (int channel = 0; channel < 2; ++channel)
            buffer.copyFrom (channel, 0, input.data(), block);

        eq.process (buffer, firMode);
        return juce::Decibels::gainToDecibels ((double) buffer.getRMSLevel (0, 0, block)) - inputDb;
    };

    levelOfNextBlock (false); // the switch to IIR begins
    eq.bands = withBands ({ band (FilterType::peak, 1000.0f, -12.0f, 1.0f) });
    eq.fir.noteBandsChanged();

    for (int i = 0; i < 50; ++i)
        levelOfNextBlock (false);

    // Far longer than the FIR path's warm-up and crossfade: still the bank, at -12 dB.
    for (int i = 0; i < 100; ++i)
        ASSERT_NEAR (levelOfNextBlock (true), -12.0, 0.25) << "block " << i << " before the design";

    ASSERT_TRUE (eq.fir.loadFirDesigns (eq.bands, eq.bands));

    for (int i = 0; i < 100; ++i)
        ASSERT_NEAR (levelOfNextBlock (true), -12.0, 0.25) << "block " << i << " after the design";

    EXPECT_TRUE (eq.modes.isFirActive());
    EXPECT_FALSE (eq.modes.isSwitching());
}
