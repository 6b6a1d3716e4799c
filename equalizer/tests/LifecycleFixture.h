#pragma once

// A processor under test with helpers for its parameters, saved states and presets.

#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dravik::test
{

class LifecycleFixture : public ::testing::Test
{
protected:
    // Writes a plain value the way the editor does: normalised, with notification.
    static void set (DravikAudioProcessor& p, const juce::String& id, float value)
    {
        auto* parameter = p.getParameterTree().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    void set (const juce::String& id, float value) { set (processor, id, value); }

    static float get (const DravikAudioProcessor& p, const juce::String& id)
    {
        const auto* value = p.getParameterTree().getRawParameterValue (id);
        EXPECT_NE (value, nullptr) << id;
        return value != nullptr ? value->load() : std::nanf ("");
    }

    float get (const juce::String& id) const { return get (processor, id); }

    // Every parameter's plain value, in parameter order.
    static std::vector<float> allValues (const DravikAudioProcessor& p)
    {
        std::vector<float> values;

        for (auto* parameter : p.getParameters())
        {
            const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter);
            values.push_back (ranged->convertFrom0to1 (ranged->getValue()));
        }

        return values;
    }

    static juce::MemoryBlock save (DravikAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    static void restore (DravikAudioProcessor& p, const juce::MemoryBlock& block)
    {
        p.setStateInformation (block.getData(), (int) block.getSize());
    }

    // A state block written by hand from the block layout: "VC2!", the text's length as a
    // 32-bit little-endian number, the text, a zero byte.
    static juce::MemoryBlock stateBlock (const std::string& xml, juce::uint32 lengthField)
    {
        std::string bytes = "VC2!";

        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back ((char) ((lengthField >> shift) & 0xff));

        bytes += xml;
        bytes.push_back ('\0');
        return juce::MemoryBlock (bytes.data(), bytes.size());
    }

    static juce::MemoryBlock stateBlock (const std::string& xml) { return stateBlock (xml, (juce::uint32) xml.size()); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    DravikAudioProcessor processor;
};

} // namespace dravik::test
