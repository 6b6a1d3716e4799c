#pragma once

// The bridge sections of all cables of one engine build, and the manifest that lists them.
// Not synchronised itself: the engine's cable lock guards a set against a rebuild while the
// heartbeat or the statistics walk it.

#include "internal/base/error.h"
#include "internal/bridge/section.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lunthe::bridge
{

struct Cable
{
    int Index = 0;    // from 1
    std::string Name; // also stored in the section header
    std::shared_ptr<bridge::Section> Section;
};

class Set
{
public:
    Set() = default;
    ~Set();
    Set (Set&&) noexcept = default;
    Set& operator= (Set&&) noexcept;
    Set (const Set&) = delete;
    Set& operator= (const Set&) = delete;

    bridge::Config Config; // Name is the base name of the cables
    std::vector<Cable> Cables;

    // Closes every cable's section and empties the list; a second call does nothing.
    void Close();

    // Stamps the engine's heartbeat into every section, in cable order.
    void Beat();

    // Writes the manifest as JSON to path + ".tmp", then renames it to path. Missing
    // directories are made; a failed rename leaves the ".tmp" file behind.
    Status WriteManifest (const std::filesystem::path& path) const;
};

// One section per cable, "Local\" + prefix + index; the cable name is cfg.Name for a single
// cable, else cfg.Name + " %02d". On failure the sections made so far are closed.
Result<Set> NewSet (const Config& cfg, int cables, std::int64_t inCapacity, std::int64_t outCapacity);

// Writes `bytes` to path + ".tmp" and renames it over `path` (missing folders made first), so a
// reader sees the old file or the whole new one.
Status WriteFileReplacing (const std::filesystem::path& path, const std::string& bytes);

} // namespace lunthe::bridge
