/*
 * Shared pieces for the preset tests: UTF-8 literals turned into framework strings, expected bands
 * built and compared, and the fixture folder, whose path comes from a macro the build must define.
 * Comparison failures are non-fatal and carry the caller's label, so one run reports every field
 * that differs.
 */
#pragma once

#include "params/EqTypes.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <initializer_list>
#include <string>

namespace dravik::test
{

inline juce::String u (const char* utf8) { return juce::String (juce::CharPointer_UTF8 (utf8)); }

inline juce::String u (const std::string& utf8) { return juce::String::fromUTF8 (utf8.data(), (int) utf8.size()); }

inline juce::StringArray messages (std::initializer_list<const char*> utf8Texts)
{
    juce::StringArray list;

    for (const auto* text : utf8Texts)
        list.add (u (text));

    return list;
}

inline BandSettings makeBand (FilterType type, float freq, float gain, float q, bool bypass = false)
{
    BandSettings band;
    band.type = (int32_t) type;
    band.freq = freq;
    band.gain = gain;
    band.q = q;
    band.bypass = bypass;
    return band;
}

inline void expectBand (const BandSettings& actual, const BandSettings& expected, const std::string& where)
{
    EXPECT_EQ (actual.type, expected.type) << where;
    // The frequency tolerance is relative above 1 Hz: 0.1 Hz at 100 Hz, 20 Hz at 20000 Hz.
    EXPECT_NEAR (actual.freq, expected.freq, 1e-3f * std::max (1.0f, expected.freq)) << where;
    EXPECT_NEAR (actual.gain, expected.gain, 1e-4f) << where;
    EXPECT_NEAR (actual.q, expected.q, 1e-4f) << where;
    EXPECT_EQ (actual.bypass, expected.bypass) << where;
}

// The source folder of the presets tests (fixtures under data/).
inline juce::File testDataFolder()
{
    return juce::File (MORNELL_PRESETS_TEST_DATA);
}

} // namespace dravik::test
