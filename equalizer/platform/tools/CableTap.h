#pragma once

// What entered the cable, read from the engine's bridge section without a reader slot (so the
// equalizer's own reader and the engine see nothing of it): the frames between the writer's
// published position at one poll and the next, and the time each position was first seen. A new
// engine (another PID in the header), a position that goes back, runs more than the ring ahead or
// is overwritten while it is copied starts a new segment. Only the section's 24-bit stereo layout
// is read. No framework.

#include "os/named_section.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace dravik::road
{

class CableTap
{
public:
    struct Segment
    {
        std::uint64_t firstFrame = 0;                       // absolute section frame of samples[0]
        std::vector<float> samples[2];
        std::vector<std::pair<double, std::uint64_t>> seen; // (seconds, frames written so far)
        double sectionRate = 0.0;
    };

    explicit CableTap (std::string sectionName) : name (std::move (sectionName)) {}

    // Opens the section when it is not open, then copies what was written since the last poll.
    void poll (double now);
    // Starts a new segment at the writer's position.
    void restart();
    // Each segment started from now on has room for `seconds` at `rate`, so a poll from a
    // real-time loop does not stall it growing its vectors.
    void reserveFor (double seconds, double rate) { reserveFrames = static_cast<std::size_t> (std::max (0.0, seconds * rate)); }

    const Segment* latest() const { return segments.empty() ? nullptr : &segments.back(); }
    std::uint32_t getEnginePid() const { return enginePid; }
    bool isOpen() const { return section.isOpen(); }
    // The mapped section, for the fuzz test's guard.
    const std::uint8_t* mappedBytes() const { return section.data(); }
    std::size_t mappedSize() const { return section.size(); }

private:
    bool open();
    std::uint64_t writePosition() const;
    void restart (std::uint64_t position);

    std::string name;
    os::NamedSection section;
    std::uint64_t inCap = 0, inOff = 0, last = 0;
    static constexpr std::uint64_t frameSize = 6;
    double sectionRate = 0.0;
    std::uint32_t enginePid = 0;
    std::deque<Segment> segments;
    std::size_t reserveFrames = 0;
};

} // namespace dravik::road
