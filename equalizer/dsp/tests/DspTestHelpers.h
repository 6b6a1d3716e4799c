#pragma once

// Band layouts and FIR engine helpers for the headless DSP tests.

#include "dsp/FirEqualiser.h"

#include <chrono>
#include <initializer_list>
#include <thread>

namespace dravik::test
{

inline BandArray allBypassed()
{
    BandArray bands;

    for (auto& band : bands)
        band.bypass = true;

    return bands;
}

inline BandArray withBands (std::initializer_list<BandSettings> active)
{
    auto bands = allBypassed();
    size_t i = 0;

    for (const auto& band : active)
        bands[i++] = band;

    return bands;
}

inline BandSettings band (FilterType type, float freq, float gain, float q)
{
    return { static_cast<int32_t> (type), freq, gain, q, false };
}

// Runs blocks of silence until both engines run a design and its crossfade is over. Designs are
// made on the calling thread and taken up by the blocks, so blocks are what it waits for.
inline bool waitForDesigns (FirEqualiser& fir, int blockSize, int engines)
{
    juce::AudioBuffer<float> silence (2, blockSize);

    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        silence.clear();
        fir.process (silence);

        auto loaded = true;
        for (int i = 0; i < engines; ++i)
            loaded = loaded && fir.getActiveResponseLength (i) == firLength;

        if (loaded)
        {
            for (int n = 0; n < 48000 / blockSize; ++n) // crossfade of 50 ms
            {
                silence.clear();
                fir.process (silence);
            }

            return true;
        }
    }

    return false;
}

} // namespace dravik::test
