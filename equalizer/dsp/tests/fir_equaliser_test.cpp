/*
 * Checks the FIR design numerically, then the engines that play it. Band settings go through
 * designMinimumPhaseFir, and the taps are compared with a slower local reference, a flat response,
 * a direct DFT or a numpy script that receives the same bands as JSON. The engine tests follow a
 * strict order: prepare, loadFirDesigns, waitForDesigns, then process, since a loaded design takes
 * effect while blocks run. They compare the processed audio either with freshly designed taps or
 * with the same audio cut into other block sizes. Tolerances are set for float transforms, most of
 * them relative to a peak or a total.
 */
#include "tests/PeerCheck.h"
#include "DspTestHelpers.h"
#include "tests/SignalTestHelpers.h"
#include "dsp/BiquadDesign.h"
#include "dsp/FirEqualiser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <thread>

using namespace dravik;
using namespace dravik::test;

namespace
{

// Level in dB of the taps' spectrum at bin k of a 4096-point transform, in double precision.
std::vector<double> spectrumDb (const float* taps)
{
    // The taps are real, so the bins above half the length mirror those below. 4096 taps need 2049
    // levels, from DC to half the sample rate inclusive.
    std::vector<double> levels (firLength / 2 + 1);

    for (size_t k = 0; k < levels.size(); ++k)
    {
        std::complex<double> sum;

        // A direct sum rather than an FFT: it takes firLength steps per bin, but shares no
        // transform code with the design it measures.
        for (int n = 0; n < firLength; ++n)
            sum += (double) taps[n] * std::polar (1.0, -test::twoPi * (double) k * n / firLength);

        // The floor keeps the logarithm finite for a bin that sums to exactly zero: 1e-300 reads
        // as -6000 dB, which still fails a comparison clearly instead of spreading an infinity.
        levels[k] = 20.0 * std::log10 (std::max (std::abs (sum), 1e-300));
    }

    return levels;
}

// The design as first written: every band designed anew at each bin through getTotalResponseDb,
// its decibels turned into a magnitude and the logarithm taken of that.
std::vector<float> designBandByBandPerBin (const BandArray& bands, double rate)
{
    using Complex = juce::dsp::Complex<float>;
    juce::dsp::FFT fft (firOrder);
    // Twice the length, because the real-only transform works in place on firLength complex values
    // and each takes two floats. The spectrum pointer below views this same storage, so filling it
    // prepares the transform's input.
    std::vector<float> cepstrum (2 * (size_t) firLength, 0.0f);
    auto* spectrum = reinterpret_cast<Complex*> (cepstrum.data());

    for (int bin = 0; bin <= firLength / 2; ++bin)
    {
        // Bin 0 is evaluated at 1 Hz instead of 0 Hz. At 48 kHz the bins are about 11.7 Hz apart,
        // so the limit touches no other bin.
        const auto db = getTotalResponseDb (bands, std::max ((double) bin * rate / firLength, 1.0), rate);
        // Anything at or below -100 dB drops to zero and is then raised to 1e-6, which is -120 dB.
        // A level of -99 dB stays as about 1.1e-5, while -101 dB becomes 1e-6, so the curve jumps
        // at the threshold and the logarithm never sees zero.
        const auto value = (float) std::log (std::max (db > -100.0 ? std::pow (10.0, db / 20.0) : 0.0, 0.000001));
        // Writes the bin and its mirror together, so the log spectrum is even and its inverse is
        // real. Bin 1 also fills bin 4095; bin 0 wraps to itself through the modulo, and bin 2048
        // is its own mirror.
        spectrum[bin] = spectrum[(firLength - bin) % firLength] = { value, 0.0f };
    }

    fft.performRealOnlyInverseTransform (cepstrum.data());
    std::vector<Complex> folded ((size_t) firLength), transformed ((size_t) firLength), impulse ((size_t) firLength);
    folded[0] = { cepstrum[0], 0.0f };

    // Folding makes the phase minimum: the second half of the cepstrum stands for negative time,
    // so it is left at zero and its equal share is added to the first half by doubling. Entry 0
    // and the middle entry have no separate partner, so they are taken once.
    for (int n = 1; n < firLength / 2; ++n)
        folded[(size_t) n] = { 2.0f * cepstrum[(size_t) n], 0.0f };

    folded[firLength / 2] = { cepstrum[firLength / 2], 0.0f };
    fft.perform (folded.data(), transformed.data(), false);

    // The complex exponential undoes the logarithm: the real part is the log magnitude and the
    // imaginary part is the phase that folding produced. A value of 0 + 0i becomes 1, which is 0
    // dB without phase shift.
    for (auto& value : transformed)
        value = std::polar (std::exp (value.real()), value.imag());

    fft.perform (transformed.data(), impulse.data(), true);
    std::vector<float> taps ((size_t) firLength);

    // The spectrum is conjugate symmetric, so the imaginary parts hold rounding residue and can be
    // dropped.
    for (int n = 0; n < firLength; ++n)
        taps[(size_t) n] = impulse[(size_t) n].real();

    // The reference has to end in the same fade as the design, or the last firFadeLength taps
    // would differ for responses that still ring there.
    applyFadeOut (taps.data());
    return taps;
}

} // namespace

