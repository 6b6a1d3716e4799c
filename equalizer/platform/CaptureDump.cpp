/*
 * Carries audio frames from a real-time caller to disk through a ring buffer. push copies them
 * into storage at positions the FIFO hands out, and drain, on the writer thread, passes them in
 * the same order to the WAV writer. Once the thread is told to exit, a last drain empties the ring
 * before the file is closed.
 */
#include "CaptureDump.h"

#include "ThreadStop.h"

#include <algorithm>

namespace dravik::platform
{

namespace
{
    // The writer thread looks for frames this often; the FIFO holds far more than this much.
    constexpr int pollMs = 20;
} // namespace

CaptureDump::CaptureDump (std::unique_ptr<juce::AudioFormatWriter> w, int channelCount, int capacityFrames)
    : juce::Thread ("capture dump"),
      writer (std::move (w)),
      channels (std::max (channelCount, 1)),
      fifo (std::max (capacityFrames, 1) + 1), // one slot stays free
      storage (channels, std::max (capacityFrames, 1) + 1)
{
    storage.clear();
    // Comes last because run uses the writer, the FIFO and storage as soon as the thread starts.
    startThread();
}

CaptureDump::~CaptureDump() { stopThreadBeforeDestroying (*this, 0, {}); }

std::unique_ptr<CaptureDump> CaptureDump::create (const juce::File& folder, double rate, int channelCount, int capacityFrames)
{
    (void) folder.createDirectory();
    const auto target = folder.getNonexistentChildFile ("ingest", ".wav", false);
    auto stream = std::make_unique<juce::FileOutputStream> (target, 32768);
    if (! stream->openedOk())
        return nullptr;
    juce::WavAudioFormat wav;
    // createWriterFor takes the stream over only on success; on null the unique_ptr still owns it
    // and closes the file.
    std::unique_ptr<juce::AudioFormatWriter> w (
        wav.createWriterFor (stream.get(), rate, static_cast<unsigned int> (channelCount), 32, {}, 0));
    if (w == nullptr)
        return nullptr;
    stream.release(); // the writer owns it now
    auto dump = std::make_unique<CaptureDump> (std::move (w), channelCount, capacityFrames);
    dump->file = target;
    return dump;
}

void CaptureDump::push (const float* const* channelData, int frames) noexcept
{
    if (frames <= 0)
        return;
    const int fits = std::min (frames, fifo.getFreeSpace());
    // The start of the block is kept and its tail dropped: with 512 frames and 200 free, 200 are
    // copied and 312 counted.
    if (fits < frames)
        droppedFrames.fetch_add (static_cast<std::uint64_t> (frames - fits), std::memory_order_relaxed);
    if (fits <= 0)
        return;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (fits, start1, size1, start2, size2);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* source = channelData[ch];
        std::copy (source, source + size1, storage.getWritePointer (ch, start1));
        std::copy (source + size1, source + size1 + size2, storage.getWritePointer (ch, start2));
    }
    // Publishes the frames only after the copy, so the writer thread never reads a half-filled
    // slot.
    fifo.finishedWrite (size1 + size2);
}

bool CaptureDump::finish (int timeoutMs)
{
    signalThreadShouldExit();
    notify();
    return waitForThreadToExit (timeoutMs);
}

void CaptureDump::run()
{
    while (! threadShouldExit())
    {
        drain();
        wait (pollMs);
    }
    // Frames pushed between the last pass and the exit request are still in the FIFO.
    drain();
    writer.reset(); // completes the WAV header and closes the file
}

void CaptureDump::drain()
{
    std::vector<const float*> pointers (static_cast<std::size_t> (channels));
    auto write = [&] (int start, int frames)
    {
        if (frames <= 0)
            return;
        for (int ch = 0; ch < channels; ++ch)
            pointers[static_cast<std::size_t> (ch)] = storage.getReadPointer (ch, start);
        (void) writer->writeFromFloatArrays (pointers.data(), channels, frames);
    };
    for (int ready = fifo.getNumReady(); ready > 0; ready = fifo.getNumReady())
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (ready, start1, size1, start2, size2);
        write (start1, size1);
        write (start2, size2);
        // Frees the slots only after they are written out; otherwise push could overwrite them
        // while the writer reads.
        fifo.finishedRead (size1 + size2);
    }
}

} // namespace dravik::platform
