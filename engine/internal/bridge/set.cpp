/*
 * Builds one bridge section per cable and keeps them together as a set that can be closed, given
 * heartbeats and listed in a manifest. NewSet creates the sections in index order and hands out
 * either a full set or an error with nothing left open. The manifest goes through
 * WriteFileReplacing, which makes missing folders, fills a temporary file and renames it over the
 * target.
 */
#include "internal/bridge/set.h"

#include "internal/bridge/manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace lunthe::bridge
{

namespace fs = std::filesystem;

namespace
{

    // Makes the missing directories of dir, each with permissions 0755.
    Status makeDirectories (const fs::path& dir)
    {
        // An empty path ends the recursion: the parent of a relative "a" is "", which stands for
        // the current directory.
        if (dir.empty())
            return {};
        std::error_code ec;
        if (fs::is_directory (dir, ec))
            return {};
        if (auto parent = makeDirectories (dir.parent_path()); ! parent.ok())
            return parent;
        // create_directory returns false with no error when the directory has appeared in the
        // meantime, so only a set ec counts as failure.
        if (! fs::create_directory (dir, ec) && ec)
            return errorf ("mkdir {}: {}", dir.string(), ec.message());
        fs::permissions (dir, fs::perms (0755), ec);
        return {};
    }

    Status writeFile (const fs::path& path, const std::string& bytes)
    {
#if defined(_WIN32)
        std::FILE* f = ::_wfopen (path.c_str(), L"wb"); // the data folder may have a non-ASCII name
#else
        std::FILE* f = std::fopen (path.c_str(), "wb");
#endif
        if (f == nullptr)
            return errorf ("open {}: {}", path.string(), std::strerror (errno));
        const bool wrote = std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Saved before fclose, which may overwrite errno.
        const int writeErr = errno;
        // fclose flushes what is still buffered, so a full disk may show up only here.
        const bool closed = std::fclose (f) == 0;
        if (! wrote || ! closed)
            return errorf ("write {}: {}", path.string(), std::strerror (wrote ? errno : writeErr));
        std::error_code ec;
        fs::permissions (path, fs::perms (0644), ec);
        return {};
    }

} // namespace

Set::~Set() { Close(); }

Set& Set::operator= (Set&& other) noexcept
{
    if (this != &other)
    {
        // Closes this set's own sections first; overwriting the list would only drop the shared
        // pointers.
        Close();
        Config = std::move (other.Config);
        Cables = std::move (other.Cables);
        other.Cables.clear();
    }
    return *this;
}

void Set::Close()
{
    for (auto& cable : Cables)
        if (cable.Section != nullptr)
            (void) cable.Section->Close();
    Cables.clear();
}

void Set::Beat()
{
    for (auto& cable : Cables)
        if (cable.Section != nullptr)
            cable.Section->Beat();
}

Status Set::WriteManifest (const fs::path& path) const
{
    return WriteFileReplacing (path, EncodeManifest (BuildManifest (*this, std::chrono::system_clock::now())));
}

Status WriteFileReplacing (const fs::path& path, const std::string& bytes)
{
    if (auto dirs = makeDirectories (path.parent_path()); ! dirs.ok())
        return dirs;
    auto tmp = path;
    tmp += ".tmp";
    if (auto wrote = writeFile (tmp, bytes); ! wrote.ok())
        return wrote;
    std::error_code ec;
    fs::rename (tmp, path, ec);
    if (ec)
        return errorf ("rename {} {}: {}", tmp.string(), path.string(), ec.message());
    return {};
}

Result<Set> NewSet (const Config& cfg, int cables, std::int64_t inCapacity, std::int64_t outCapacity)
{
    if (cables <= 0)
        return errorf ("bridge: cable count must be positive");
    Set set;
    set.Config = cfg;
    for (int i = 1; i <= cables; ++i)
    {
        auto cableCfg = cfg;
        // With base name "Desk" and three cables the names are "Desk 01" to "Desk 03"; a single
        // cable keeps "Desk".
        cableCfg.Name = cables == 1 ? cfg.Name : fmt::format ("{} {:02d}", cfg.Name, i);
        auto section = CreateSection (SectionName (i), cableCfg, inCapacity, outCapacity);
        if (! section.ok())
        {
            set.Close();
            return wrapf (section.error(), "bridge cable {}", i);
        }
        set.Cables.push_back ({ i, cableCfg.Name, std::move (section.value()) });
    }
    return set;
}

} // namespace lunthe::bridge