// The design evaluates the sections once and multiplies their magnitudes per bin; the taps must
// stay those of the band-by-band evaluation to float rounding, over every filter type, the -100 dB
// floor, bypassed bands, settings at the ends of their ranges and several rates.
TEST (FirDesign, SectionsDesignedOnceGiveTheTapsOfTheBandByBandDesign)
{
    EqPreset preset;

    for (size_t i = 0; i < preset.bands.size(); ++i)
        preset.bands[i].gain = i % 2 == 0 ? 7.5f : -4.0f;

    auto bypassedHalf = preset.bands;

    // The step of two bypasses the bands at +7.5 dB and leaves those at -4 dB, so a bypass that
    // was ignored would change the taps strongly.
    for (size_t i = 0; i < bypassedHalf.size(); i += 2)
        bypassedHalf[i].bypass = true;

    struct Case
    {
        const char* name;
        BandArray bands;
        double rate;
    };

    const Case cases[] = {
        { "preset at 48 kHz", preset.bands, 48000.0 },
        { "preset at 44.1 kHz", preset.bands, 44100.0 },
        { "preset at 192 kHz", preset.bands, 192000.0 },
        { "half bypassed", bypassedHalf, 48000.0 },
        { "flat", EqPreset().bands, 48000.0 },
        { "every type", withBands ({ band (FilterType::peak, 80.0f, 12.0f, 10.0f), band (FilterType::lowShelf, 200.0f, -12.0f, 0.1f),
                                     band (FilterType::highShelf, 6000.0f, 9.0f, 2.0f), band (FilterType::lowPass, 18000.0f, 0.0f, 0.7f),
                                     band (FilterType::highPass, 25.0f, 0.0f, 4.0f) }), 48000.0 },
        { "below -100 dB at the top", withBands ({ band (FilterType::lowPass, 12000.0f, 0.0f, 0.7f), band (FilterType::lowPass, 12000.0f, 0.0f, 0.7f),
                                                   band (FilterType::lowPass, 15000.0f, 0.0f, 0.7f) }), 48000.0 },
        { "range ends", withBands ({ band (FilterType::peak, 20.0f, -12.0f, 0.1f), band (FilterType::peak, 20000.0f, 12.0f, 10.0f),
                                     band (FilterType::highPass, 20000.0f, 0.0f, 10.0f) }), 44100.0 },
    };

    for (const auto& c : cases)
    {
        const auto designed = designMinimumPhaseFir (c.bands, c.rate);
        const auto reference = designBandByBandPerBin (c.bands, c.rate);
        // This must stop the test before the loop below, which reads firLength samples from the
        // buffer; a refused design returns it empty.
        ASSERT_EQ (designed.getNumSamples(), firLength) << c.name;
        float largest = 0.0f;

        for (auto tap : reference)
            largest = std::max (largest, std::abs (tap));

        // The limit scales with the largest reference tap, so strong boosts are not held to a
        // tighter relative precision than flat settings. A largest tap of 2.0 allows a difference
        // of 2e-6.
        for (int n = 0; n < firLength; ++n)
            ASSERT_NEAR (designed.getSample (0, n), reference[(size_t) n], 1e-6f * largest) << c.name << ", tap " << n;
    }
}

