#pragma once

// A processor under test with helpers to set parameters and render signals through it.

#include "tests/SignalTestHelpers.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace dravik::test
{

class ProcessorFixture : public ::testing::Test
{
protected:
    using Channels = std::vector<std::vector<float>>;

    // Writes a plain value the way the editor and presets do: normalised, with notification.
    static void setParameter (DravikAudioProcessor& p, const juce::String& id, float value)
    {
        auto* parameter = p.getParameterTree().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    void set (const juce::String& id, float value) { setParameter (processor, id, value); }

    static void process (DravikAudioProcessor& p, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);
    }

    // Feeds the channels through in blocks of blockSize and returns what came out.
    static Channels render (DravikAudioProcessor& p, Channels signal, int blockSize = 512)
    {
        const auto length = (int) signal[0].size();
        std::vector<float*> pointers;

        for (auto& channel : signal)
            pointers.push_back (channel.data());

        for (int start = 0; start < length; start += blockSize)
        {
            juce::AudioBuffer<float> block (pointers.data(), (int) pointers.size(), start, std::min (blockSize, length - start));
            process (p, block);
        }

        return signal;
    }

    Channels render (Channels signal, int blockSize = 512) { return render (processor, std::move (signal), blockSize); }

    static void processSilence (DravikAudioProcessor& p, int numSamples, int blockSize = 512)
    {
        render (p, Channels (2, std::vector<float> ((size_t) numSamples, 0.0f)), blockSize);
    }

    // Runs silence until both FIR engines run a design and the 50 ms crossfade is over. Designs are
    // made on the calling thread and taken up by the blocks, so blocks are what it waits for.
    static bool waitForFirDesign (DravikAudioProcessor& p, int channels = 2)
    {
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            processSilence (p, 512);
            auto loaded = true;

            for (int i = 0; i < channels; ++i)
                loaded = loaded && p.getFirEqualiser().getActiveResponseLength (i) == firLength;

            if (loaded)
            {
                processSilence (p, (int) (p.getCurrentSampleRate() * 0.1));
                return true;
            }
        }

        return false;
    }

    // A redesign after a parameter change: the update runs now instead of on a message loop, the
    // next blocks hand it to the engines and arm it, and the crossfade ends. False when the
    // engines never run the design asked for.
    [[nodiscard]] static bool applyFirRedesign (DravikAudioProcessor& p)
    {
        p.handleUpdateNowIfNeeded();
        const auto& fir = p.getFirEqualiser();

        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            processSilence (p, 512);

            if (fir.isDesignCurrent() && fir.isResponseActive())
            {
                processSilence (p, (int) (p.getCurrentSampleRate() * 0.1));
                return true;
            }
        }

        return false;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    DravikAudioProcessor processor;
};

} // namespace dravik::test
