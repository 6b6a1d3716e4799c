#pragma once

// The ring protocol of a bridge section, written once and linked by both sides: the engine's
// rings and the equalizer's bridge reader. No JUCE, no engine libraries.
//
// A producer copies its bytes into the data area and publishes writePos after them, in
// pieces of at most PublishChunkBytes, so at any moment at most one piece is being copied
// and not yet published. A reader therefore never trusts a frame older than
// writePos - capacity + one piece: the producer may be overwriting it right now. After each
// copy the reader loads writePos again and drops every delivered frame that has become that
// old while it copied (the sequence check), so no torn frame is ever delivered.
//
// Positions are compared as serial numbers, so a 64-bit position keeps its meaning across
// the wrap at 2^64.

#include "internal/bridge/layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lunthe::bridge
{

// How far `later` is ahead of `earlier`; negative when it is behind.
inline std::int64_t Distance (std::uint64_t later, std::uint64_t earlier)
{
    return static_cast<std::int64_t> (later - earlier);
}

// One ring inside a mapped section: where its header and data lie and its geometry.
struct RingArea
{
    std::uint8_t* base = nullptr; // the section's view
    std::size_t header = 0;       // offset of the RingHeader
    std::size_t data = 0;         // offset of the data area
    std::uint64_t capacity = 0;   // bytes of the data area
    std::uint64_t frameSize = 0;  // bytes per frame, at least 1

    std::atomic_ref<std::uint64_t> writePos() const { return shared<std::uint64_t> (base, header + offsetof (RingHeader, writePos)); }
    std::atomic_ref<std::uint64_t> readPos() const { return shared<std::uint64_t> (base, header + offsetof (RingHeader, readPos)); }
    std::atomic_ref<std::uint32_t> droppedFrames() const { return shared<std::uint32_t> (base, header + offsetof (RingHeader, droppedFrames)); }
    std::atomic_ref<std::uint32_t> underrunFrames() const { return shared<std::uint32_t> (base, header + offsetof (RingHeader, underrunFrames)); }

    std::uint64_t loadWritePos() const { return writePos().load (std::memory_order_acquire); }
};

// The most bytes a producer copies before it publishes them: a sixteenth of the ring in whole
// frames, at least one frame.
std::uint64_t PublishChunkBytes (std::uint64_t capacity, std::uint64_t frameSize);

// Bytes behind the newest published byte a reader may still deliver: one capacity less the
// piece the producer may be copying unpublished. At least one frame.
std::uint64_t SafeWindowBytes (std::uint64_t capacity, std::uint64_t frameSize);

// Producer: copies n bytes at the published write position and publishes them piece by
// piece. A block longer than the ring still lands only inside the data area, its newest
// capacity bytes each at its own position.
void Produce (const RingArea& ring, const std::uint8_t* bytes, std::size_t n);

// Bytes (whole frames, rounded up) a reader at cursor c must skip before it copies, so that it
// starts inside the safe window of write position w. 0 when it is inside already or ahead.
std::uint64_t OverrunBytes (const RingArea& ring, std::uint64_t w, std::uint64_t c);

// Copies n bytes from ring position pos, wrapping at the end of the data area. No checks.
void CopyOut (const RingArea& ring, std::uint64_t pos, std::uint8_t* dst, std::size_t n);

struct CheckedCopy
{
    std::uint64_t delivered = 0; // whole frames now at the front of dst
    std::uint64_t torn = 0;      // copied frames the producer may have overwritten meanwhile
};

// Copies `frames` whole frames from position c into dst, then loads the write position again
// and keeps only the frames that were still safe after the copy; they are moved to the front
// of dst. The caller consumes all `frames` and counts `torn` as dropped.
CheckedCopy CopyFramesChecked (const RingArea& ring, std::uint64_t c, std::uint8_t* dst, std::uint64_t frames);

} // namespace lunthe::bridge