TEST (FirDesign, FlatBandsGiveAUnitImpulse)
{
    EqPreset flat; // every band at 0 dB

    // Bypassed bands and bands at 0 dB must both end here: a magnitude of 1 at every bin has a
    // zero logarithm, hence a zero cepstrum, and its exponential is a flat spectrum whose inverse
    // is a single 1 at tap 0.
    for (const auto& bands : { allBypassed(), flat.bands })
    {
        const auto taps = designMinimumPhaseFir (bands, 48000.0);
        ASSERT_EQ (taps.getNumSamples(), firLength);
        EXPECT_NEAR (taps.getSample (0, 0), 1.0f, 1e-5f);

        for (int n = 1; n < firLength; ++n)
            ASSERT_NEAR (taps.getSample (0, n), 0.0f, 1e-5f) << "tap " << n;
    }
}

TEST (FirDesign, ZeroRateGivesNoDesign)
{
    EXPECT_EQ (designMinimumPhaseFir (EqPreset().bands, 0.0).getNumSamples(), 0);
    EXPECT_EQ (designMinimumPhaseFir (EqPreset().bands, -48000.0).getNumSamples(), 0);

    FirEqualiser fir;
    EXPECT_FALSE (fir.loadFirDesigns (EqPreset().bands, EqPreset().bands)) << "not prepared";
    // A rate of zero leaves the object as unusable as if it had not been prepared: it is not ready
    // and refuses designs, rather than taking empty taps.
    fir.prepare (0.0, 512, 2);
    EXPECT_FALSE (fir.isReady());
    EXPECT_FALSE (fir.loadFirDesigns (EqPreset().bands, EqPreset().bands));
}

TEST (FirDesign, TailIsFadedOutAndLastTapIsZero)
{
    // Fading a row of ones exposes the gain curve itself, one gain per tap.
    std::vector<float> ones (firLength, 1.0f);
    applyFadeOut (ones.data());

    for (int n = 0; n < firLength - firFadeLength; ++n)
        ASSERT_EQ (ones[(size_t) n], 1.0f) << "tap " << n;

    // The fade counts its steps from one: its first tap is already slightly below 1, the gain
    // reaches one half at step firFadeLength / 2, hence the -1 in the next index, and the last
    // step is exactly zero.
    EXPECT_NEAR (ones[firLength - firFadeLength], 0.99985f, 1e-5f);
    EXPECT_NEAR (ones[firLength - firFadeLength / 2 - 1], 0.5f, 1e-6f);
    EXPECT_EQ (ones[firLength - 1], 0.0f);

    for (int n = firLength - firFadeLength; n < firLength - 1; ++n)
        ASSERT_LT (ones[(size_t) n + 1], ones[(size_t) n]);

    // A 20 Hz peak with a Q of 10 rings well beyond the 85 ms that 4096 taps last at 48 kHz, so
    // the zero at the end comes from the fade and not from natural decay.
    const auto taps = designMinimumPhaseFir (withBands ({ band (FilterType::peak, 20.0f, 12.0f, 10.0f) }), 48000.0);
    EXPECT_EQ (taps.getSample (0, firLength - 1), 0.0f);
}

TEST (FirDesign, FollowsMinus120DbWhereTheBandsFallBelowMinus100Db)
{
    // A low pass has a zero at half the sample rate, so the top bins are far below -100 dB.
    const auto bands = withBands ({ band (FilterType::lowPass, 15000.0f, 0.0f, 0.7f), band (FilterType::lowPass, 15000.0f, 0.0f, 0.7f) });
    // Confirms that the chosen bands really reach the floor; otherwise the check at the last bin
    // would prove nothing about it.
    ASSERT_LT (getTotalResponseDb (bands, 23900.0, 48000.0), -100.0);

    const auto taps = designMinimumPhaseFir (bands, 48000.0);
    const auto levels = spectrumDb (taps.getReadPointer (0));
    // The last level is bin 2048, at 24 kHz. The margin is wide because a magnitude of 1e-6 is
    // only a few float roundings away from taps near 1, while the passband bin below is held to
    // 0.05 dB.
    EXPECT_NEAR (levels.back(), -120.0, 6.0);
    const auto bin = 85; // 996 Hz
    EXPECT_NEAR (levels[bin], getTotalResponseDb (bands, bin * 48000.0 / firLength, 48000.0), 0.05);
}

