/*
 * Creates and owns a named shared-memory section that holds a header, one ring the engine writes
 * and four it reads. CreateSection checks the format, computes the layout, maps the memory, fills
 * in the header and only then builds the rings, which keep raw pointers into the view. Header
 * access after creation goes through headerMu and checks that the mapping is open. Close therefore
 * has to stop the rings first and unmap last; callers may still hold the rings afterwards.
 */
#include "internal/bridge/section.h"

#include "internal/bridge/ring.h"
#include "internal/base/text.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lunthe::bridge
{

std::uint32_t CurrentProcessId()
{
#if defined(_WIN32)
    return static_cast<std::uint32_t> (::GetCurrentProcessId());
#else
    return static_cast<std::uint32_t> (::getpid());
#endif
}

namespace
{

    // Guards the process-wide prefix. A new prefix affects names built later; an existing section
    // keeps the name it was created with.
    std::mutex prefixMu;
    std::string prefixValue = "TesvanBridge";

    std::uint32_t processId() { return CurrentProcessId(); }

    // Uses the wall clock, not a steady one, so that another process can compare the value with
    // its own time.
    std::uint64_t nowUnixNanos()
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<std::uint64_t> (ns.count());
    }

    // Callers spell out T so that the store has the width of the field; a plain 0 would otherwise
    // be deduced as int and write too few bytes into a 64-bit field.
    template <typename T>
    void store (std::uint8_t* base, std::size_t offset, T value)
    {
        shared<T> (base, offset).store (value);
    }

} // namespace

std::string SectionPrefix()
{
    const std::lock_guard lock (prefixMu);
    return prefixValue;
}

void SetSectionPrefix (std::string prefix)
{
    const std::lock_guard lock (prefixMu);
    prefixValue = std::move (prefix);
}

std::string SectionName (int index) { return fmt::format ("Local\\{}{}", SectionPrefix(), index); }

Section::Section (std::string name, Config c, const SectionLayout& l)
    : Name (std::move (name)), cfg (std::move (c)), fixedRate (cfg.FixedRate), layout (l)
{
}

Section::~Section() { (void) Close(); }

// Rings are null until CreateSection has finished mapping, and its error returns destroy such a
// half-built section, so null entries have to be skipped.
std::vector<Ring*> Section::allRings() const
{
    std::vector<Ring*> rings;
    for (const auto* r : { &in, &out, &writers[0], &writers[1], &writers[2] })
        if (*r != nullptr)
            rings.push_back (r->get());
    return rings;
}

Status Section::Close()
{
    // Each ring finishes the operation it is in before it is marked; after that none of them
    // touches the view again, so unmapping is safe.
    for (auto* ring : allRings())
        ring->markClosed();
    // Taken after the rings are marked, so no ring's mutex is held together with this one.
    // SetRate, Beat and the other header methods either finish before the unmapping or find the
    // mapping closed.
    const std::lock_guard lock (headerMu);
    os::SectionError err;
    if (! mapping.close (&err))
        return Error (err.text);
    return {};
}

// The lock covers only fetching the pointer. The caller must not use it once Close may have run.
std::uint8_t* Section::View() const
{
    const std::lock_guard lock (headerMu);
    return mapping.data();
}

// Changes the shared header but not cfg, so after Close, Format() goes back to the rate the
// section was created with.
void Section::SetRate (std::uint32_t rate)
{
    const std::lock_guard lock (headerMu);
    if (mapping.isOpen())
        store<std::uint32_t> (mapping.data(), offsetof (SectionHeader, sampleRate), rate);
}

void Section::Beat()
{
    const std::lock_guard lock (headerMu);
    if (mapping.isOpen())
        store<std::uint64_t> (mapping.data(), offsetof (SectionHeader, engineHeartbeat), nowUnixNanos());
}

PluginPeer Section::PluginState() const
{
    const std::lock_guard lock (headerMu);
    if (! mapping.isOpen())
        return {};
    auto* v = mapping.data();
    // Each value is loaded atomically, but the three are not one snapshot: the other side may
    // update one between two loads.
    return { shared<std::uint32_t> (v, offsetof (SectionHeader, pluginPid)).load(),
             shared<std::uint64_t> (v, offsetof (SectionHeader, pluginHeartbeat)).load(),
             shared<std::uint32_t> (v, offsetof (SectionHeader, pluginRate)).load() };
}

Config Section::Format() const
{
    const std::lock_guard lock (headerMu);
    Config c = cfg;
    if (mapping.isOpen())
        c.SampleRate = shared<std::uint32_t> (mapping.data(), offsetof (SectionHeader, sampleRate)).load();
    return c;
}

// Leaves out the ring the engine itself produces. The shared pointers may outlive the section;
// once it is closed, these rings deliver silence.
std::vector<std::shared_ptr<Ring>> Section::Capture() const { return { out, writers[0], writers[1], writers[2] }; }

