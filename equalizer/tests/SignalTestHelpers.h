#pragma once

// Signal helpers for the DSP tests: tone measurement, WAV files and the outside reference tools.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <optional>
#include <vector>

namespace dravik::test
{

inline constexpr double twoPi = 6.283185307179586476925286766559;

// Amplitude of the tone at hz within samples [start, end), by a Hann-weighted projection, so
// partial periods at the window edges do not leak into the result.
inline double toneAmplitude (const std::vector<float>& signal, double hz, double sampleRate, size_t start, size_t end)
{
    double re = 0.0, im = 0.0, weights = 0.0;
    const auto length = (double) (end - start);

    for (size_t n = start; n < end; ++n)
    {
        const auto w = 0.5 - 0.5 * std::cos (twoPi * (double) (n - start) / length);
        const auto phase = twoPi * hz * (double) n / sampleRate;
        re += w * signal[n] * std::cos (phase);
        im += w * signal[n] * std::sin (phase);
        weights += w;
    }

    return 2.0 * std::hypot (re, im) / weights;
}

// The gain at hz from a filter's input to its output, measured over the last half of the signal.
inline double magnitudeDbAt (const std::vector<float>& input, const std::vector<float>& output, double hz, double sampleRate)
{
    const auto start = input.size() / 2;
    return 20.0 * std::log10 (toneAmplitude (output, hz, sampleRate, start, output.size())
                              / toneAmplitude (input, hz, sampleRate, start, input.size()));
}

// Equal-amplitude sines, one per probe frequency, each with its own phase.
inline std::vector<float> multiTone (const std::vector<double>& frequencies, double sampleRate, double seconds, float amplitude)
{
    std::vector<float> signal ((size_t) (sampleRate * seconds));

    for (size_t n = 0; n < signal.size(); ++n)
    {
        double sum = 0.0;

        for (size_t k = 0; k < frequencies.size(); ++k)
            sum += std::sin (twoPi * frequencies[k] * (double) n / sampleRate + 0.7 * (double) k);

        signal[n] = (float) (amplitude * sum);
    }

    return signal;
}

// Deterministic white noise in [-amplitude, amplitude].
inline std::vector<float> whiteNoise (size_t length, float amplitude, juce::int64 seed = 1234)
{
    juce::Random random (seed);
    std::vector<float> signal (length);

    for (auto& sample : signal)
        sample = amplitude * (2.0f * random.nextFloat() - 1.0f);

    return signal;
}

inline bool writeFloatWav (const juce::File& file, const std::vector<float>& signal, double sampleRate)
{
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 1, 32, {}, 0));

    if (writer == nullptr)
        return false;

    stream.release(); // owned by the writer now
    const float* channels[] = { signal.data() };
    return writer->writeFromFloatArrays (channels, 1, (int) signal.size());
}

inline std::optional<std::vector<float>> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr)
        return std::nullopt;

    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
}

// Runs a program (looked up on PATH) and returns its standard output, or nothing when it could
// not be started, did not finish within the timeout or failed.
inline std::optional<juce::String> runTool (const juce::StringArray& arguments, int timeoutMs = 60000)
{
    juce::ChildProcess process;

    if (! process.start (arguments, juce::ChildProcess::wantStdOut))
        return std::nullopt;

    const auto output = process.readAllProcessOutput();

    if (! process.waitForProcessToFinish (timeoutMs))
    {
        process.kill();
        return std::nullopt;
    }

    if (process.getExitCode() != 0)
        return std::nullopt;

    return output;
}

} // namespace dravik::test
