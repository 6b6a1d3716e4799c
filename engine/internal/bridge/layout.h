#pragma once

// The byte layout of a bridge section, shared with the equalizer's reader in another
// process. All integers are little-endian; every field has one writing side; positions are
// published with atomic stores after the data they cover.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lunthe::bridge
{

static_assert (std::endian::native == std::endian::little, "the section layout is little-endian");
static_assert (std::atomic_ref<std::uint64_t>::is_always_lock_free, "positions are shared between processes");
static_assert (std::atomic_ref<std::uint32_t>::is_always_lock_free, "counters are shared between processes");

inline constexpr char sectionMagic[4] = { 'T', 'B', 'R', 'G' };
inline constexpr std::uint32_t sectionVersion = 2;
inline constexpr int readerSlotCount = 8;
inline constexpr int writerRingCount = 3;
inline constexpr std::size_t cableNameBytes = 56;

// Fixed fields at the start of a section.
struct SectionHeader
{
    char magic[4];
    std::uint32_t version;
    std::uint32_t sampleRate;
    std::uint32_t channels;
    std::uint32_t bytesPerSample;
    std::uint32_t frameSize;
    std::uint32_t inCap;
    std::uint32_t outCap;
    std::uint32_t inOff;
    std::uint32_t outOff;
    std::uint32_t enginePid;
    std::uint32_t pluginPid;
    std::uint32_t pluginRate;
    std::uint32_t flags; // bit 0 always set, bit 1 for a fixed rate
    std::uint64_t pluginHeartbeat;
    std::uint64_t engineHeartbeat; // Unix time in nanoseconds
    char cableName[cableNameBytes];
};

// Positions count bytes and only grow; byte position p lies at data + (p mod capacity).
struct RingHeader
{
    std::uint64_t writePos;
    std::uint64_t readPos;
    std::uint8_t reserved0[20];
    std::uint32_t droppedFrames;  // wraps at 2^32
    std::uint32_t underrunFrames; // wraps at 2^32
    std::uint8_t reserved1[4];
};

// Written only by the equalizer's readers; the engine leaves the slots alone.
struct ReaderSlot
{
    std::uint32_t pid;
    std::uint32_t active;
    std::uint64_t cursor;
    std::uint64_t heartbeat; // milliseconds of system uptime
};

static_assert (sizeof (SectionHeader) == 128);
static_assert (offsetof (SectionHeader, sampleRate) == 8);
static_assert (offsetof (SectionHeader, inOff) == 32);
static_assert (offsetof (SectionHeader, enginePid) == 40);
static_assert (offsetof (SectionHeader, flags) == 52);
static_assert (offsetof (SectionHeader, pluginHeartbeat) == 56);
static_assert (offsetof (SectionHeader, engineHeartbeat) == 64);
static_assert (offsetof (SectionHeader, cableName) == 72);
static_assert (sizeof (RingHeader) == 48);
static_assert (offsetof (RingHeader, droppedFrames) == 36);
static_assert (offsetof (RingHeader, underrunFrames) == 40);
static_assert (sizeof (ReaderSlot) == 24);
static_assert (offsetof (ReaderSlot, cursor) == 8);

namespace offsets
{
    inline constexpr std::size_t inRingHeader = 128;
    inline constexpr std::size_t outRingHeader = 176;
    inline constexpr std::size_t readerSlots = 224;
    inline constexpr std::size_t writerCount = 608;
    inline constexpr std::size_t writerHeaderOffset = 612;
    inline constexpr std::size_t writerCapacity = 616;
    inline constexpr std::size_t firstData = 640; // the header ends here
} // namespace offsets

static_assert (offsets::readerSlots + readerSlotCount * sizeof (ReaderSlot) == 416);

// Where everything lies in a section made for a frame size and two requested capacities.
struct SectionLayout
{
    std::uint64_t inCap = 0;
    std::uint64_t outCap = 0;
    std::uint64_t inOff = 0;
    std::uint64_t outOff = 0;
    std::uint64_t writerHeaderOffset = 0; // a multiple of 8 only when outCap is
    std::uint64_t writerCapacity = 0;
    std::uint64_t writerDataOffset = 0;
    std::uint64_t total = 0; // the mapping's exact size

    std::uint64_t writerHeader (int i) const { return writerHeaderOffset + sizeof (RingHeader) * static_cast<std::uint64_t> (i); }
    std::uint64_t writerData (int i) const { return writerDataOffset + writerCapacity * static_cast<std::uint64_t> (i); }
};

// Checked arithmetic for the layout: every step refuses to wrap past 2^64.
constexpr bool checkedAdd (std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return ! __builtin_add_overflow (a, b, &out); }
constexpr bool checkedMul (std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return ! __builtin_mul_overflow (a, b, &out); }
constexpr bool checkedAlignUp (std::uint64_t x, std::uint64_t to, std::uint64_t& out)
{
    std::uint64_t sum = 0;
    if (to == 0 || ! checkedAdd (x, to - 1, sum))
        return false;
    out = sum / to * to;
    return true;
}

// Each capacity is rounded up to whole frames and is at least one frame. A frame size of 0
// is the caller's error (the section refuses it before it gets here). Empty when a size would
// wrap past 2^64 (absurd ring sizes): the caller refuses such a section.
constexpr std::optional<SectionLayout> ComputeLayout (std::uint64_t frameSize, std::int64_t inCapacity, std::int64_t outCapacity)
{
    const std::uint64_t f = frameSize > 0 ? frameSize : 1;
    auto capacity = [f] (std::int64_t requested, std::uint64_t& c)
    {
        c = requested > 0 ? static_cast<std::uint64_t> (requested) : 0;
        if (f > 1 && ! checkedAlignUp (c, f, c))
            return false;
        c = c > f ? c : f;
        return true;
    };
    SectionLayout l;
    std::uint64_t v = 0, headerEnd = 0, writerData = 0;
    const bool ok = capacity (inCapacity, l.inCap) && capacity (outCapacity, l.outCap)
                 && checkedAlignUp (l.inCap, 64, v)
                 && checkedAdd (offsets::firstData, v, l.outOff)
                 && checkedAdd (l.outOff, l.outCap, l.writerHeaderOffset)
                 && checkedAlignUp (l.outCap, 64, l.writerCapacity)
                 && checkedAdd (l.writerHeaderOffset, writerRingCount * sizeof (RingHeader), headerEnd)
                 && checkedAlignUp (headerEnd, 64, l.writerDataOffset)
                 && checkedMul (writerRingCount, l.writerCapacity, writerData)
                 && checkedAdd (l.writerDataOffset, writerData, l.total);
    if (! ok)
        return std::nullopt;
    l.inOff = offsets::firstData;
    return l;
}

// Shared fields are only touched through atomic_ref, which needs natural alignment; callers
// check it on the real address before they rely on it.
template <typename T>
bool isAtomicallyAccessible (const std::uint8_t* p)
{
    return reinterpret_cast<std::uintptr_t> (p) % std::atomic_ref<T>::required_alignment == 0;
}

template <typename T>
std::atomic_ref<T> shared (std::uint8_t* base, std::size_t offset)
{
    return std::atomic_ref<T> (*reinterpret_cast<T*> (base + offset));
}

} // namespace lunthe::bridge
