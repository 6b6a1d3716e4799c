// The capture dump's FIFO and writer thread: the audio thread's side never waits for the file,
// what does not fit is dropped and counted, and what fitted reaches the file in order.

#include "CaptureDump.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

using dravik::platform::CaptureDump;

// A memory stream whose writes can be held: a disk that stalls.
class StallingStream : public juce::MemoryOutputStream
{
public:
    explicit StallingStream (juce::MemoryBlock& destination) : juce::MemoryOutputStream (destination, false) {}

    bool write (const void* data, size_t bytes) override
    {
        if (held.load())
        {
            entered.signal();
            released.wait (-1);
        }
        return juce::MemoryOutputStream::write (data, bytes);
    }

    std::atomic<bool> held { false };
    juce::WaitableEvent entered, released { true };
};

float valueAt (int frame, int channel) { return static_cast<float> (frame * 2 + channel) / 8192.0f; }

// Pushes frames [first, first + count) of both channels, as the audio thread would.
void pushFrames (CaptureDump& dump, int first, int count)
{
    std::vector<float> left (static_cast<std::size_t> (count)), right (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
    {
        left[static_cast<std::size_t> (i)] = valueAt (first + i, 0);
        right[static_cast<std::size_t> (i)] = valueAt (first + i, 1);
    }
    const float* channels[] = { left.data(), right.data() };
    dump.push (channels, count);
}

TEST (CaptureDump, StalledWriterCostsDroppedFramesNeverAWaitAndKeepsTheOrder)
{
    juce::MemoryBlock wav;
    auto* stream = new StallingStream (wav);
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, 48000.0, 2, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream->held = true; // the header is written; the samples stall

    constexpr int capacity = 1000;
    CaptureDump dump (std::move (writer), 2, capacity);
    pushFrames (dump, 0, 100);
    ASSERT_TRUE (stream->entered.wait (30000)) << "the writer thread took the first frames";

    // The writer is stuck inside the file with those 100 frames: 900 more fit, then nothing.
    for (int first = 100; first < 1600; first += 100)
        pushFrames (dump, first, 100);
    EXPECT_EQ (dump.getDroppedFrames(), 600u);

    stream->held = false;
    stream->released.signal();
    ASSERT_TRUE (dump.finish (30000));

    auto reader = std::unique_ptr<juce::AudioFormatReader> (
        format.createReaderFor (new juce::MemoryInputStream (wav, false), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    ASSERT_EQ (reader->lengthInSamples, 1000);
    juce::AudioBuffer<float> back (2, 1000);
    ASSERT_TRUE (reader->read (&back, 0, 1000, 0, true, true));
    for (int i = 0; i < 1000; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (back.getSample (ch, i), valueAt (i, ch)) << "frame " << i << " channel " << ch;
}

// Pushes from one thread while the writer thread writes, far more than the FIFO holds: every
// frame is either in the file or counted as dropped.
TEST (CaptureDump, EveryPushedFrameIsWrittenOrCounted)
{
    juce::MemoryBlock wav;
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (new juce::MemoryOutputStream (wav, false), 48000.0, 2, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    constexpr int blocks = 400, block = 256;
    {
        CaptureDump dump (std::move (writer), 2, 4 * block);
        for (int b = 0; b < blocks; ++b)
        {
            pushFrames (dump, b * block, block);
            if (b % 16 == 0)
                juce::Thread::sleep (1);
        }
        ASSERT_TRUE (dump.finish (30000));
        auto reader = std::unique_ptr<juce::AudioFormatReader> (
            format.createReaderFor (new juce::MemoryInputStream (wav, false), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (static_cast<std::uint64_t> (reader->lengthInSamples) + dump.getDroppedFrames(),
                   static_cast<std::uint64_t> (blocks * block));
    }
}

TEST (CaptureDump, CreateNumbersTheFilesInItsFolder)
{
    juce::TemporaryFile folder;
    for (const char* name : { "ingest.wav", "ingest2.wav" })
    {
        auto dump = CaptureDump::create (folder.getFile(), 44100.0, 2, 4096);
        ASSERT_NE (dump, nullptr);
        EXPECT_EQ (dump->getFile(), folder.getFile().getChildFile (name));
        const float silence[64] = {};
        const float* channels[] = { silence, silence };
        dump->push (channels, 64);
    }
    juce::WavAudioFormat format;
    auto reader = std::unique_ptr<juce::AudioFormatReader> (
        format.createReaderFor (folder.getFile().getChildFile ("ingest2.wav").createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ (reader->lengthInSamples, 64);
    EXPECT_EQ (CaptureDump::create (folder.getFile().getChildFile ("ingest.wav"), 44100.0, 2, 4096), nullptr)
        << "a file where the folder should be";
    (void) folder.getFile().deleteRecursively();
}

} // namespace