// Every field with an atomic store of its width, in this order, so that a reader that opens
// the section meanwhile sees each field either old or new, never torn.
void Section::writeHeader()
{
    // Needs an open mapping and takes no lock, because CreateSection calls it before it hands the
    // section to anyone.
    auto* v = mapping.data();
    std::uint32_t magic = 0;
    // Copying the bytes keeps their order in memory the same whatever the machine's byte order.
    std::memcpy (&magic, sectionMagic, sizeof magic);
    store<std::uint32_t> (v, offsetof (SectionHeader, magic), magic);
    store<std::uint32_t> (v, offsetof (SectionHeader, version), sectionVersion);
    store<std::uint32_t> (v, offsetof (SectionHeader, sampleRate), cfg.SampleRate);
    store<std::uint32_t> (v, offsetof (SectionHeader, channels), cfg.Channels);
    store<std::uint32_t> (v, offsetof (SectionHeader, bytesPerSample), cfg.BytesPerSample);
    store<std::uint32_t> (v, offsetof (SectionHeader, frameSize), cfg.FrameSize);
    store<std::uint32_t> (v, offsetof (SectionHeader, inCap), static_cast<std::uint32_t> (layout.inCap));
    store<std::uint32_t> (v, offsetof (SectionHeader, outCap), static_cast<std::uint32_t> (layout.outCap));
    store<std::uint32_t> (v, offsetof (SectionHeader, inOff), static_cast<std::uint32_t> (layout.inOff));
    store<std::uint32_t> (v, offsetof (SectionHeader, outOff), static_cast<std::uint32_t> (layout.outOff));
    store<std::uint32_t> (v, offsetof (SectionHeader, enginePid), processId());
    store<std::uint32_t> (v, offsetof (SectionHeader, flags), fixedRate ? 3u : 1u);
    store<std::uint64_t> (v, offsetof (SectionHeader, engineHeartbeat), nowUnixNanos());
    // A section that already existed may still carry the process id and heartbeat of an earlier
    // peer, which PluginState would report as current.
    store<std::uint32_t> (v, offsetof (SectionHeader, pluginPid), 0);
    store<std::uint64_t> (v, offsetof (SectionHeader, pluginHeartbeat), 0);

    // Cut to 56 bytes, even inside a multi-byte character; no terminating zero when full.
    const auto n = std::min (cfg.Name.size(), cableNameBytes);
    std::memcpy (v + offsetof (SectionHeader, cableName), cfg.Name.data(), n);
    // Clearing the rest removes the tail of a longer name left in a reused section.
    std::memset (v + offsetof (SectionHeader, cableName) + n, 0, cableNameBytes - n);
}

Result<std::shared_ptr<Section>> CreateSection (const std::string& name, const Config& cfg, std::int64_t inCapacity,
                                                std::int64_t outCapacity)
{
    if (cfg.FrameSize == 0 || cfg.Channels == 0 || cfg.BytesPerSample == 0)
        return errorf ("bridge: invalid format");
    const auto computed = ComputeLayout (cfg.FrameSize, inCapacity, outCapacity);
    if (! computed)
        return errorf ("bridge: ring capacities {} and {} bytes are too large", inCapacity, outCapacity);
    const auto& layout = *computed;
    // Every offset and capacity must fit the header's 32-bit fields.
    if (layout.total > UINT32_MAX)
        return errorf ("bridge: section of {} bytes is too large", layout.total);

    // The object exists before the mapping does, so each later error return destroys it, and its
    // destructor closes whatever was opened.
    std::shared_ptr<Section> s (new Section (name, cfg, layout));
    os::SectionError err;
    if (! s->mapping.create (name, layout.total, err))
    {
        switch (err.step)
        {
            case os::SectionStep::name: return Error (err.text);
            case os::SectionStep::open: return errorf ("bridge: CreateFileMappingW({}): {}", quoteText (name), err.text);
            case os::SectionStep::map: return errorf ("bridge: MapViewOfFile: {}", err.text);
        }
    }
    // Every shared field is reached through atomic_ref: the header must really be aligned.
    if (! isAtomicallyAccessible<std::uint64_t> (s->mapping.data()))
    {
        (void) s->mapping.close();
        return errorf ("bridge: MapViewOfFile: view is not 8-byte aligned");
    }
    // The ring headers are not reset here, so in a section that already existed the rings carry on
    // from the positions found there.
    s->reused = s->mapping.existed();

    s->writeHeader();
    auto* v = s->mapping.data();
    store<std::uint32_t> (v, offsets::writerCount, writerRingCount);
    store<std::uint32_t> (v, offsets::writerHeaderOffset, static_cast<std::uint32_t> (layout.writerHeaderOffset));
    store<std::uint32_t> (v, offsets::writerCapacity, static_cast<std::uint32_t> (layout.writerCapacity));

    const int frame = static_cast<int> (cfg.FrameSize);
    const bool levels = cfg.BytesPerSample == 3 && cfg.Channels == 2;
    auto ring = [&] (std::uint64_t hdr, std::uint64_t data, std::uint64_t capacity, bool producer)
    {
        // The values follow the member order of RingPlace. The header and data offsets are both
        // plain integers, so swapping them would still compile.
        return std::make_shared<Ring> (RingPlace { v, hdr, data, capacity, frame, producer, levels });
    };
    // Only this ring is a producer. The out ring and the writer rings are filled from elsewhere,
    // and the engine just consumes them.
    s->in = ring (offsets::inRingHeader, layout.inOff, layout.inCap, true);
    s->out = ring (offsets::outRingHeader, layout.outOff, layout.outCap, false);
    for (int i = 0; i < writerRingCount; ++i)
        s->writers[static_cast<std::size_t> (i)] = ring (layout.writerHeader (i), layout.writerData (i), layout.writerCapacity, false);
    return s;
}

} // namespace lunthe::bridge
