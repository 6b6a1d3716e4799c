#pragma once

// Puts the playback payloads of one endpoint back into the client's sequence order. In this
// server the payloads of a connection reach the buffer in the order one reading task read
// them, so what it guards against is a client that sends them out of sequence order (or
// leaves gaps); early ones are held until their turn. A missing payload is given up when 17 are held
// or they hold more than maxBytes, or at
// the first push that comes 10 ms or more after the oldest held one arrived (no timer runs).
// The buffer learns the step between consecutive sequence numbers (a client may number one
// endpoint's transfers 2 or 4 apart when it interleaves others). Sequence numbers compare in
// serial order, so the 32-bit counter may wrap. When a stream stops, flush hands over what is
// held (the host counted those transfers as done) and the next payload starts afresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace lunthe::usbip
{

class ReorderBuffer
{
public:
    using Clock = std::chrono::steady_clock;
    // Receives the payloads in order; called with the buffer's lock held, so it must not
    // call back into the buffer.
    using PayloadWriter = std::function<void (std::span<const std::uint8_t>)>;

    // maxBytes: payload bytes held behind gaps before the oldest gaps are given up.
    explicit ReorderBuffer (PayloadWriter writer, std::function<Clock::time_point()> now = Clock::now,
                            std::size_t maxBytes = defaultMaxBytes);

    ReorderBuffer (const ReorderBuffer&) = delete;
    ReorderBuffer& operator= (const ReorderBuffer&) = delete;

    // Delivers zero or more payloads before it returns. Safe to call from many tasks.
    void push (std::uint32_t seq, std::vector<std::uint8_t> data);

    // Delivers every held payload in sequence order, giving up the gaps between them; the
    // next push is taken as the first of a stream.
    void flush();

    static constexpr std::size_t maxHeld = 16;
    static constexpr std::size_t defaultMaxBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds maxWait { 10 };

private:
    struct PendingURB
    {
        std::uint32_t seq;
        std::vector<std::uint8_t> data;
        Clock::time_point at;
    };

    std::uint32_t stride() const { return stepKnown && step != 0 ? step : 1; }
    void trackDelta (std::uint32_t seq);
    void drain();
    void skipToSmallest();
    // Moves next to the smallest held payload; false when nothing is held.
    bool skipOnce();
    // Index into pending of the entry first in serial order, or -1.
    int smallestPending() const;
    int findPending (std::uint32_t seq) const;
    void deliverPending (std::size_t index);

    std::mutex mu;
    PayloadWriter writer;
    std::function<Clock::time_point()> now;

    // At most 17 entries, so a vector searched linearly serves; its order means nothing.
    std::vector<PendingURB> pending;
    const std::size_t maxBytes;
    std::size_t heldBytes = 0;
    std::uint32_t next = 0;
    bool armed = false;
    std::uint32_t step = 0;
    bool stepKnown = false;
    std::uint32_t prevSeq = 0;
    bool prevValid = false;
    std::uint32_t deltaGcd = 0;
    int deltaSeen = 0;
    int skips = 0;
};

std::shared_ptr<ReorderBuffer> newReorderBuffer (ReorderBuffer::PayloadWriter writer,
                                                std::size_t maxBytes = ReorderBuffer::defaultMaxBytes);

// a comes before b in serial-number order: the signed 32-bit difference a - b is negative.
constexpr bool seqBefore (std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t> (a - b) < 0; }

} // namespace lunthe::usbip