// The numpy reference repeats the cepstrum method, so this checks what makes a response minimum
// phase without it: of all responses with the same magnitude, the minimum-phase one delivers its
// energy earliest. Against the linear-phase response of the design's own magnitude (and the
// time-reversed, maximum-phase one), its running energy is ahead at every tap.
TEST (FirDesign, DeliversItsEnergyAheadOfEveryOtherPhaseOfTheSameMagnitude)
{
    const BandArray layouts[] = {
        withBands ({ band (FilterType::peak, 1000.0f, 12.0f, 4.0f), band (FilterType::lowShelf, 100.0f, -12.0f, 0.7f) }),
        withBands ({ band (FilterType::highPass, 200.0f, 0.0f, 0.7f), band (FilterType::peak, 5000.0f, -12.0f, 8.0f),
                     band (FilterType::highShelf, 10000.0f, 9.0f, 0.7f) }),
    };

    for (const auto& bands : layouts)
    {
        const auto design = designMinimumPhaseFir (bands, 48000.0);
        const auto* h = design.getReadPointer (0);

        // The design's magnitude by a double-precision DFT, then its zero-phase inverse centred
        // in the window: the linear-phase response of exactly that magnitude.
        std::vector<double> magnitude (firLength);
        for (int k = 0; k <= firLength / 2; ++k)
        {
            std::complex<double> sum;
            for (int n = 0; n < firLength; ++n)
                sum += (double) h[n] * std::polar (1.0, -test::twoPi * (double) k * n / firLength);

            magnitude[(size_t) k] = magnitude[(size_t) ((firLength - k) % firLength)] = std::abs (sum);
        }

        std::vector<double> linear (firLength);
        for (int n = 0; n < firLength; ++n)
        {
            double sum = 0.0;
            // The magnitude is even over the bins, so the sine terms cancel and cosines suffice.
            // Subtracting firLength / 2 moves the peak from tap 0 to tap 2048, which gives the
            // symmetric response room on both sides.
            for (int k = 0; k < firLength; ++k)
                sum += magnitude[(size_t) k] * std::cos (test::twoPi * (double) k * (n - firLength / 2) / firLength);

            linear[(size_t) n] = sum / firLength;
        }

        double minimumEnergy = 0.0, linearEnergy = 0.0, reversedEnergy = 0.0, total = 0.0;
        for (int n = 0; n < firLength; ++n)
            total += (double) h[n] * h[n];

        for (int n = 0; n < firLength; ++n)
        {
            minimumEnergy += (double) h[n] * h[n];
            linearEnergy += linear[(size_t) n] * linear[(size_t) n];
            reversedEnergy += (double) h[firLength - 1 - n] * h[firLength - 1 - n];
            // All three sums end at the same total, since equal magnitudes carry equal energy.
            // Near the last taps they are therefore almost equal, and the slack keeps rounding
            // from deciding the comparison.
            ASSERT_GE (minimumEnergy, linearEnergy - 1e-6 * total) << "tap " << n;
            ASSERT_GE (minimumEnergy, reversedEnergy - 1e-6 * total) << "tap " << n;
        }

        // And by a wide margin where it matters: half the energy is there within the first taps.
        double firstTaps = 0.0;
        // 64 taps are 1.3 ms at 48 kHz and one sixty-fourth of the response; the linear-phase
        // version has its peak only at tap 2048.
        for (int n = 0; n < 64; ++n)
            firstTaps += (double) h[n] * h[n];

        EXPECT_GT (firstTaps, 0.5 * total);
    }
}

