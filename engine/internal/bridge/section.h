#pragma once

// One cable's bridge section: a named block of shared memory that carries the cable's
// playback audio to the equalizer (the in ring) and could carry audio back to its recording
// side (the out ring and three writer rings). The engine writes the header, the rate and a
// heartbeat; the reader slots belong to the readers.

#include "internal/base/error.h"
#include "internal/bridge/layout.h"
#include "os/named_section.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lunthe::bridge
{

class Ring;

struct Config
{
    std::uint32_t SampleRate = 0;
    std::uint32_t Channels = 0;
    std::uint32_t BytesPerSample = 0;
    std::uint32_t FrameSize = 0;
    std::string Name; // the cable name
    bool FixedRate = false;
};

struct PluginPeer
{
    std::uint32_t pid = 0;
    std::uint64_t heartbeat = 0;
    std::uint32_t rate = 0;
};

// One process-wide prefix of the section names, "TesvanBridge" unless replaced before any
// section is created.
// This process's id, as the section header records it.
std::uint32_t CurrentProcessId();

std::string SectionPrefix();
void SetSectionPrefix (std::string prefix);

// "Local\" + prefix + the cable index (from 1) in decimal.
std::string SectionName (int index);

class Section
{
public:
    ~Section();
    Section (const Section&) = delete;
    Section& operator= (const Section&) = delete;

    const std::string Name;

    // Releases the view and the handle; the section lives on while another process maps
    // it. Waits for ring operations in progress; a second Close does nothing.
    Status Close();

    // Publishes the cable's current rate; nothing after Close.
    void SetRate (std::uint32_t rate);

    // Publishes the engine's heartbeat (wall clock, ns since 1970); nothing after Close.
    void Beat();

    // The plug-in peer fields; all zero after Close.
    PluginPeer PluginState() const;

    // The section's format, with the rate from the header while mapped.
    Config Format() const;

    std::uint64_t InCapacity() const { return layout.inCap; }
    std::uint64_t OutCapacity() const { return layout.outCap; }
    const SectionLayout& Layout() const { return layout; }

    const std::shared_ptr<Ring>& In() const { return in; }
    const std::shared_ptr<Ring>& Out() const { return out; }

    // The rings the capture mixer mixes, in order: out, writer 0, 1, 2.
    std::vector<std::shared_ptr<Ring>> Capture() const;

    // The mapped bytes, empty after Close. For the engine's own checks and tests.
    std::uint8_t* View() const;

    // True when the name already stood for a section (another process still mapped it).
    bool Reused() const { return reused; }

private:
    Section (std::string name, Config cfg, const SectionLayout& layout);
    void writeHeader();
    std::vector<Ring*> allRings() const;

    friend Result<std::shared_ptr<Section>> CreateSection (const std::string& name, const Config& cfg,
                                                           std::int64_t inCapacity, std::int64_t outCapacity);

    Config cfg;
    bool fixedRate = false;
    SectionLayout layout;
    bool reused = false;

    mutable std::mutex headerMu; // guards the mapping against Close for the header's users
    os::NamedSection mapping;

    std::shared_ptr<Ring> in, out;
    std::array<std::shared_ptr<Ring>, writerRingCount> writers;
};

// Creates the named section (or takes over the existing one of that name, keeping its
// positions, counters, reader slots and data), writes the header and builds its rings.
Result<std::shared_ptr<Section>> CreateSection (const std::string& name, const Config& cfg, std::int64_t inCapacity,
                                                std::int64_t outCapacity);

} // namespace lunthe::bridge
