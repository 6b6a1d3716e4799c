/*
 * Checks the parameter set against a hand-written table and the raw-value readers against chosen
 * floats. The layout tests build a real parameter tree through ParameterHost, then compare order,
 * ranges, defaults and texts, or bind pointers to it. Most reader tests skip the tree: RawValues
 * points the readers at its own atomics, so a test can store numbers outside a parameter's range.
 * The tests of formatters, IDs and presets need neither. The table's IDs and numbers are literals,
 * so a changed order, spelling or default in the code shows up here as a failure.
 */
#include "params/Parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace dravik;
using namespace dravik::params;

namespace
{

// A parameter tree needs a processor to own its parameters; the framework's graph is a complete
// processor with none of its own.
struct ParameterHost
{
    // Declared before the tree, which keeps a reference to it and registers its parameters there;
    // members are destroyed in reverse, so the tree goes first.
    juce::AudioProcessorGraph processor;
    juce::AudioProcessorValueTreeState tree { processor, nullptr, "PARAMETERS", createParameterLayout() };

    const juce::Array<juce::AudioProcessorParameter*>& getParameters() { return processor.getParameters(); }
};

// The Chinese literals below need decoding as UTF-8 before they can equal the captions of the
// layout.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Selects which JUCE parameter class a row must turn out to be.
enum class Kind { choice, floating, onOff };

// One row of the parameter table (ID, name, range, default, value texts), written out by hand rather than taken from the code.
struct ExpectedParameter
{
    juce::String id, name;
    Kind kind;
    // The rows fill these by position: start, end, midpoint, default. For choices, end is the last
    // index, so five types give 0 to 4.
    float start = 0, end = 1, skewMidpoint = 0, defaultValue = 0; // skewMidpoint 0: linear
    juce::String label;
    juce::StringArray choices;
};

// Builds rows in host order, 50 per side and then seven shared ones, since the layout test
// compares them with the parameters index by index.
std::vector<ExpectedParameter> expectedParameters()
{
    const juce::StringArray types { utf8 ("峰值"), utf8 ("低搁架"), utf8 ("高搁架"), utf8 ("低通"), utf8 ("高通") };
    const float layoutFrequencies[] = { 31.5f, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000 };

    std::vector<ExpectedParameter> rows;

    // Pairs the lower-case suffix of the IDs with the spaced capital of the display names, left
    // side first.
    for (auto [s, S] : { std::pair { "l", " L" }, std::pair { "r", " R" } })
    {
        for (int n = 1; n <= 10; ++n)
        {
            const auto id = [&] (const char* field) { return "band" + juce::String (n) + "_" + field + "_" + s; };
            const auto name = [&] (const char* field) { return "Band " + juce::String (n) + S + " " + field; };
            // Band 1 is a low shelf (1), band 10 a high shelf (2), and those between are peaks
            // (0).
            const float typeDefault = n == 1 ? 1.0f : (n == 10 ? 2.0f : 0.0f);

            rows.push_back ({ id ("type"), name ("Type"), Kind::choice, 0, 4, 0, typeDefault, "", types });
            // The midpoint 632.456 is sqrt (20 * 20000) worked out by hand, so the layout's own
            // formula is checked against a number.
            rows.push_back ({ id ("freq"), name ("Frequency"), Kind::floating, 20, 20000, 632.456f, layoutFrequencies[n - 1], "Hz", {} });
            rows.push_back ({ id ("gain"), name ("Gain"), Kind::floating, -12, 12, 0, 0, "dB", {} });
            rows.push_back ({ id ("q"), name ("Q"), Kind::floating, 0.1f, 10, 1.0f, 0.7074f, "Q", {} });
            rows.push_back ({ id ("bypass"), name ("Bypass"), Kind::onOff, 0, 1, 0, 0, "", {} });
        }
    }

    rows.push_back ({ "channelVolume_l", "Channel Volume L", Kind::floating, -12, 12, 0, 0, "dB", {} });
    rows.push_back ({ "channelVolume_r", "Channel Volume R", Kind::floating, -12, 12, 0, 0, "dB", {} });
    rows.push_back ({ "channelMode", "Channel Mode", Kind::choice, 0, 2, 0, 0, "", { "L+R", "L", "R" } });
    rows.push_back ({ "volume", "Volume", Kind::floating, -24, 24, 0, 0, "dB", {} });
    rows.push_back ({ "bypass", "Bypass", Kind::onOff, 0, 1, 0, 0, "", {} });
    // The one switch whose default is on.
    rows.push_back ({ "limiter", "Peak Limiter", Kind::onOff, 0, 1, 0, 1, "", {} });
    rows.push_back ({ "firMode", "FIR Mode", Kind::onOff, 0, 1, 0, 0, "", {} });
    return rows;
}

class ParameterLayoutTest : public ::testing::Test
{
protected:
    // Declared before the host so that JUCE's message thread setup exists while the tree, which
    // runs a timer, is built and torn down.
    juce::ScopedJuceInitialiser_GUI juce;
    ParameterHost host;