// The design against an independent double-precision real cepstrum in numpy.
TEST (FirDesign, MatchesTheNumpyRealCepstrumReference)
{
    const auto python = juce::File ("/usr/bin/python3");
    if (! python.existsAsFile() || ! test::runTool ({ python.getFullPathName(), "-c", "import numpy" }))
        MORNELL_SKIP_WITHOUT_PEER ("/usr/bin/python3 with numpy is not available");

    struct Case
    {
        double fs;
        BandArray bands;
        bool checkMagnitude; // the response settles well within 4096 taps
    };

    EqPreset shaped;
    const float gains[] = { 6.0f, -3.0f, 4.0f, -8.0f, 2.5f, 0.0f, 5.0f, -6.0f, 3.0f, -4.0f };
    // The loop runs over the bands but reads from the gains, so the list must hold at least as
    // many gains as a preset has bands.
    for (size_t i = 0; i < shaped.bands.size(); ++i)
        shaped.bands[i].gain = gains[i];
    shaped.bands[5].bypass = true;

    const std::vector<Case> cases {
        { 48000.0, withBands ({ band (FilterType::lowShelf, 100.0f, 6.0f, 0.7f), band (FilterType::peak, 1000.0f, -4.0f, 1.4f),
                                band (FilterType::peak, 3000.0f, 5.0f, 2.0f), band (FilterType::highShelf, 8000.0f, -3.0f, 0.7f) }),
          true },
        { 44100.0, shaped.bands, false },
        { 48000.0, withBands ({ band (FilterType::highPass, 30.0f, 0.0f, 0.7f), band (FilterType::lowPass, 18000.0f, 0.0f, 0.7f),
                                band (FilterType::peak, 250.0f, -12.0f, 4.0f) }),
          false },
        { 96000.0, withBands ({ band (FilterType::peak, 20.0f, 12.0f, 10.0f), band (FilterType::highShelf, 12000.0f, 12.0f, 2.0f) }), false },
    };

    juce::var json;
    for (const auto& c : cases)
    {
        juce::Array<juce::var> bandList;
        for (const auto& b : c.bands)
        {
            // The var built from this pointer takes a counted reference, so the object is freed
            // with the JSON tree and must not be deleted here.
            auto* object = new juce::DynamicObject();
            object->setProperty ("type", b.type);
            object->setProperty ("freq", (double) b.freq);
            object->setProperty ("gain", (double) b.gain);
            object->setProperty ("q", (double) b.q);
            object->setProperty ("bypass", b.bypass);
            bandList.add (juce::var (object));
        }

        auto* object = new juce::DynamicObject();
        object->setProperty ("fs", c.fs);
        object->setProperty ("bands", bandList);
        // Appending turns the empty var into an array. The order matters, because the script's
        // results are matched to the cases by index alone.
        json.append (juce::var (object));
    }

    // The file is deleted when this object goes out of scope, so it has to live until the script
    // has run.
    juce::TemporaryFile casesFile (".json");
    ASSERT_TRUE (casesFile.getFile().replaceWithText (juce::JSON::toString (json)));
    const auto script = juce::File (MORNELL_TEST_SOURCE_DIR).getChildFile ("min_phase_reference.py");
    const auto output = test::runTool ({ python.getFullPathName(), script.getFullPathName(), casesFile.getFile().getFullPathName() });
    ASSERT_TRUE (output.has_value()) << "the reference script failed";

    const auto results = juce::JSON::parse (*output);
    ASSERT_EQ (results.size(), (int) cases.size());

    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE ("case " + std::to_string (i));
        const auto taps = designMinimumPhaseFir (cases[i].bands, cases[i].fs);
        const auto* referenceTaps = results[(int) i]["taps"].getArray();
        ASSERT_EQ (referenceTaps->size(), firLength);

        // Single-precision transforms against double precision.
        auto worst = 0.0;
        for (int n = 0; n < firLength; ++n)
            worst = std::max (worst, std::abs ((double) taps.getSample (0, n) - (double) (*referenceTaps)[n]));
        EXPECT_LT (worst, 2e-5) << "largest tap difference";

        // A response that still rings at the last tap is cut by the window and the fade, which
        // moves its spectrum away from the target. Such cases are compared by their taps alone.
        if (! cases[i].checkMagnitude)
            continue;

        const auto levels = spectrumDb (taps.getReadPointer (0));
        const auto* target = results[(int) i]["targetDb"].getArray();

        for (size_t k = 1; k < levels.size(); ++k)
            ASSERT_NEAR (levels[k], (double) (*target)[(int) k], 0.02) << "bin " << k;
    }
}

