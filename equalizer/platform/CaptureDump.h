#pragma once

// The capture source's diagnostic dump: the frames it reads, as a WAV file. The audio thread
// only copies them into a lock-free FIFO of a fixed size; a thread of the dump's own writes them
// to the file. Frames that find the FIFO full are dropped and counted, so a slow disk costs dump
// frames, never audio.

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace dravik::platform
{

class CaptureDump final : private juce::Thread
{
public:
    // capacityFrames: how many frames of every channel the FIFO holds.
    CaptureDump (std::unique_ptr<juce::AudioFormatWriter> writer, int channels, int capacityFrames);
    // Writes what is left and closes the file, waiting for the writer thread as long as it takes.
    ~CaptureDump() override;

    // A new file in `folder` (made when missing): ingest.wav, else ingest2.wav, ingest3.wav and
    // so on, 32 bits per sample, its writer thread running. Null when the file or the writer
    // cannot be made.
    static std::unique_ptr<CaptureDump> create (const juce::File& folder, double rate, int channels, int capacityFrames);

    // Audio thread: never allocates, waits or locks. The frames beyond the FIFO's free space
    // are dropped.
    void push (const float* const* channelData, int frames) noexcept;

    // Asks the writer thread to write what was pushed and close the file; waits up to timeoutMs
    // for it. True when it has ended.
    bool finish (int timeoutMs);

    std::uint64_t getDroppedFrames() const noexcept { return droppedFrames.load (std::memory_order_relaxed); }
    const juce::File& getFile() const noexcept { return file; }

private:
    void run() override;
    void drain();

    std::unique_ptr<juce::AudioFormatWriter> writer;
    const int channels;
    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> storage;
    std::atomic<std::uint64_t> droppedFrames { 0 };
    juce::File file;
};

} // namespace dravik::platform