    // Dereferences the lookup directly, and getParameter gives null for an unknown ID, so pass
    // only IDs that the layout contains.
    juce::RangedAudioParameter& parameter (const juce::String& id) { return *host.tree.getParameter (id); }
    // Takes the route a host takes: plain value to normalised, then to text. The result therefore
    // also depends on the range conversion, not on the formatter alone.
    juce::String textFor (const juce::String& id, float plainValue)
    {
        auto& p = parameter (id);
        return p.getText (p.convertTo0to1 (plainValue), 64);
    }
};

} // namespace

TEST_F (ParameterLayoutTest, MatchesTheParameterTablesInHostOrder)
{
    const auto expected = expectedParameters();
    const auto& actual = host.getParameters();
    // Both sizes are asserted rather than expected, because the loop indexes the two lists with
    // the same counter and a short one would be read past its end.
    ASSERT_EQ (expected.size(), 107u);
    ASSERT_EQ (actual.size(), 107);

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& row = expected[i];
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (actual[(int) i]);
        ASSERT_NE (p, nullptr);
        // Names the row in each failure message of this pass, since the same checks run 107 times.
        SCOPED_TRACE ("parameter " + std::to_string (i) + " " + row.id.toStdString());

        EXPECT_EQ (p->getParameterID(), row.id);
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (p->getLabel(), row.label);
        // The hint is part of what JUCE registers with an ID, so a changed value must be noticed.
        EXPECT_EQ (p->getVersionHint(), 1);

        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.start);
        EXPECT_FLOAT_EQ (range.end, row.end);
        // The framework keeps defaults normalised, so the plain value comes back within float rounding.
        EXPECT_NEAR (p->convertFrom0to1 (p->getDefaultValue()), row.defaultValue, std::max (1e-6f, row.defaultValue * 1e-6f));

        switch (row.kind)
        {
            case Kind::choice:
            {
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p);
                ASSERT_NE (choice, nullptr);
                // Joined into one string, so a failure prints the full lists and a swapped order
                // fails as well as a wrong caption.
                EXPECT_EQ (choice->choices.joinIntoString ("|"), row.choices.joinIntoString ("|"));
                break;
            }
            case Kind::onOff:
                EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p), nullptr);
                break;
            case Kind::floating:
            {
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (p), nullptr);
                // Zero means no step: values are not snapped.
                EXPECT_EQ (range.interval, 0.0f);

                // For a skewed range, normalised 0.5 must land on the midpoint, within one part in
                // ten thousand: about 0.063 Hz for 632.456. A linear range must have a skew of
                // exactly 1.
                if (row.skewMidpoint > 0)
                    EXPECT_NEAR (range.convertFrom0to1 (0.5f), row.skewMidpoint, row.skewMidpoint * 1e-4f);
                else
                    EXPECT_EQ (range.skew, 1.0f);
                break;
            }
        }
    }
}

