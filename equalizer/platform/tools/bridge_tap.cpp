// bridge-tap: opens a bridge section with the equalizer's reader, pulls blocks through a
// loopback capture source at an output rate and block size in real time, writes what it got
// to a WAV file and prints the counters and the oldest engine heartbeat it saw.
//
//   bridge-tap -section NAME -out FILE.wav [-rate HZ] [-block N] [-seconds S] [-buffer-ms MS]

#include "BridgeFrameProvider.h"
#include "LoopbackCaptureSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace
{

// Returns 2 so that main can hand the result straight on: 2 stands for a wrong command line, 1 for
// a failure once the run has begun.
int usage (const char* why)
{
    std::fprintf (stderr, "bridge-tap: %s\nusage: bridge-tap -section NAME -out FILE.wav [-rate HZ] [-block N] [-seconds S] [-buffer-ms MS]\n",
                  why);
    return 2;
}

} // namespace

int main (int argc, char** argv)
{
    juce::String section, out;
    double rate = 48000, seconds = 3;
    int block = 480, bufferMs = 50;
    // Arguments are taken as flag and value pairs. A last flag without a value is not read here;
    // it makes argc even, which the check after the loop rejects: "-section X -out" gives argc 4.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String flag (argv[i]), value = juce::String::fromUTF8 (argv[i + 1]);
        if (flag == "-section")
            section = value;
        else if (flag == "-out")
            out = value;
        else if (flag == "-rate" && value.getDoubleValue() >= 1000 && value.getDoubleValue() <= 384000)
            rate = value.getDoubleValue();
        else if (flag == "-block" && value.getIntValue() >= 16 && value.getIntValue() <= 8192)
            block = value.getIntValue();
        else if (flag == "-seconds" && value.getDoubleValue() > 0)
            seconds = value.getDoubleValue();
        else if (flag == "-buffer-ms" && value.getIntValue() >= 0)
            bufferMs = value.getIntValue();
        else
            return usage ("bad flag or value");
    }
    if (argc % 2 == 0 || section.isEmpty() || out.isEmpty())
        return usage ("-section and -out are required");

    dravik::platform::BridgeFrameProvider reader;
    std::string error;
    // The buffer is asked for in frames at the output rate: 50 ms at 48000 Hz is 2400.
    if (! reader.open (section.toStdString(), static_cast<int> (bufferMs * rate / 1000), block, error))
    {
        std::fprintf (stderr, "bridge-tap: %s\n", error.c_str());
        return 1;
    }
    // The section counts the frames its readers ran short since the engine made it; those of this
    // run (its own, and any other reader's meanwhile) are the difference.
    const auto underrunsBefore = reader.getUnderrunFrames();
    // Declared after the reader whose address it takes, so it is destroyed first.
    dravik::platform::LoopbackCaptureSource source (&reader);
    juce::String startError;
    if (! source.start (section, rate, block, startError))
    {
        std::fprintf (stderr, "bridge-tap: %s\n", startError.toRawUTF8());
        return 1;
    }

    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (out));
    // The framework's output stream opens an existing file at its end, so an old recording has to
    // go first or the new one would be appended to it.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, static_cast<unsigned int> (reader.getNumChannels()), 24, {}, 0));
    if (writer == nullptr)
    {
        std::fprintf (stderr, "bridge-tap: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return 1;
    }
    // The writer owns the stream from here on. Until it exists the unique_ptr must keep it,
    // because a failed createWriterFor leaves the stream with the caller.
    stream.release();

    juce::AudioBuffer<float> buffer (reader.getNumChannels(), block);
    // Whole blocks only: 3 s at 48000 Hz in blocks of 480 is 300, and a remainder shorter than a
    // block is dropped.
    const auto blocks = static_cast<long> (seconds * rate / block);
    const auto period = std::chrono::duration<double> (block / rate);
    const auto start = std::chrono::steady_clock::now();
    int minFill = -1, maxFill = -1;
    double measured = 0, oldestBeat = -1;
    for (long k = 0; k < blocks; ++k)
    {
        // Each deadline is counted from the start, not from the last wake-up, so a late wake-up
        // does not shift the following blocks. Block 0 is due after one full period, when a device
        // would have played that much.
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (period * static_cast<double> (k + 1)));
        // Whatever fillBlock leaves unwritten is then silence in the file, not the previous block
        // again.
        buffer.clear();
        source.fillBlock (buffer);
        writer->writeFromAudioSampleBuffer (buffer, 0, block);
        // Keeps the last positive reading; the summary prints 0 if there was none.
        if (const double m = reader.getMeasuredRate(); m > 0)
            measured = m;
        const int fill = reader.getAvailableFrames();
        // -1 means no reading yet. The minimum needs that case of its own, while the maximum grows
        // from -1 by itself.
        minFill = minFill < 0 ? fill : std::min (minFill, fill);
        maxFill = std::max (maxFill, fill);
        oldestBeat = std::max (oldestBeat, reader.getWriterHeartbeatAge());
    }
    // Destroying the writer completes the WAV header and closes the file before the results are
    // printed.
    writer.reset();
    const auto c = source.takeCounters();
    std::printf ("bridge-tap: %ld blocks of %d at %.0f Hz from %s (%.0f Hz, %d channels)\n", blocks, block, rate,
                 section.toRawUTF8(), reader.getSampleRate(), reader.getNumChannels());
    // The underrun difference is cut to 32 bits, so it stays right when a 32-bit count wraps
    // during the run: from 4294967290 to 4 is 10.
    std::printf ("ratio %.6f measured %.1f Hz underruns %llu skipped %llu corrected %llu fill %d..%d of %d target %d\n",
                 source.getCurrentRatio(), measured, static_cast<unsigned long long> (static_cast<std::uint32_t> (reader.getUnderrunFrames() - underrunsBefore)),
                 static_cast<unsigned long long> (source.getTotalSkippedFrames()),
                 static_cast<unsigned long long> (source.getCorrectionFrames()), minFill, maxFill, reader.getCapacityFrames(),
                 reader.getPreferredFill());
    std::printf ("frames read %llu consumed %llu rewound %llu\n", static_cast<unsigned long long> (c.framesRead),
                 static_cast<unsigned long long> (c.framesConsumed), static_cast<unsigned long long> (c.framesRewound));
    std::printf ("engine heartbeat age up to %.0f ms\n", oldestBeat);
    return 0;
}
