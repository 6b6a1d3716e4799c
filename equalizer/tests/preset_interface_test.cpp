// What presets and the editor do to the processor: apply a side's preset or an imported EQ text,
// read a side back, reset, the active preset name, the channel-mode readers, bus layouts and the
// standalone program's translations.

#include "DesktopProgram.h"
#include "LifecycleFixture.h"
#include "presets/PresetApply.h"

#include <cmath>

using namespace dravik;

namespace
{

// juce::String takes a plain const char* as ASCII, so the Chinese literals go through
// CharPointer_UTF8 to be decoded.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Plain ints, because BandSettings keeps its type as a number and some tests pass numbers that no
// filter type has.
constexpr int peak = (int) FilterType::peak;
constexpr int lowShelf = (int) FilterType::lowShelf;
constexpr int highShelf = (int) FilterType::highShelf;
constexpr int lowPass = (int) FilterType::lowPass;
constexpr int highPass = (int) FilterType::highPass;

// Builds inputs and expected bands alike, so a gain or Q left out of a table row is the same on
// both sides of the comparison. Bypass stays as BandSettings makes it.
BandSettings band (int type, float freq, float gain = 0.0f, float q = 0.7074f)
{
    BandSettings b;
    b.type = type;
    b.freq = freq;
    b.gain = gain;
    b.q = q;
    return b;
}

// Tests that follow one processor through several steps use the fixture's own with set (id, value)
// and get (id). Tables whose cases write presets make a fresh DravikAudioProcessor per case
// instead, so no case starts from the parameters the one before it left.
class PresetInterface : public test::LifecycleFixture
{
protected:
    // The side's ten bands as the parameters hold them, against the expected type, frequency,
    // gain and Q (frequency and Q pass a skewed range, so they compare relatively).
    static void expectBands (const DravikAudioProcessor& p, int side, const BandArray& expected)
    {
        // Side 2 is the right one; every other number reads the left side's parameters.
        const auto s = juce::String (side == 2 ? "_r" : "_l");

        for (int i = 0; i < numBands; ++i)
        {
            // The ids count bands from 1 and the array from 0: i = 3 on side 2 reads band4_type_r,
            // band4_freq_r and so on.
            const auto n = "band" + juce::String (i + 1) + "_";
            const auto& e = expected[(size_t) i];
            EXPECT_EQ ((int) get (p, n + "type" + s), e.type) << n << side;
            // The tolerance grows with the value: 2 Hz at 20000 Hz, but 0.002 Hz at 20 Hz. A fixed
            // one would be too strict at the top or too loose at the bottom.
            EXPECT_NEAR (get (p, n + "freq" + s), e.freq, e.freq * 1e-4f) << n << side;
            EXPECT_NEAR (get (p, n + "gain" + s), e.gain, 1e-4f) << n << side;
            EXPECT_NEAR (get (p, n + "q" + s), e.q, e.q * 1e-4f) << n << side;
        }
    }

    // Taken from the program's own fillDefaultBands, so these expectations follow a changed
    // default layout. The literals 31.5 and 63 used further down for the first two bands do not.
    static BandArray defaultBands()
    {
        BandArray bands;
        fillDefaultBands (bands);
        return bands;
    }