TEST_F (ParameterLayoutTest, SkewFactorsAreTheTabledOnes)
{
    // ln 0.5 / ln ((632.456 - 20) / 19980) is about 0.1989. For Q, ln 0.5 / ln ((1 - 0.1) / 9.9)
    // is about 0.2891.
    EXPECT_NEAR (parameter ("band1_freq_l").getNormalisableRange().skew, 0.1989f, 1e-4f);
    EXPECT_NEAR (parameter ("band1_q_r").getNormalisableRange().skew, 0.2891f, 1e-4f);
}

TEST_F (ParameterLayoutTest, ValueTextsOfRepresentativeValues)
{
    EXPECT_EQ (textFor ("band6_freq_l", 1000.0f), "1000");
    EXPECT_EQ (textFor ("band1_freq_r", 31.5f), "31.5");
    EXPECT_EQ (textFor ("band3_gain_r", -3.5f), "-3.5 dB");
    EXPECT_EQ (textFor ("channelVolume_l", 12.0f), "12.0 dB");
    EXPECT_EQ (textFor ("volume", -24.0f), "-24.0 dB");
    EXPECT_EQ (textFor ("band2_q_l", 0.7074f), "0.71");
    // A choice's plain value is its index, so 2 has to give the third caption.
    EXPECT_EQ (textFor ("band2_type_l", 2.0f), utf8 ("高搁架"));
    EXPECT_EQ (textFor ("channelMode", 0.0f), "L+R");
    EXPECT_EQ (textFor ("channelMode", 2.0f), "R");
    // "On" and "Off" are JUCE's own texts for a bool parameter, which gets no formatter from the
    // layout.
    EXPECT_EQ (textFor ("limiter", 1.0f), "On");
    EXPECT_EQ (textFor ("band4_bypass_l", 0.0f), "Off");
}

TEST (ParameterTexts, EdgesOfTheFormats)
{
    struct Case { juce::String (*format) (float, int); float value; const char* text; };
    // The pairs sit on both sides of a rounding limit: 999.96 is 0.04 from a whole number and
    // loses its decimal, 1000.06 is 0.06 away and keeps it. -0.04 must lose its minus sign, while
    // -0.05 rounds away from zero to -0.1.
    const Case cases[] = {
        { frequencyToText, 999.96f, "1000" },  { frequencyToText, 1000.06f, "1000.1" },
        { frequencyToText, 31.5f, "31.5" },    { frequencyToText, 20000.0f, "20000" },
        { decibelsToText, -0.04f, "0.0 dB" },  { decibelsToText, 0.05f, "0.1 dB" },
        { decibelsToText, -12.0f, "-12.0 dB" }, { decibelsToText, -0.05f, "-0.1 dB" },
        { qToText, 0.7074f, "0.71" },          { qToText, 10.0f, "10.00" },
    };

    // The length of 2 is shorter than the expected texts, which shows that the formatters do not
    // cut to it.
    for (const auto& c : cases)
        EXPECT_EQ (c.format (c.value, 2), c.text) << c.value;
}

TEST (ParameterIds, BandAndChannelVolumeIds)
{
    // Sides 0, 3 and -1 stand for numbers other than 2, which must all fall back to the "l"
    // suffix.
    EXPECT_EQ (makeBandParameterId (9, "q", 0), "band10_q_l");
    EXPECT_EQ (makeBandParameterId (0, "gain", 2), "band1_gain_r");
    EXPECT_EQ (makeBandParameterId (2, "freq", 3), "band3_freq_l");
    EXPECT_EQ (makeBandTypeParameterId (4, 2), "band5_type_r");
    EXPECT_EQ (makeBandBypassParameterId (9, 1), "band10_bypass_l");
    EXPECT_EQ (makeChannelVolumeParameterId (2), "channelVolume_r");
    EXPECT_EQ (makeChannelVolumeParameterId (-1), "channelVolume_l");
}

