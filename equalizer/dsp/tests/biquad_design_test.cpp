/*
 * Checks the biquad designer, the magnitude evaluation and the response curve that sums the bands,
 * first by properties and then against an independent reference. The property tests cover rejected
 * input, limited settings, flatness, stop-band zeros and pole positions, and need no outside tool.
 * The last test writes a batch of designs as JSON, runs a Python script on it and compares
 * coefficients and magnitudes; it pairs them by index, so the script must answer in request order.
 */
#include "tests/PeerCheck.h"
#include "tests/SignalTestHelpers.h"
#include "dsp/BiquadDesign.h"

#include <gtest/gtest.h>

#include <limits>

using namespace dravik;

namespace
{

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Exact on purpose of meaning: a section that is merely flat, with a numerator equal to its
// denominator, does not count as the identity.
bool isIdentity (const BiquadCoefficients& c)
{
    return c.b0 == 1.0 && c.b1 == 0.0 && c.b2 == 0.0 && c.a1 == 0.0 && c.a2 == 0.0;
}

// With the default tolerance of 0 the coefficients must be equal, so a caller that passes none
// expects both designs to come from the same effective settings.
void expectSameSection (const BiquadCoefficients& a, const BiquadCoefficients& b, double tolerance = 0.0)
{
    EXPECT_NEAR (a.b0, b.b0, tolerance);
    EXPECT_NEAR (a.b1, b.b1, tolerance);
    EXPECT_NEAR (a.b2, b.b2, tolerance);
    EXPECT_NEAR (a.a1, b.a1, tolerance);
    EXPECT_NEAR (a.a2, b.a2, tolerance);
}

// Type codes as designBiquad takes them. They must stay consecutive, since tests below loop from
// peak to highPass, and the codes 5 and -1 serve as the nearest invalid ones.
constexpr int peak = 0, lowShelf = 1, highShelf = 2, lowPass = 3, highPass = 4;

} // namespace

TEST (BiquadDesign, UnusableInputGivesTheIdentitySection)
{
    // Each row spoils a single argument and keeps the others usable, so a failure points at the
    // check for that argument.
    struct Case { int type; double f, gain, q, fs; };
    const Case cases[] = {
        { peak, 1000, 6, 1, 0 },     { peak, 1000, 6, 1, -48000 }, { peak, 1000, 6, 1, notANumber },
        { peak, notANumber, 6, 1, 48000 },  { peak, infinity, 6, 1, 48000 },   { lowShelf, 1000, notANumber, 1, 48000 },
        { highShelf, 1000, -infinity, 1, 48000 }, { lowPass, 1000, 0, notANumber, 48000 }, { highPass, 1000, 0, infinity, 48000 },
        { 5, 1000, 6, 1, 48000 },    { -1, 1000, 6, 1, 48000 },
    };

    for (const auto& c : cases)
        EXPECT_TRUE (isIdentity (designBiquad (c.type, c.f, c.gain, c.q, c.fs))) << c.type << " " << c.f << " " << c.gain << " " << c.q << " " << c.fs;

    const BiquadCoefficients identity;
    for (double f : { 0.0, 20.0, 1000.0, 23999.0 })
        EXPECT_EQ (getMagnitudeDb (identity, f, 48000.0), 0.0);

    // A zero rate gives 0 dB from the evaluation as well, even for a section that boosts by 12 dB
    // at the frequency asked for.
    EXPECT_EQ (getMagnitudeDb (designBiquad (peak, 1000, 12, 1, 48000), 1000, 0), 0.0);
}

TEST (BiquadDesign, SettingsOutsideTheDesignableRangeAreLimited)
{
    // A corner above Nyquist is pulled to just below it: 23999.976 is 0.999999 of 24000. The small
    // tolerance allows for the limit rounding to a slightly different double than the literal.
    expectSameSection (designBiquad (peak, 30000, 6, 1, 48000), designBiquad (peak, 23999.976, 6, 1, 48000), 1e-12);
    expectSameSection (designBiquad (lowShelf, 0, 6, 1, 48000), designBiquad (lowShelf, 0.001, 6, 1, 48000));
    // A zero or negative q is finite, so it is raised to 0.0001 and still gives a filter, unlike
    // the NaN and infinite values that give the identity.
    expectSameSection (designBiquad (lowPass, 1000, 0, 0, 48000), designBiquad (lowPass, 1000, 0, 0.0001, 48000));
    expectSameSection (designBiquad (peak, 1000, 6, -3, 48000), designBiquad (peak, 1000, 6, 0.0001, 48000));
}