TEST (FirEngines, RunTheLoadedDesignUntrimmedAndUnnormalised)
{
    constexpr int blockSize = 256;
    const auto left = withBands ({ band (FilterType::peak, 1000.0f, 9.0f, 1.0f) });
    const auto right = withBands ({ band (FilterType::lowShelf, 200.0f, -6.0f, 0.7f) });

    FirEqualiser fir;
    fir.prepare (48000.0, blockSize, 2);
    ASSERT_TRUE (fir.isReady());
    EXPECT_EQ (fir.getLatency(), 0);
    EXPECT_EQ (fir.getActiveResponseLength (0), 1) << "a pass-through until a design takes effect";

    ASSERT_TRUE (fir.loadFirDesigns (left, right));
    ASSERT_TRUE (waitForDesigns (fir, blockSize, 2));

    // An impulse in each channel brings back that side's taps, sample for sample.
    juce::AudioBuffer<float> buffer (2, firLength + blockSize);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        // This buffer refers to the samples of the large one and owns none, so processing it
        // writes the result straight into place.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, start, blockSize);
        fir.process (block);
    }

    const auto leftTaps = designMinimumPhaseFir (left, 48000.0);
    const auto rightTaps = designMinimumPhaseFir (right, 48000.0);

    for (int n = 0; n < firLength; ++n)
    {
        ASSERT_NEAR (buffer.getSample (0, n), leftTaps.getSample (0, n), 1e-5f) << "left tap " << n;
        ASSERT_NEAR (buffer.getSample (1, n), rightTaps.getSample (0, n), 1e-5f) << "right tap " << n;
    }
}

TEST (FirEngines, MonoLoadsOnlyTheLeftEngine)
{
    FirEqualiser fir;
    fir.prepare (44100.0, 128, 1);
    EXPECT_EQ (fir.getNumChannels(), 1);
    ASSERT_TRUE (fir.loadFirDesigns (withBands ({ band (FilterType::peak, 500.0f, 6.0f, 1.0f) }), EqPreset().bands));
    ASSERT_TRUE (waitForDesigns (fir, 128, 1));
    // The right side's design is not taken up with one channel: its response keeps the length 1 of
    // the pass-through, although bands were passed for it.
    EXPECT_EQ (fir.getActiveResponseLength (1), 1);
}

// Fault: the engines' buffers are sized at prepare, so a block longer than prepared overran them
// during a crossfade. It must give what the same audio gives in prepared-size blocks.
TEST (FirEngines, BlockLargerThanPreparedIsProcessedInChunks)
{
    constexpr int prepared = 128;
    // 1061 samples are eight prepared blocks and 37 more, so each full host block also leaves a
    // remainder that is shorter than a prepared block.
    constexpr int hostBlock = 8 * prepared + 37;
    const auto bands = withBands ({ band (FilterType::peak, 2000.0f, 8.0f, 2.0f), band (FilterType::lowShelf, 150.0f, -5.0f, 0.7f) });
    const auto input = test::whiteNoise (48000, 0.3f);

    // Each call builds its own equaliser, so the two renders share no history and differ in the
    // block size alone.
    const auto render = [&] (int blockSize)
    {
        FirEqualiser fir;
        fir.prepare (48000.0, prepared, 2);
        fir.loadFirDesigns (bands, bands);
        EXPECT_TRUE (waitForDesigns (fir, prepared, 2));

        // A second design makes the engines crossfade while the long blocks run.
        fir.loadFirDesigns (withBands ({ band (FilterType::highShelf, 5000.0f, 6.0f, 0.7f) }), bands);

        juce::AudioBuffer<float> signal (2, (int) input.size());
        for (int channel = 0; channel < 2; ++channel)
            signal.copyFrom (channel, 0, input.data(), (int) input.size());

        // The first block hands the new design over; both runs then take it up at the same sample
        // (nothing of it runs on another thread, so the blocks alone decide when).
        juce::AudioBuffer<float> first (signal.getArrayOfWritePointers(), 2, 0, prepared);
        fir.process (first);

        for (int start = prepared; start < signal.getNumSamples(); start += blockSize)
        {
            // The last block takes what is left, so the view never reaches past the end of the
            // signal.
            const auto length = std::min (blockSize, signal.getNumSamples() - start);
            juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), 2, start, length);
            fir.process (block);
        }

        return signal;
    };

    const auto chunked = render (prepared);
    const auto large = render (hostBlock);

    for (int channel = 0; channel < 2; ++channel)
        for (int n = 0; n < chunked.getNumSamples(); ++n)
            ASSERT_NEAR (large.getSample (channel, n), chunked.getSample (channel, n), 1e-5f) << "channel " << channel << " sample " << n;
}