TEST (ParameterIds, WatchedIdsForTheUndoHistory)
{
    const auto watched = getWatchedParameterIds();
    // 41 IDs per side plus the volume. The positions below follow from that: each side's channel
    // volume comes after its 40 band IDs, at 40 and 81.
    ASSERT_EQ (watched.size(), 83);
    EXPECT_EQ (watched[0], "band1_type_l");
    EXPECT_EQ (watched[3], "band1_q_l");
    EXPECT_EQ (watched[40], "channelVolume_l");
    EXPECT_EQ (watched[41], "band1_type_r");
    EXPECT_EQ (watched[81], "channelVolume_r");
    EXPECT_EQ (watched[82], "volume");
    EXPECT_FALSE (watched.contains ("band1_bypass_l"));
    EXPECT_FALSE (watched.contains ("channelMode"));
}

TEST (ParameterIds, LegacyBandIds)
{
    // "band12_q" belongs here although there are ten bands, because the function looks at the form
    // of the number only.
    for (auto* id : { "band3_gain", "band12_q", "band1_type", "band10_freq" })
        EXPECT_TRUE (isLegacyBandParameterId (id)) << id;

    // Each ID breaks one part of the pattern: a side suffix, a field outside the four, missing or
    // non-digit numbers, an empty field, no underscore, another prefix, and a capital letter, as
    // the comparison is case-sensitive.
    for (auto* id : { "band3_gain_l", "band3_bypass", "band_gain", "bandx_gain", "band3_", "band", "volume", "band3_Gain" })
        EXPECT_FALSE (isLegacyBandParameterId (id)) << id;
}

TEST (Presets, DefaultsAreTheFlatLayout)
{
    const EqPreset preset;
    EXPECT_EQ (preset.bands[0].type, (int) FilterType::lowShelf);
    EXPECT_EQ (preset.bands[9].type, (int) FilterType::highShelf);
    EXPECT_FLOAT_EQ (preset.bands[0].freq, 31.5f);
    EXPECT_FLOAT_EQ (preset.bands[5].freq, 1000.0f);
    EXPECT_FLOAT_EQ (preset.bands[9].freq, 16000.0f);
    EXPECT_TRUE (preset.includesVolume);

    for (const auto& band : preset.bands)
    {
        EXPECT_EQ (band.gain, 0.0f);
        EXPECT_EQ (band.q, 0.7074f);
        EXPECT_FALSE (band.bypass);
    }

    // An import starts with the full default bands but no slot marked as filled, so the bands
    // alone do not tell what a text supplied.
    const ImportedPreset imported;
    EXPECT_FLOAT_EQ (imported.bands[4].freq, 500.0f);
    EXPECT_FALSE (imported.enabled[0]);
}

namespace
{
// Readers over values of our own, so any raw value can be written.
struct RawValues
{
    // Gives each index its own atomic, so no read meets a null pointer and fallbacks arise only
    // from non-finite values. Storage starts at zero, which is what fields a test leaves unset
    // read as.
    RawValues()
    {
        for (size_t i = 0; i < storage.size(); ++i)
            pointers.values[i] = &storage[i];
    }

    void set (int index, float value) { storage[(size_t) index].store (value); }

    std::array<std::atomic<float>, numParameters> storage {};
    ParameterPointers pointers;
};
} // namespace

TEST (ParameterReaders, TruncateAndClampTheType)
{
    RawValues raw;
    // Writes and reads through the same side and band: side 2, band index 3, type is index 50 + 3
    // * 5 + 0 = 65.
    const auto type = [&] (float value)
    {
        raw.set (ParameterPointers::bandParameterIndex (2, 3, typeField), value);
        return raw.pointers.getBandSettings (2)[3].type;
    };

    EXPECT_EQ (type (4.9f), 4);
    EXPECT_EQ (type (7.0f), 4);
    EXPECT_EQ (type (-1.0f), 0);
    EXPECT_EQ (type (2.7f), 2);
    // Far beyond the int range, so this holds only because the clamp comes before the cast.
    EXPECT_EQ (type (1e30f), 4);
}