TEST (BiquadDesign, PassFiltersIgnoreTheGain)
{
    for (int type : { lowPass, highPass })
        expectSameSection (designBiquad (type, 2500, 12, 0.9, 44100), designBiquad (type, 2500, 0, 0.9, 44100));
}

TEST (BiquadDesign, ZeroGainBoostsAndCutsAreFlat)
{
    for (int type : { peak, lowShelf, highShelf })
        for (double q : { 0.1, 0.7074, 10.0 })
            for (double f : { 5.0, 20.0, 250.0, 1000.0, 8000.0, 20000.0, 23900.0 })
                EXPECT_NEAR (getMagnitudeDb (designBiquad (type, 1000, 0, q, 48000), f, 48000), 0.0, 1e-9) << type << " " << q << " " << f;
}

TEST (BiquadDesign, PassFiltersHaveTrueZerosAtTheirStopEnds)
{
    // The low pass numerator is proportional to 1 + 2z^-1 + z^-2, which vanishes at z = -1 (24000
    // Hz here); the high pass one, 1 - 2z^-1 + z^-2, vanishes at z = 1 (0 Hz). The level there
    // would be minus infinity, so the floor minResponseDb is expected exactly.
    EXPECT_EQ (getMagnitudeDb (designBiquad (lowPass, 1000, 0, 0.7071, 48000), 24000, 48000), minResponseDb);
    EXPECT_EQ (getMagnitudeDb (designBiquad (highPass, 1000, 0, 0.7071, 48000), 0, 48000), minResponseDb);
}

// Corners at or above Nyquist happen whenever a 20 kHz band meets a low device rate.
TEST (BiquadDesign, FrequencyAtOrAboveNyquistGivesAFiniteStableSection)
{
    // The corners include Nyquist itself, the nearest double below it and values far above. 20000
    // Hz is beyond Nyquist at the three lowest rates and an ordinary corner at the others.
    for (double fs : { 8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 192000.0 })
        for (double f : { fs / 2, std::nextafter (fs / 2, 0.0), fs / 2 + 1, 20000.0, 2 * fs, 1e12 })
            for (int type = peak; type <= highPass; ++type)
                for (double q : { 0.1, 0.7074, 10.0 })
                    for (double gain : { -12.0, 12.0 })
                    {
                        const auto c = designBiquad (type, f, gain, q, fs);
                        SCOPED_TRACE (testing::Message() << "type " << type << " f " << f << " fs " << fs << " q " << q << " gain " << gain);
                        for (double v : { c.b0, c.b1, c.b2, c.a1, c.a2 })
                            ASSERT_TRUE (std::isfinite (v));
                        // Both poles of 1 + a1 z^-1 + a2 z^-2 lie inside the unit circle exactly
                        // when |a2| < 1 and |a1| < 1 + a2. A double pole at 0.9 has a1 = -1.8 and
                        // a2 = 0.81, and 1.8 < 1.81 holds; equality would mean a pole on the
                        // circle, so the bounds are strict.
                        EXPECT_LT (std::abs (c.a2), 1.0);
                        EXPECT_LT (std::abs (c.a1), 1.0 + c.a2);
                    }
}

// The lowest corner (a hair above 0 Hz) at a very high rate rounds cos(w0) to 1, which would put
// the poles on the unit circle.
TEST (BiquadDesign, CornerNearZeroAtAVeryHighRateStaysStable)
{
    for (double fs : { 48000.0, 384000.0, 768000.0, 1.0e7 })
        for (int type = peak; type <= highPass; ++type)
            for (double q : { 0.1, 0.7074, 10.0 })
            {
                // The corner of 0 is raised to 0.001 Hz. At 48000 that leaves 1 - cos(w0) near
                // 8.6e-15, which a double resolves; at 768000 it is about 3.3e-17, less than half
                // the spacing just below 1, so the cosine rounds to 1.
                const auto c = designBiquad (type, 0.0, 6.0, q, fs);
                EXPECT_LT (std::abs (c.a2), 1.0) << type << " " << fs << " " << q;
                EXPECT_LT (std::abs (c.a1), 1.0 + c.a2) << type << " " << fs << " " << q;
            }
}

