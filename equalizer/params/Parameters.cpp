/*
 * Defines the equalizer's 107 host parameters and the readers that turn their raw floats back into
 * typed settings. The layout adds the left bands, the right bands and then the shared parameters,
 * the same order in which parameterIdAt maps an index to an ID. A tree is built from that layout
 * first; binding then looks up each ID once and keeps the tree's atomics, so later reads need no
 * string lookup. The typed getters go through one private read, which supplies a fallback for null
 * pointers and non-finite values.
 */
#include "params/Parameters.h"

#include <cmath>

namespace dravik::params
{

namespace
{

// Indexed by BandField. The spellings must match the literals in makeBandTypeParameterId and its
// siblings: the layout registers those, while binding looks these up, and a mismatch would leave a
// null pointer that reads as its fallback.
constexpr std::array<const char*, fieldsPerBand> bandFieldIds { "type", "freq", "gain", "q", "bypass" };
constexpr std::array<const char*, fieldsPerBand> bandFieldNames { "Type", "Frequency", "Gain", "Q", "Bypass" };

constexpr int parameterVersionHint = 1;

const char* sideSuffix (int side) { return side == 2 ? "r" : "l"; }
const char* sideNameSuffix (int side) { return side == 2 ? " R" : " L"; }

// Inverse of bandParameterIndex for the first 100 indices. Index 57 gives side 57 / 50 + 1 = 2 and
// withinSide 7, hence band index 1 and field 2: "band2_gain_r".
juce::String parameterIdAt (int index)
{
    if (index < 2 * parametersPerSide)
    {
        const auto side = index / parametersPerSide + 1;
        const auto withinSide = index % parametersPerSide;
        return makeBandParameterId (withinSide / fieldsPerBand, bandFieldIds[(size_t) (withinSide % fieldsPerBand)], side);
    }

    switch (index)
    {
        case channelVolumeLeftIndex:  return makeChannelVolumeParameterId (1);
        case channelVolumeRightIndex: return makeChannelVolumeParameterId (2);
        case channelModeIndex:        return ids::channelMode;
        case volumeIndex:             return ids::volume;
        case bypassIndex:             return ids::bypass;
        case limiterIndex:            return ids::limiter;
        case firModeIndex:            return ids::firMode;
        default:                      return {};
    }
}

// The midpoint lands on normalised 0.5. It must lie strictly between start and end, because the
// skew comes from the logarithm of its relative position; 20, 20000 and 632.456 give about 0.1989.
juce::NormalisableRange<float> skewedRange (float start, float end, float midpoint)
{
    juce::NormalisableRange<float> range (start, end);
    range.setSkewForCentre (midpoint);
    return range;
}

// The range has no step, so values stay continuous. The formatter receives the plain value, not
// the normalised one, plus a maximum length.
std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const juce::String& id, const juce::String& name,
                                                               juce::NormalisableRange<float> range, float defaultValue,
                                                               const juce::String& label,
                                                               juce::String (*toText) (float, int))
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, parameterVersionHint }, name, range, defaultValue,
                                                        juce::AudioParameterFloatAttributes()
                                                            .withLabel (label)
                                                            .withStringFromValueFunction (toText));
}

std::unique_ptr<juce::AudioParameterBool> makeOnOffParameter (const juce::String& id, const juce::String& name, bool defaultValue)
{
    return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, parameterVersionHint }, name, defaultValue);
}

std::unique_ptr<juce::AudioParameterChoice> makeChoiceParameter (const juce::String& id, const juce::String& name,
                                                                 const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, parameterVersionHint }, name, choices, defaultIndex);
}

void addBandParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout, int side)
{
    // The preset constructor supplies the defaults, so hosts and fresh presets start from the same
    // layout, and both sides get equal values.
    EqPreset defaults;
    const auto linearGain = juce::NormalisableRange<float> (minBandGainDb, maxBandGainDb);

    for (int band = 0; band < numBands; ++band)
    {
        const auto& bandDefaults = defaults.bands[(size_t) band];
        const auto name = [&] (BandField field)
        { return "Band " + juce::String (band + 1) + sideNameSuffix (side) + " " + bandFieldNames[(size_t) field]; };

        // Added in BandField order, because hosts see parameters in the order they are added and
        // bandParameterIndex counts the same way.
        layout.add (makeChoiceParameter (makeBandTypeParameterId (band, side), name (typeField), getFilterTypeChoices(), bandDefaults.type));
        // The geometric mean, sqrt (20 * 20000) = 632.456 Hz, sits at mid-travel, so the lower and
        // upper half of the control each span the same number of octaves.
        layout.add (makeFloatParameter (makeBandFreqParameterId (band, side), name (freqField),
                                        skewedRange (minFrequencyHz, maxFrequencyHz, std::sqrt (minFrequencyHz * maxFrequencyHz)),
                                        bandDefaults.freq, "Hz", frequencyToText));
        layout.add (makeFloatParameter (makeBandGainParameterId (band, side), name (gainField), linearGain, bandDefaults.gain, "dB",
                                        decibelsToText));
        layout.add (makeFloatParameter (makeBandQParameterId (band, side), name (qField), skewedRange (minQ, maxQ, 1.0f),
                                        bandDefaults.q, "Q", qToText));
        layout.add (makeOnOffParameter (makeBandBypassParameterId (band, side), name (bypassField), bandDefaults.bypass));
    }
}

} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    addBandParameters (layout, 1);
    addBandParameters (layout, 2);

    const auto channelVolumeRange = juce::NormalisableRange<float> (minChannelVolumeDb, maxChannelVolumeDb);

    // Two sides of ten bands with five fields fill indices 0 to 99, so the channel volumes take
    // 100 and 101. The additions after them follow GlobalParameterIndex up to 106.
    for (int side = 1; side <= 2; ++side)
        layout.add (makeFloatParameter (makeChannelVolumeParameterId (side), juce::String ("Channel Volume") + sideNameSuffix (side),
                                        channelVolumeRange, 0.0f, "dB", decibelsToText));

    layout.add (makeChoiceParameter (ids::channelMode, "Channel Mode", getChannelModeChoices(), 0));
    layout.add (makeFloatParameter (ids::volume, "Volume", juce::NormalisableRange<float> (minVolumeDb, maxVolumeDb), 0.0f, "dB",
                                    decibelsToText));
    layout.add (makeOnOffParameter (ids::bypass, "Bypass", false));
    layout.add (makeOnOffParameter (ids::limiter, "Peak Limiter", true));
    layout.add (makeOnOffParameter (ids::firMode, "FIR Mode", false));
    return layout;
}

juce::StringArray getFilterTypeChoices()
{
    // A choice's position is its stored value, so the order must follow FilterType. The captions
    // are UTF-8 bytes and need the CharPointer_UTF8 wrapper, since juce::String takes a plain
    // char* as ASCII.
    static const juce::StringArray filterTypeChoices {
        juce::String (juce::CharPointer_UTF8 ("\xe5\xb3\xb0\xe5\x80\xbc")),             // 峰值
        juce::String (juce::CharPointer_UTF8 ("\xe4\xbd\x8e\xe6\x90\x81\xe6\x9e\xb6")), // 低搁架
        juce::String (juce::CharPointer_UTF8 ("\xe9\xab\x98\xe6\x90\x81\xe6\x9e\xb6")), // 高搁架
        juce::String (juce::CharPointer_UTF8 ("\xe4\xbd\x8e\xe9\x80\x9a")),             // 低通
        juce::String (juce::CharPointer_UTF8 ("\xe9\xab\x98\xe9\x80\x9a")),             // 高通
    };
    return filterTypeChoices;
}

juce::StringArray getChannelModeChoices()
{
    // The order must follow ChannelMode, because getChannelMode casts the stored position straight
    // to that enum.
    static const juce::StringArray channelModeChoices { "L+R", "L", "R" };
    return channelModeChoices;
}

// Band numbers in IDs count from 1: index 9, field "q" and side 1 give "band10_q_l".
juce::String makeBandParameterId (int bandIndex, const juce::String& field, int side)
{
    return "band" + juce::String (bandIndex + 1) + "_" + field + "_" + sideSuffix (side);
}

juce::String makeBandTypeParameterId (int bandIndex, int side) { return makeBandParameterId (bandIndex, "type", side); }
juce::String makeBandFreqParameterId (int bandIndex, int side) { return makeBandParameterId (bandIndex, "freq", side); }
juce::String makeBandGainParameterId (int bandIndex, int side) { return makeBandParameterId (bandIndex, "gain", side); }
juce::String makeBandQParameterId (int bandIndex, int side) { return makeBandParameterId (bandIndex, "q", side); }
juce::String makeBandBypassParameterId (int bandIndex, int side) { return makeBandParameterId (bandIndex, "bypass", side); }

juce::String makeChannelVolumeParameterId (int side)
{
    return juce::String ("channelVolume_") + sideSuffix (side);
}

// Lists 4 * 10 band IDs and one channel volume per side, then the volume: 2 * 41 + 1 = 83. Bypass
// switches, channel mode, limiter and FIR mode are left out.
juce::StringArray getWatchedParameterIds()
{
    juce::StringArray watched;

    for (int side = 1; side <= 2; ++side)
    {
        for (int band = 0; band < numBands; ++band)
        {
            watched.add (makeBandTypeParameterId (band, side));
            watched.add (makeBandFreqParameterId (band, side));
            watched.add (makeBandGainParameterId (band, side));
            watched.add (makeBandQParameterId (band, side));
        }

        watched.add (makeChannelVolumeParameterId (side));
    }

    watched.add (ids::volume);
    return watched;
}