TEST (ParameterReaders, SidesAndFields)
{
    RawValues raw;
    // Values go to the first band of one side and the last band of the other, so a mixed-up side
    // or field offset would put them where the checks do not find them.
    raw.set (ParameterPointers::bandParameterIndex (1, 0, freqField), 31.5f);
    raw.set (ParameterPointers::bandParameterIndex (2, 9, gainField), -6.0f);
    raw.set (ParameterPointers::bandParameterIndex (2, 9, qField), 3.0f);
    raw.set (ParameterPointers::bandParameterIndex (2, 9, bypassField), 0.5f);
    raw.set (ParameterPointers::bandParameterIndex (1, 9, bypassField), 0.51f);
    raw.set (channelVolumeRightIndex, 4.0f);
    raw.set (volumeIndex, -7.0f);
    raw.set (channelModeIndex, 2.0f);
    raw.set (limiterIndex, 1.0f);

    const auto left = raw.pointers.getBandSettings (1);
    const auto right = raw.pointers.getBandSettings (2);
    EXPECT_EQ (left[0].freq, 31.5f);
    EXPECT_EQ (right[9].gain, -6.0f);
    EXPECT_EQ (right[9].q, 3.0f);
    EXPECT_FALSE (right[9].bypass); // exactly 0.5 counts as off
    EXPECT_TRUE (left[9].bypass);
    EXPECT_EQ (raw.pointers.getBandSettings (0)[0].freq, 31.5f); // side 0 means side 1
    EXPECT_EQ (raw.pointers.getChannelVolumeDb (2), 4.0f);
    // Nothing was written to the left volume, so zero shows that the 4.0 stored for the right side
    // did not leak over.
    EXPECT_EQ (raw.pointers.getChannelVolumeDb (1), 0.0f);
    EXPECT_EQ (raw.pointers.getVolumeDb(), -7.0f);
    EXPECT_EQ (raw.pointers.getChannelMode(), ChannelMode::right);
    EXPECT_EQ (raw.pointers.getEditedChannel(), 2);
    EXPECT_TRUE (raw.pointers.isLimiterOn());
    EXPECT_FALSE (raw.pointers.isBypassed());
    EXPECT_FALSE (raw.pointers.isFirModeOn());

    // Truncation gives 1, the left side; rounding would give 2 and switch the edited side.
    raw.set (channelModeIndex, 1.9f);
    EXPECT_EQ (raw.pointers.getChannelMode(), ChannelMode::left);
    EXPECT_EQ (raw.pointers.getEditedChannel(), 1);
}

// Default-constructed pointers are null, so this covers the fallback path without a tree.
TEST (ParameterReaders, UnboundPointersReadAsDefaults)
{
    const ParameterPointers unbound;
    const auto bands = unbound.getBandSettings (1);
    // Band 1 reads as a peak at 1000 Hz, not as the low shelf at 31.5 Hz of the default layout,
    // because the fallbacks come from BandSettings. The limiter likewise reads as off.
    EXPECT_EQ (bands[0].type, 0);
    EXPECT_EQ (bands[0].freq, 1000.0f);
    EXPECT_EQ (bands[0].q, 0.7074f);
    EXPECT_EQ (unbound.getChannelMode(), ChannelMode::both);
    EXPECT_EQ (unbound.getEditedChannel(), 1);
    EXPECT_FALSE (unbound.isLimiterOn());
}

// Covers NaN and both infinities, since a reader that tested for NaN alone would let an infinite
// frequency through to the filters.
TEST (ParameterReaders, NonFiniteRawValueReadsAsTheFieldDefault)
{
    RawValues raw;
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();

    raw.set (ParameterPointers::bandParameterIndex (1, 2, typeField), nan);
    raw.set (ParameterPointers::bandParameterIndex (1, 2, freqField), inf);
    raw.set (ParameterPointers::bandParameterIndex (1, 2, gainField), -inf);
    raw.set (ParameterPointers::bandParameterIndex (1, 2, qField), nan);
    raw.set (ParameterPointers::bandParameterIndex (1, 2, bypassField), nan);
    raw.set (channelModeIndex, nan);
    raw.set (volumeIndex, nan);
    raw.set (channelVolumeLeftIndex, inf);

    const auto band = raw.pointers.getBandSettings (1)[2];
    EXPECT_EQ (band.type, 0);
    EXPECT_EQ (band.freq, 1000.0f);
    EXPECT_EQ (band.gain, 0.0f);
    EXPECT_EQ (band.q, 0.7074f);
    EXPECT_FALSE (band.bypass);
    EXPECT_EQ (raw.pointers.getChannelMode(), ChannelMode::both);
    EXPECT_EQ (raw.pointers.getEditedChannel(), 1);
    EXPECT_EQ (raw.pointers.getVolumeDb(), 0.0f);
    EXPECT_EQ (raw.pointers.getChannelVolumeDb (1), 0.0f);
}

