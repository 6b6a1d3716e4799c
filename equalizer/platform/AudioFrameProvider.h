#pragma once

#include <cstdint>

namespace dravik::platform
{

// A stream of interleaved float frames (full scale +-1.0) that a capture source pulls from.
// One audio thread reads; statistics are queried from the message thread, so every value an
// implementation shares between threads must be a single aligned word or an atomic.
class AudioFrameProvider
{
public:
    virtual ~AudioFrameProvider() = default;

    // Frames per second of what read delivers; may change while open. 0 when nothing is open.
    virtual double getSampleRate() const = 0;

    // Interleaved channels per frame; 0 when nothing is open.
    virtual int getNumChannels() const = 0;

    // Writes exactly frames * getNumChannels() floats. What the producer has not delivered is
    // invented (held values, silence), never left undefined. Non-positive frames or a null
    // destination do nothing.
    virtual void read (float* destination, int frames) = 0;

    // Hands back frames read in the same block, so the next read delivers them again.
    virtual void rewind (int /*frames*/) {}

    // Drops up to frames buffered frames without delivering them.
    virtual void skip (int /*frames*/) {}

    // Total frames invented because too little was buffered.
    virtual uint64_t getUnderrunFrames() const { return 0; }

    // The producer's rate measured since the last call that returned a value; 0 when no new
    // measurement is ready.
    virtual double getMeasuredRate() { return 0.0; }

    // The next read that delivers real frames blends them in from the last delivered values.
    virtual void requestFadeIn() {}

    // Frames buffered and not yet read.
    virtual int getAvailableFrames() const { return 0; }

    // The most frames the provider can buffer; 0 when it cannot tell.
    virtual int getCapacityFrames() const { return 0; }

    // The fill level the consumer should hold; 0 means half of getCapacityFrames.
    virtual int getPreferredFill() const { return 0; }

    // Real frames the last read delivered at the front of its destination; the rest of that
    // read was invented. A consumer never hands back more than these. -1: cannot tell, every
    // frame counts as real.
    virtual int getLastDeliveredFrames() const { return -1; }
};

} // namespace dravik::platform