// Current IDs fail because their side suffix stays in the field: "band3_gain_l" leaves "gain_l".
// The band number is only tested for digits, so "band12_q" passes and a caller has to check the
// range itself.
bool isLegacyBandParameterId (const juce::String& parameterId)
{
    if (! parameterId.startsWith ("band"))
        return false;

    const auto rest = parameterId.substring (4);
    const auto underscore = rest.indexOfChar ('_');

    // indexOfChar gives -1 without an underscore and 0 when it directly follows "band". Both are
    // below 1, so the digit test sees at least one character.
    if (underscore < 1 || ! rest.substring (0, underscore).containsOnly ("0123456789"))
        return false;

    const auto field = rest.substring (underscore + 1);
    return field == "type" || field == "freq" || field == "gain" || field == "q";
}

// Drops the decimal within 0.05 of a whole number: 999.96 gives "1000", 1000.06 gives "1000.1".
// The length argument is ignored here and in the other two formatters.
juce::String frequencyToText (float value, int)
{
    const auto v = static_cast<double> (value);
    const auto nearest = std::round (v);

    // Non-finite values fail both comparisons and fall through to the one-decimal text.
    if (v - nearest > -0.05 && v - nearest < 0.05)
        return juce::String (static_cast<juce::int64> (nearest));

    return juce::String (v, 1);
}

juce::String decibelsToText (float value, int)
{
    // Rounding comes before the zero test, so that -0.04, which rounds to -0.0, is caught: -0.0
    // equals 0.0, and the assignment then drops the sign.
    auto rounded = std::round (static_cast<double> (value) * 10.0) / 10.0;

    if (rounded == 0.0)
        rounded = 0.0; // never "-0.0 dB"

    return juce::String (rounded, 1) + " dB";
}

juce::String qToText (float value, int)
{
    return juce::String (static_cast<double> (value), 2);
}

float ParameterPointers::read (int index, float fallback) const noexcept
{
    const auto* pointer = values[(size_t) index];

    if (pointer == nullptr)
        return fallback;

    // Relaxed order is enough because no other data is published through the value. The single
    // load into a local keeps the finite check and the result on the same number while another
    // thread writes.
    const auto value = pointer->load (std::memory_order_relaxed);
    // A NaN would slip through the comparisons in jlimit, and casting it to int in truncateClamped
    // would be undefined.
    return std::isfinite (value) ? value : fallback;
}

namespace
{
// Clamping before the cast truncates towards zero without overflowing the int.
int truncateClamped (float value, int lowest, int highest)
{
    return static_cast<int> (juce::jlimit (static_cast<float> (lowest), static_cast<float> (highest), value));
}
} // namespace

// Each fallback is the value BandSettings starts with, so an unbound band reads as a peak at 1000
// Hz and 0 dB, not as its layout default. Only the type is clamped here; frequency, gain and Q
// come back as stored.
BandArray ParameterPointers::getBandSettings (int side) const noexcept
{
    BandArray bands;

    for (int band = 0; band < numBands; ++band)
    {
        auto& settings = bands[(size_t) band];
        const auto index = [&] (BandField field) { return bandParameterIndex (side, band, field); };

        settings.type = truncateClamped (read (index (typeField), (float) settings.type), 0, numFilterTypes - 1);
        settings.freq = read (index (freqField), settings.freq);
        settings.gain = read (index (gainField), settings.gain);
        settings.q = read (index (qField), settings.q);
        // Switches are stored as floats, and exactly 0.5 counts as off.
        settings.bypass = read (index (bypassField), 0.0f) > 0.5f;
    }

    return bands;
}

// The clamp to 0..2 keeps the cast on a named enumerator; a missing parameter reads as both.
ChannelMode ParameterPointers::getChannelMode() const noexcept
{
    return static_cast<ChannelMode> (truncateClamped (read (channelModeIndex, 0.0f), 0, 2));
}

// Both and left give 1, so the result is a valid side number for the other getters.
int ParameterPointers::getEditedChannel() const noexcept
{
    return getChannelMode() == ChannelMode::right ? 2 : 1;
}

float ParameterPointers::getVolumeDb() const noexcept { return read (volumeIndex, 0.0f); }

float ParameterPointers::getChannelVolumeDb (int side) const noexcept
{
    return read (side == 2 ? channelVolumeRightIndex : channelVolumeLeftIndex, 0.0f);
}

// Without a bound parameter these three switches read as off, even the limiter, whose layout
// default is on.
bool ParameterPointers::isBypassed() const noexcept { return read (bypassIndex, 0.0f) > 0.5f; }
bool ParameterPointers::isLimiterOn() const noexcept { return read (limiterIndex, 0.0f) > 0.5f; }
bool ParameterPointers::isFirModeOn() const noexcept { return read (firModeIndex, 0.0f) > 0.5f; }

// The tree must already hold its parameters and must outlive the pointers, since it owns the
// atomics. An ID it lacks gives null, which read answers with the fallback.
void bindParameterPointers (ParameterPointers& pointers, const juce::AudioProcessorValueTreeState& tree)
{
    for (int index = 0; index < numParameters; ++index)
        pointers.values[(size_t) index] = tree.getRawParameterValue (parameterIdAt (index));
}

} // namespace dravik::params