// Compares each bound pointer with a lookup by the parameter's own ID at its host index, so a
// parameter that parameterIdAt places wrongly is caught even if its ID is valid.
TEST_F (ParameterLayoutTest, BindingFindsEveryParameterInOrder)
{
    ParameterPointers pointers;
    bindParameterPointers (pointers, host.tree);

    for (auto* p : host.getParameters())
    {
        const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->getParameterID();
        EXPECT_EQ (pointers.values[(size_t) p->getParameterIndex()], host.tree.getRawParameterValue (id)) << id;
    }

    // Reads once through the bound pointers: these are layout defaults, unlike the fallbacks, so
    // they prove that live values arrive.
    const auto left = pointers.getBandSettings (1);
    EXPECT_EQ (left[0].type, (int) FilterType::lowShelf);
    EXPECT_FLOAT_EQ (left[9].freq, 16000.0f);
    EXPECT_TRUE (pointers.isLimiterOn());
}

// Binds to a tree that holds only the volume. The missing IDs must leave null pointers and read as
// fallbacks, while the one that exists still reads its value.
TEST_F (ParameterLayoutTest, TreeWithoutChannelModeReadsModeZeroAndSideOne)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "volume", 1 }, "Volume",
                                                             juce::NormalisableRange<float> (-24, 24), 3.0f));
    // As in ParameterHost, the processor is declared before the tree that refers to it.
    juce::AudioProcessorGraph other;
    juce::AudioProcessorValueTreeState partial (other, nullptr, "OTHER", std::move (layout));

    ParameterPointers pointers;
    bindParameterPointers (pointers, partial);
    EXPECT_EQ (pointers.values[channelModeIndex], nullptr);
    EXPECT_EQ (pointers.getChannelMode(), ChannelMode::both);
    EXPECT_EQ (pointers.getEditedChannel(), 1);
    // An exact comparison works because 3 dB normalises to 27 / 48 = 0.5625, which a float holds
    // exactly.
    EXPECT_EQ (pointers.getVolumeDb(), 3.0f);
}

// The processor's restore replaces a non-finite saved value before the framework sees it (the
// framework's range would assert on it); the reads still take a non-finite raw value, whatever put
// it there, as the default.
TEST_F (ParameterLayoutTest, NanInARestoredStateReadsAsTheDefault)
{
    // Stores straight into the tree's atomics, past the range conversion that setting a parameter
    // would go through.
    for (const auto* id : { "band4_type_r", "band4_freq_r", "band4_gain_r", "channelMode", "volume", "channelVolume_r" })
        host.tree.getRawParameterValue (id)->store (std::numeric_limits<float>::quiet_NaN());
    // Confirms that the NaN is really in the tree; otherwise the checks below could pass on
    // ordinary values.
    ASSERT_TRUE (std::isnan (host.tree.getRawParameterValue ("band4_freq_r")->load()));

    ParameterPointers pointers;
    bindParameterPointers (pointers, host.tree);
    const auto band = pointers.getBandSettings (2)[3];
    // Band 4 is a peak by default, but its layout frequency is 250 Hz, so reading 1000 Hz shows
    // that the fallback was used.
    EXPECT_EQ (band.type, 0);
    EXPECT_EQ (band.freq, 1000.0f);
    EXPECT_EQ (band.gain, 0.0f);
    EXPECT_EQ (pointers.getChannelMode(), ChannelMode::both);
    EXPECT_EQ (pointers.getVolumeDb(), 0.0f);
    EXPECT_EQ (pointers.getChannelVolumeDb (2), 0.0f);
}