    // A preset unlike the defaults in every band field.
    static EqPreset distinctPreset()
    {
        EqPreset preset;

        for (int i = 0; i < numBands; ++i)
        {
            // Band 1 gets 107 Hz, -4.5 dB and Q 0.5, band 10 gets 1007 Hz, 4.5 dB and Q 3.2, and
            // the types cycle. The values must stay inside the parameter ranges, or clamping would
            // make the bands read back differently from the preset.
            preset.bands[(size_t) i] = band (i % numFilterTypes, 100.0f * (float) (i + 1) + 7.0f, (float) i - 4.5f, 0.5f + 0.3f * (float) i);
            preset.bands[(size_t) i].bypass = true; // never written
        }

        preset.volumeDb = -6.0f;
        preset.channelVolumeDb = 2.5f;
        return preset;
    }
};

// The link in "L+R" runs one way: writing side 1 also changes side 2, while writing side 2 leaves
// side 1 at its defaults. In "L" and "R" the sides are independent.
TEST_F (PresetInterface, ApplyPresetWritesOneSide)
{
    struct Case
    {
        const char* name;
        // The value of channelMode: 0 is "L+R", 1 is "L" and 2 is "R".
        float mode;
        int side;
        bool includesVolume;
        bool otherSideChanges;
    };

    const Case cases[] = {
        { "side 2 in L+R", 0, 2, true, false },
        { "side 2 without volume", 2, 2, false, false },
        { "side 1 in L", 1, 1, true, false },
        { "side 1 in L+R is mirrored", 0, 1, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DravikAudioProcessor p;
        // The mode goes in first, because the link between the sides acts while a value is being
        // written.
        set (p, "channelMode", c.mode);
        // 3 dB is neither the default 0 nor the preset's -6, so a volume left alone can be told
        // from one that was reset or written.
        set (p, "volume", 3.0f);
        set (p, "band4_bypass_l", 1.0f);
        set (p, "band4_bypass_r", 1.0f);

        auto preset = distinctPreset();
        preset.includesVolume = c.includesVolume;
        applyPreset (p, c.side, preset);

        const auto other = c.side == 2 ? 1 : 2;
        expectBands (p, c.side, preset.bands);
        // The untouched side is checked as well: a write that reached the wrong side would pass
        // the check above it.
        expectBands (p, other, c.otherSideChanges ? preset.bands : defaultBands());
        EXPECT_FLOAT_EQ (get (p, c.side == 2 ? "channelVolume_r" : "channelVolume_l"), 2.5f);
        EXPECT_FLOAT_EQ (get (p, other == 2 ? "channelVolume_r" : "channelVolume_l"), c.otherSideChanges ? 2.5f : 0.0f);
        EXPECT_FLOAT_EQ (get (p, "volume"), c.includesVolume ? -6.0f : 3.0f);

        // The preset has bypass on in all its bands. Band 4 staying on shows that applying does
        // not clear a bypass, and band 1 staying off that it does not copy one.
        for (const auto* bypass : { "band4_bypass_l", "band4_bypass_r" })
            EXPECT_FLOAT_EQ (get (p, bypass), 1.0f) << bypass;
        EXPECT_FLOAT_EQ (get (p, "band1_bypass_l"), 0.0f);
    }
}

// Values beyond a range are clamped and snapped; one that is not a number is skipped.
TEST_F (PresetInterface, ApplyPresetClampsAndSkipsWhatIsNotANumber)
{
    // In "L" the values written to side 1 stay there.
    set ("channelMode", 1.0f);
    // A gain other than the default, so that skipping the NaN below (3 dB stays) differs from
    // falling back to 0 dB.
    set ("band2_gain_l", 3.0f);

    EqPreset preset;
    // Each field lies outside its range: type 9 becomes 4, 50000 Hz becomes 20000, -40 dB becomes
    // -12 and Q 0 becomes 0.1.
    preset.bands[0] = band (9, 50000.0f, -40.0f, 0.0f);
    preset.bands[1] = band (peak, 100.0f, std::nanf (""), 1.0f);
    // The opposite ends: type -2 becomes 0, 1 Hz becomes 20, 40 dB becomes 12 and Q 99 becomes 10.
    preset.bands[2] = band (-2, 1.0f, 40.0f, 99.0f);
    preset.volumeDb = 99.0f;
    // Infinity counts as not a number here: it is skipped and the volume stays at 0 dB, not
    // clamped to the upper limit as the 99 dB above is.
    preset.channelVolumeDb = std::numeric_limits<float>::infinity();
    applyPreset (processor, 1, preset);

    EXPECT_FLOAT_EQ (get ("band1_type_l"), 4.0f);
    EXPECT_FLOAT_EQ (get ("band1_freq_l"), 20000.0f);
    EXPECT_FLOAT_EQ (get ("band1_gain_l"), -12.0f);
    EXPECT_FLOAT_EQ (get ("band1_q_l"), 0.1f);
    EXPECT_FLOAT_EQ (get ("band2_gain_l"), 3.0f);
    EXPECT_FLOAT_EQ (get ("band3_type_l"), 0.0f);
    EXPECT_FLOAT_EQ (get ("band3_freq_l"), 20.0f);
    EXPECT_FLOAT_EQ (get ("band3_gain_l"), 12.0f);
    EXPECT_FLOAT_EQ (get ("band3_q_l"), 10.0f);
    EXPECT_FLOAT_EQ (get ("volume"), 24.0f);
    EXPECT_FLOAT_EQ (get ("channelVolume_l"), 0.0f);
}

// The placement these cases describe: an enabled low shelf takes band 1 and a high shelf band 10.
// The other enabled filters are sorted by frequency and fill the bands upwards, from band 2 when
// there is a low shelf and from band 1 when there is none.
TEST_F (PresetInterface, ImportedFiltersFitIntoTheTenBands)
{
    struct Slot
    {
        bool enabled;
        BandSettings settings;
    };

    struct Case
    {
        const char* name;
        // In the order of the text. They are copied by index without a check, so a case must not
        // hold more slots than ImportedPreset has.
        std::vector<Slot> slots;
        std::vector<std::pair<int, BandSettings>> expected; // band index 0..9; the rest keep the default layout
    };

    const auto on = [] (BandSettings b) { return Slot { true, b }; };
    const auto off = [] (BandSettings b) { return Slot { false, b }; };
    const auto defaults = defaultBands();

    // In the first case the shelf at 80 Hz replaces the earlier one at 100 Hz in band 1, the peaks
    // at 200 and 1000 Hz follow in bands 2 and 3, the high shelf goes to band 10, and bands 4 to 9
    // keep their defaults. In the case with unknown types, type 7 at 90 Hz is sorted like a peak
    // and expected back as a high pass, the top of the type range.
    const Case cases[] = {
        { "shelves at the ends, the rest by frequency",
          { on (band (peak, 1000)), on (band (lowShelf, 100)), on (band (peak, 200)), on (band (lowShelf, 80)), on (band (highShelf, 9000)) },
          { { 0, band (lowShelf, 80) }, { 1, band (peak, 200) }, { 2, band (peak, 1000) }, { 9, band (highShelf, 9000) } } },
        { "ten peaks in frequency order",
          { on (band (peak, 5000, 1)), on (band (peak, 100, 2)), on (band (peak, 2500, 3)), on (band (peak, 40, 4)), on (band (peak, 800, 5)),
            on (band (peak, 12000, 6)), on (band (peak, 300, 7)), on (band (peak, 60, 8)), on (band (peak, 1500, 9)), on (band (peak, 20000, 10)) },
          { { 0, band (peak, 40, 4) }, { 1, band (peak, 60, 8) }, { 2, band (peak, 100, 2) }, { 3, band (peak, 300, 7) },
            { 4, band (peak, 800, 5) }, { 5, band (peak, 1500, 9) }, { 6, band (peak, 2500, 3) }, { 7, band (peak, 5000, 1) },
            { 8, band (peak, 12000, 6) }, { 9, band (peak, 20000, 10) } } },
        { "the later of two low shelves",
          { on (band (lowShelf, 50, 3)), on (band (lowShelf, 120, -3)) },
          { { 0, band (lowShelf, 120, -3) } } },
        { "disabled slots ignored",
          { off (band (highShelf, 123, 9)), on (band (peak, 700, 2)), off (band (lowShelf, 30, 5)) },
          { { 0, band (peak, 700, 2) } } },
        { "equal frequencies keep the text order",
          { on (band (peak, 500, 1)), on (band (peak, 500, 2)), on (band (peak, 400, 3)) },
          { { 0, band (peak, 400, 3) }, { 1, band (peak, 500, 1) }, { 2, band (peak, 500, 2) } } },
        { "pass filters and unknown types join the middle",
          { on (band (highShelf, 10000)), on (band (highPass, 30)), on (band (lowPass, 18000)), on (band (7, 90)), on (band (peak, 110)),
            on (band (peak, 120)), on (band (peak, 130)), on (band (peak, 140)), on (band (peak, 150)), on (band (lowShelf, 20)) },
          { { 0, band (lowShelf, 20) }, { 1, band (highPass, 30) }, { 2, band (highPass, 90) }, { 3, band (peak, 110) },
            { 4, band (peak, 120) }, { 5, band (peak, 130) }, { 6, band (peak, 140) }, { 7, band (peak, 150) },
            { 8, band (lowPass, 18000) }, { 9, band (highShelf, 10000) } } },
        { "both shelves and eight middle filters fill every band",
          { on (band (lowShelf, 25)), on (band (highShelf, 15000)), on (band (peak, 900)), on (band (peak, 100)), on (band (peak, 200)),
            on (band (peak, 300)), on (band (peak, 400)), on (band (peak, 500)), on (band (peak, 600)), on (band (peak, 700)) },
          { { 0, band (lowShelf, 25) }, { 1, band (peak, 100) }, { 2, band (peak, 200) }, { 3, band (peak, 300) }, { 4, band (peak, 400) },
            { 5, band (peak, 500) }, { 6, band (peak, 600) }, { 7, band (peak, 700) }, { 8, band (peak, 900) }, { 9, band (highShelf, 15000) } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DravikAudioProcessor p;
        // An import goes to the edited side. "L" makes that the left one and keeps the right one
        // unlinked, so it can be checked against the defaults.
        set (p, "channelMode", 1.0f);

        ImportedPreset imported;
        for (size_t i = 0; i < c.slots.size(); ++i)
        {
            imported.enabled[i] = c.slots[i].enabled;
            imported.bands[i] = c.slots[i].settings;
        }

        applyImportedPreset (p, imported);

        // Bands that the case does not list must still hold the default layout, which also catches
        // a filter written to one band too many.
        auto expected = defaults;
        for (const auto& [index, settings] : c.expected)
            expected[(size_t) index] = settings;

        expectBands (p, 1, expected);
        expectBands (p, 2, defaults);
    }
}

// The master volume is always written: the import's when it has one, else 0 dB. The side is the
// edited one: the right side in "R", the left side otherwise.
TEST_F (PresetInterface, ImportedPresetVolumesAndSide)
{
    struct Case
    {
        float mode;
        bool includesVolume;
        float expectedVolume;
        int expectedSide;
    };

    for (const auto& c : { Case { 0, true, -4.0f, 1 }, Case { 1, false, 0.0f, 1 }, Case { 2, true, -4.0f, 2 }, Case { 2, false, 0.0f, 2 } })
    {
        SCOPED_TRACE (testing::Message() << "mode " << c.mode << " volume " << c.includesVolume);
        DravikAudioProcessor p;
        set (p, "channelMode", c.mode);
        // 7 dB is neither the import's -4 nor the fallback 0, so a volume that was not written at
        // all fails in every case.
        set (p, "volume", 7.0f);

        ImportedPreset imported;
        imported.enabled[0] = true;
        imported.bands[0] = band (peak, 440, 5);
        imported.includesVolume = c.includesVolume;
        // Set even when includesVolume is false: the flag decides, and then this value must not
        // reach the parameter.
        imported.volumeDb = -4.0f;
        imported.channelVolumeDb = 1.5f;
        // Errors from reading the text do not stop the import; the filters that were read are
        // applied all the same.
        imported.errors.add ("ignored by the processor");
        applyImportedPreset (p, imported);

        const auto side = c.expectedSide == 2 ? "_r" : "_l";
        const auto other = c.expectedSide == 2 ? "_l" : "_r";
        // In mode 1 without a volume the 7 dB must become 0, unlike applyPreset, which leaves the
        // master volume alone when the preset has none.
        EXPECT_FLOAT_EQ (get (p, "volume"), c.expectedVolume);
        EXPECT_FLOAT_EQ (get (p, juce::String ("band1_freq") + side), 440.0f);
        EXPECT_FLOAT_EQ (get (p, juce::String ("channelVolume") + side), 1.5f);
        EXPECT_FLOAT_EQ (get (p, juce::String ("band1_freq") + other), c.mode == 0 ? 440.0f : 31.5f); // linked in "L+R"
    }
}

TEST_F (PresetInterface, SnapshotReadsASideBack)
{
    // In "R" the preset reaches the right side alone, so the left one keeps defaults to compare
    // with.
    set ("channelMode", 2.0f);
    auto preset = distinctPreset();
    applyPreset (processor, 2, preset);
    // Set after applying, since applyPreset never writes a bypass. The snapshot must take it from
    // the parameter: bypass is true at index 5 alone, though the preset has it on everywhere.
    set ("band6_bypass_r", 1.0f);

    const auto right = snapshotPreset (processor, 2);
    // A snapshot carries the master volume, so applying it later writes that volume too.
    EXPECT_TRUE (right.includesVolume);
    EXPECT_FLOAT_EQ (right.volumeDb, -6.0f);
    EXPECT_FLOAT_EQ (right.channelVolumeDb, 2.5f);

    for (int i = 0; i < numBands; ++i)
    {
        const auto& got = right.bands[(size_t) i];
        const auto& want = preset.bands[(size_t) i];
        EXPECT_EQ (got.type, want.type);
        EXPECT_NEAR (got.freq, want.freq, want.freq * 1e-4f);
        EXPECT_NEAR (got.gain, want.gain, 1e-4f);
        EXPECT_NEAR (got.q, want.q, want.q * 1e-4f);
        EXPECT_EQ (got.bypass, i == 5);
    }

    // In "R" the edited side is the right one. Both snapshots read the same parameter, about 207
    // Hz, so they compare exactly.
    EXPECT_EQ (snapshotEditedChannelPreset (processor).bands[1].freq, right.bands[1].freq);
    EXPECT_FLOAT_EQ (snapshotPreset (processor, 1).bands[1].freq, 63.0f);
    EXPECT_FLOAT_EQ (snapshotPreset (processor, 1).channelVolumeDb, 0.0f);

    // Nothing but the mode changes here, and the edited side's snapshot turns to the left side's
    // default of 63 Hz.
    set ("channelMode", 1.0f);
    EXPECT_FLOAT_EQ (snapshotEditedChannelPreset (processor).bands[1].freq, 63.0f);
}

TEST_F (PresetInterface, ResetKeepsChannelModeAndLimiter)
{
    // In "R" the two calls of applyPreset below fill one side each, so the reset has to restore
    // both sides.
    set ("channelMode", 2.0f);
    set ("limiter", 0.0f);
    applyPreset (processor, 1, distinctPreset());
    applyPreset (processor, 2, distinctPreset());

    // Presets leave bypasses alone, so they are switched on by hand to give the reset something to
    // clear.
    for (const auto* id : { "band2_bypass_l", "band9_bypass_r", "bypass", "firMode" })
        set (id, 1.0f);

    processor.resetAllParameters();

    expectBands (processor, 1, defaultBands());
    expectBands (processor, 2, defaultBands());

    for (const auto* id : { "band2_bypass_l", "band9_bypass_r", "bypass", "firMode", "volume", "channelVolume_l", "channelVolume_r" })
        EXPECT_FLOAT_EQ (get (id), 0.0f) << id;

    // Both must still hold what was set at the start of the test; a reset that ran through every
    // parameter would change them.
    EXPECT_FLOAT_EQ (get ("channelMode"), 2.0f);
    EXPECT_FLOAT_EQ (get ("limiter"), 0.0f);
}

TEST_F (PresetInterface, ActivePresetChangesTheTreeOnlyWhenTheNameDiffers)
{
    // A listener on the root of the state also hears its children, where the parameters keep their
    // values, so changes other than activePreset are left out of the count.
    struct PropertyCounter : juce::ValueTree::Listener
    {
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
        {
            changes += property == juce::Identifier ("activePreset") ? 1 : 0;
        }
        int changes = 0;
    } counter;

    auto& tree = processor.getParameterTree().state;
    tree.addListener (&counter);

    EXPECT_EQ (processor.getActivePreset(), "");
    processor.setActivePreset (utf8 ("默认"));
    // Setting the same name again must not notify: the count stays at 1.
    processor.setActivePreset (utf8 ("默认"));
    EXPECT_EQ (counter.changes, 1);
    EXPECT_EQ (processor.getActivePreset(), utf8 ("默认"));

    processor.setActivePreset ("Rock");
    EXPECT_EQ (counter.changes, 2);
    EXPECT_EQ (processor.getActivePreset(), "Rock");

    // The tree belongs to the processor and outlives the local counter, so the listener has to go
    // before the test returns.
    tree.removeListener (&counter);
}

// In "L+R" the right chain takes its settings from side 1 and both volumes are the left one's, -3
// dB, although channelVolume_r holds 4. In "L" and "R" each side uses its own.
TEST_F (PresetInterface, ChannelModeReaders)
{
    set ("channelVolume_l", -3.0f);
    set ("channelVolume_r", 4.0f); // set after the left one, so "L+R" did not overwrite it

    struct Case
    {
        float mode;
        int editedChannel, rightChainSource;
        std::pair<float, float> volumes;
    };

    // "L+R" comes first on purpose: the next case still expects 4 dB on the right, so the shared
    // volume is worked out when read and the right parameter is not overwritten.
    for (const auto& c : { Case { 0, 1, 1, { -3.0f, -3.0f } }, Case { 1, 1, 2, { -3.0f, 4.0f } }, Case { 2, 2, 2, { -3.0f, 4.0f } } })
    {
        SCOPED_TRACE (c.mode);
        set ("channelMode", c.mode);
        EXPECT_EQ (processor.getEditedChannel(), c.editedChannel);
        EXPECT_EQ (processor.getRightChainSource(), c.rightChainSource);
        EXPECT_EQ (processor.getEffectiveChannelVolumes(), c.volumes);
    }
}

// Mono and stereo are accepted when input and output match; a different width on the two sides, a
// disabled input and 5.1 are refused.
TEST_F (PresetInterface, BusLayouts)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        const char* name;
        Set input, output;
        bool supported;
    };

    const Case cases[] = {
        { "stereo in, stereo out", Set::stereo(), Set::stereo(), true },
        { "mono in, mono out", Set::mono(), Set::mono(), true },
        { "mono in, stereo out", Set::mono(), Set::stereo(), false },
        { "no input, stereo out", Set::disabled(), Set::stereo(), false },
        { "5.1 in, 5.1 out", Set::create5point1(), Set::create5point1(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported) << c.name;
    }

    // This layout has no output bus in its list at all, which differs from a disabled bus, one
    // that is listed but has no channels. It must be refused as well.
    juce::AudioProcessor::BusesLayout noOutput;
    noOutput.inputBuses.add (Set::stereo());
    EXPECT_FALSE (processor.checkBusesLayoutSupported (noOutput));
}

TEST_F (PresetInterface, HostBypassIsTheBypassParameter)
{
    auto* bypass = processor.getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    // The host gets a plain AudioProcessorParameter, which has no ID, hence the cast. Sharing the
    // parameter keeps the host's bypass and the program's own from drifting apart.
    EXPECT_EQ (dynamic_cast<juce::RangedAudioParameter*> (bypass)->paramID, "bypass");
}

// The standalone program's processor translates the framework's texts; a plug-in's never does,
// even in a process where the desktop program's shell is installed.
TEST_F (PresetInterface, OnlyTheStandaloneWrapperInstallsTranslations)
{
    // The mappings are global to the process, so what an earlier test left there would spoil the
    // null check below.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
    // Installed before the plug-in processor is made, so that the null check proves the wrapper
    // type decides and not the lack of a shell.
    test::DesktopProgram program;

    // The AudioProcessor constructor picks this type up, so it must be set right before the
    // processor is made. Setting it back to undefined afterwards keeps later processors from
    // inheriting it.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    auto plugin = std::make_unique<DravikAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ (juce::LocalisedStrings::getCurrentMappings(), nullptr);

    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    auto standalone = std::make_unique<DravikAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    ASSERT_NE (mappings, nullptr);
    EXPECT_EQ (mappings->getLanguageName(), "Chinese");
    // The exact number of translated texts; it has to change along with the table whenever an
    // entry is added or removed.
    EXPECT_EQ (mappings->getMappings().size(), 33);

    const std::pair<const char*, const char*> samples[] = {
        { "Audio/MIDI Settings...", "音频/MIDI 设置…" },
        { "audio device type:", "音频设备类型：" }, // keys compare without regard to case
        { "Cancel", "取消" },
        { "Resets the audio interface - sometimes needed after changing a device's properties in its custom control panel",
          "重置音频接口 —— 在设备自带的控制面板里改过属性后有时需要" },
        { "Scan for bluetooth MIDI devices", "搜索蓝牙 MIDI 设备" },
        { "Options", "Options" }, // shown untranslated by the framework; the text fixer handles it
    };

    // translate gives back the text itself when the mappings have no entry for it, which is why
    // "Options" is expected unchanged.
    for (const auto& [english, chinese] : samples)
        EXPECT_EQ (juce::translate (english), utf8 (chinese)) << english;

    // This deletes the installed mappings, so the pointer above must not be used afterwards, and
    // the next test starts untranslated.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
}

// Fault: the text fixer owned itself, so a program that ended within its first three seconds
// leaked it. The processor owns it now and it goes with the processor; without a shell (the
// plug-in, or a program that installed none) the standalone wrapper's processor makes nothing.
TEST_F (PresetInterface, StandaloneTextsEndWithTheirProcessor)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    // Must be made before DesktopProgram below: it covers the standalone wrapper in a process
    // without a shell, where no mappings may appear.
    auto withoutShell = std::make_unique<DravikAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_EQ (juce::LocalisedStrings::getCurrentMappings(), nullptr);

    test::DesktopProgram program;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    auto standalone = std::make_unique<DravikAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    // With the shell in place the same wrapper type installs the translations, which shows that
    // the processor under test did its start-up work before it is deleted.
    EXPECT_NE (juce::LocalisedStrings::getCurrentMappings(), nullptr);

    // Deleted before the fixer's last tick, with the timer still running: nothing is left behind
    // (the leak checkers see the fixer freed) and no tick comes afterwards.
    standalone.reset();
    // Runs the message loop for 300 ms, so that a tick which outlived the processor would get its
    // chance to arrive. The delayed call ends the loop, which would otherwise not return.
    juce::Timer::callAfterDelay (300, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    juce::MessageManager::getInstance()->runDispatchLoop();

    // The mappings are still installed after their processor is gone, so they are cleared here for
    // the tests that follow.
    juce::LocalisedStrings::setCurrentMappings (nullptr);
}

} // namespace