TEST (ResponseCurve, SumsAndBounds)
{
    BandArray bands;
    for (auto& band : bands)
        band = BandSettings { peak, 1000.0f, 9.0f, 1.0f, true };
    // Every band is set to 9 dB but bypassed, so the total must be exactly 0: bypassed bands are
    // left out of the sum.
    EXPECT_EQ (getTotalResponseDb (bands, 1000, 48000), 0.0);

    bands[2].bypass = false;
    bands[7] = BandSettings { highShelf, 6000.0f, -4.0f, 0.7074f, false };
    // The cast keeps the rounding of the band's float q. The double literal 0.7074 is a slightly
    // different number, which could show at a tolerance of 1e-12.
    const auto expectedAt1k = getMagnitudeDb (designBiquad (peak, 1000, 9, 1, 48000), 1000, 48000)
                              + getMagnitudeDb (designBiquad (highShelf, 6000, -4, (double) 0.7074f, 48000), 1000, 48000);
    EXPECT_NEAR (getTotalResponseDb (bands, 1000, 48000), expectedAt1k, 1e-12);

    // Starts with two values so that a request for 0 points is seen to empty the vector.
    std::vector<double> curve { 1.0, 2.0 };
    computeResponseCurve (bands, 48000, 0, 20, 20000, curve);
    EXPECT_TRUE (curve.empty());

    // A single point sits at the low end; spacing points by count - 1 would divide by zero here.
    computeResponseCurve (bands, 48000, 1, 20, 20000, curve);
    ASSERT_EQ (curve.size(), 1u);
    EXPECT_NEAR (curve[0], getTotalResponseDb (bands, 20, 48000), 1e-9);

    // 301 points over the three decades from 20 to 20000 Hz put 100 intervals in each, so index
    // 100 is 20 * 1000^(100/300) = 200 Hz and index 200 is 2000 Hz.
    computeResponseCurve (bands, 48000, 301, 20, 20000, curve);
    ASSERT_EQ (curve.size(), 301u);
    EXPECT_NEAR (curve[0], getTotalResponseDb (bands, 20, 48000), 1e-9);
    EXPECT_NEAR (curve[100], getTotalResponseDb (bands, 200, 48000), 1e-9);
    EXPECT_NEAR (curve[200], getTotalResponseDb (bands, 2000, 48000), 1e-9);
    EXPECT_NEAR (curve[300], getTotalResponseDb (bands, 20000, 48000), 1e-9);
}

TEST (ResponseCurve, LogarithmicFrequencyMapping)
{
    EXPECT_DOUBLE_EQ (proportionToFrequency (0.0f, 20, 20000), 20.0);
    // Halfway on a logarithmic axis is the geometric mean, about 632.5 Hz, not the arithmetic
    // 10010 Hz.
    EXPECT_NEAR (proportionToFrequency (0.5f, 20, 20000), std::sqrt (20.0 * 20000.0), 1e-9);
    EXPECT_DOUBLE_EQ (proportionToFrequency (1.5f, 20, 20000), 20000.0);
    EXPECT_DOUBLE_EQ (proportionToFrequency (-1.0f, 20, 20000), 20.0);

    // 200 Hz is one decade above 20 out of three, hence a third.
    EXPECT_FLOAT_EQ (frequencyToProportion (200, 20, 20000), 1.0f / 3.0f);
    EXPECT_EQ (frequencyToProportion (10, 20, 20000), 0.0f);
    EXPECT_EQ (frequencyToProportion (50000, 20, 20000), 1.0f);
    // A range starting at 0 has no logarithm and a reversed one has no valid span; both give 0.
    EXPECT_EQ (frequencyToProportion (1000, 0, 20000), 0.0f);
    EXPECT_EQ (frequencyToProportion (1000, 20000, 20), 0.0f);

    for (float p : { 0.0f, 0.25f, 0.8f, 1.0f })
        EXPECT_NEAR (frequencyToProportion (proportionToFrequency (p, 20, 20000), 20, 20000), p, 1e-6f);
}

TEST (ResponseCurve, IdentityCoefficientsInit)
{
    std::array<BiquadCoefficients, numBands> sections;
    // Filled with other values first, since default-constructed sections are already the identity
    // and would hide an init that does nothing.
    sections.fill ({ 0.5, 0.1, 0.2, 0.3, 0.4 });
    initIdentityCoefficients (sections);
    for (const auto& s : sections)
        EXPECT_TRUE (isIdentity (s));
}

// Held against the cookbook formulas written out independently in Python and evaluated with numpy.
TEST (BiquadDesign, MatchesNumpyCookbookReference)
{
    const auto python = juce::File ("/usr/bin/python3");
    // Importing numpy in a trial run proves that the package loads, which finding the interpreter
    // alone does not.
    if (! python.existsAsFile() || ! test::runTool ({ python.getFullPathName(), "-c", "import numpy" }))
        MORNELL_SKIP_WITHOUT_PEER ("/usr/bin/python3 with numpy is not available");

    struct Case { int type; double f, gain, q; };
    const Case designs[] = {
        { peak, 1000, 12, 1 },      { peak, 3000, -9, 4 },       { peak, 60, 6, 0.3 },
        { lowShelf, 200, 10, 0.7071 }, { lowShelf, 80, -6, 2 },  { highShelf, 5000, -8, 0.7071 },
        { highShelf, 12000, 6, 0.5 }, { lowPass, 1000, 0, 0.7071 }, { lowPass, 15000, 0, 5 },
        { highPass, 1000, 0, 0.7071 }, { highPass, 40, 0, 0.2 },
    };
    // The highest probe, 20000 Hz, stays below Nyquist at the lowest rate used, 44100 / 2 = 22050
    // Hz.
    const std::vector<double> probes { 20, 50, 100, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 16000, 20000 };

    juce::Array<juce::var> request;
    // Remembers the design and rate behind each request entry, filled in step with `request`: 11
    // designs at 4 rates make 44 entries.
    std::vector<std::pair<Case, double>> order;

    for (double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (const auto& d : designs)
        {
            // The object is reference counted and the var made from it below takes ownership, so
            // it needs no delete.
            auto* object = new juce::DynamicObject();
            object->setProperty ("type", d.type);
            object->setProperty ("freq", d.f);
            object->setProperty ("gain", d.gain);
            object->setProperty ("q", d.q);
            object->setProperty ("fs", fs);
            object->setProperty ("probes", juce::Array<juce::var> (probes.data(), (int) probes.size()));
            request.add (juce::var (object));
            order.emplace_back (d, fs);
        }
    }

    // The file is deleted when this object goes out of scope, so it has to live until the script
    // has run.
    juce::TemporaryFile cases (".json");
    ASSERT_TRUE (cases.getFile().replaceWithText (juce::JSON::toString (request, true)));

    const auto script = juce::File (MORNELL_TEST_SOURCE_DIR).getChildFile ("cookbook_reference.py");
    const auto output = test::runTool ({ python.getFullPathName(), script.getFullPathName(), cases.getFile().getFullPathName() });
    ASSERT_TRUE (output.has_value());

    const auto results = juce::JSON::parse (*output);
    // Fatal, because the loop below pairs results with `order` by index and a different count
    // would compare unrelated designs.
    ASSERT_EQ (results.size(), (int) order.size());

    double worstCoefficient = 0.0, worstDb = 0.0;

    for (size_t i = 0; i < order.size(); ++i)
    {
        const auto& [d, fs] = order[i];
        const auto section = designBiquad (d.type, d.f, d.gain, d.q, fs);
        const auto& reference = results[(int) i];
        const auto* coefficients = reference["coefficients"].getArray();
        const auto* magnitudes = reference["magnitudesDb"].getArray();
        SCOPED_TRACE (testing::Message() << "type " << d.type << " f " << d.f << " fs " << fs);
        // getArray returns null when the value is not an array, so this has to stop the test
        // before either pointer is used.
        ASSERT_TRUE (coefficients != nullptr && magnitudes != nullptr);

        const double ours[] = { section.b0, section.b1, section.b2, section.a1, section.a2 };
        for (int k = 0; k < 5; ++k)
        {
            const auto difference = std::abs (ours[k] - (double) (*coefficients)[k]);
            worstCoefficient = std::max (worstCoefficient, difference);
            // Absolute for coefficients up to 1 in magnitude and relative above: a value of -1.8
            // may differ by 1.8e-12.
            EXPECT_NEAR (ours[k], (double) (*coefficients)[k], 1e-12 * std::max (1.0, std::abs (ours[k])));
        }

        for (size_t p = 0; p < probes.size(); ++p)
        {
            const auto expected = (double) (*magnitudes)[(int) p];
            const auto actual = getMagnitudeDb (section, probes[p], fs);
            // The worst differences are kept apart from the expectations, so the summary shows the
            // remaining margin even when every check passes.
            worstDb = std::max (worstDb, std::abs (actual - expected));
            EXPECT_NEAR (actual, expected, 1e-6) << probes[p] << " Hz";
        }
    }

    std::cout << "numpy cookbook reference: " << order.size() << " designs x " << probes.size()
              << " probes, worst coefficient difference " << worstCoefficient << ", worst magnitude difference "
              << worstDb << " dB\n";
}
