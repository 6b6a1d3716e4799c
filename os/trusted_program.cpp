/*
 * Decides whether an elevated process may start a program or write into a folder, by turning a
 * path into a reason for refusal; an empty reason means none was found. Both checks normalise the
 * path and share one routine, which looks first at who can write to the places themselves and then
 * at the folders above them, following links. The start gate skips this for a process that is not
 * elevated. Refusals go to one process-wide log kept under a mutex.
 */
#include "trusted_program.h"

#include "executable.h"
#include "system_paths.h"

#include <cstdio>
#include <mutex>

namespace os
{

namespace
{
    std::mutex refusalLock;
    RefusalLog refusalLog;

    std::string utf8 (const std::filesystem::path& p)
    {
        const auto s = p.u8string();
        return std::string (reinterpret_cast<const char*> (s.data()), s.size());
    }

    std::string refusalLine (const std::filesystem::path& program, const std::string& reason)
    {
        return "refusing to start " + utf8 (program) + ": " + reason;
    }

    void logRefusal (const std::string& line)
    {
        RefusalLog log;
        {
            // The log is copied under the lock and called after it is released, so a log that
            // itself calls setRefusalLog does not deadlock.
            const std::lock_guard lock (refusalLock);
            log = refusalLog;
        }
        if (log)
            log (line);
        else
            std::fprintf (stderr, "%s\n", line.c_str());
    }

    bool isFile (const std::filesystem::path& p)
    {
        std::error_code ec;
        return ! p.empty() && std::filesystem::is_regular_file (p, ec);
    }

    // Every folder above `folder`, up to the root: whoever can rename one of them can put a
    // look-alike tree in its place.
    std::string ancestorReason (const std::filesystem::path& folder)
    {
        for (auto above = folder.parent_path(); ! above.empty(); above = above.parent_path())
        {
            if (replaceableByNonAdministrators (above))
                return utf8 (above) + " lets non-administrators replace what it holds";
            // The parent of a root is the root itself, so without this stop the loop would never
            // end. For /opt/app/bin it checks /opt/app, /opt and /, then leaves.
            if (above == above.root_path() || above.parent_path() == above)
                break;
        }
        return {};
    }

    // The places themselves may not be writable by others, nor may any folder above them be
    // replaceable; the same for where a link among them leads.
    std::string reasonFor (const std::filesystem::path& given, bool includeGiven)
    {
        std::error_code ec;
        std::vector<std::filesystem::path> places;
        if (includeGiven)
            places.push_back (given);
        places.push_back (given.parent_path());
        // canonical fails for a missing file, and then only the given places count. If /opt/run
        // links to /srv/x/run, then /srv/x/run and /srv/x are checked as well.
        if (const auto real = std::filesystem::canonical (given, ec); ! ec && real != given)
            for (const auto& p : { real, real.parent_path() })
                places.push_back (p);
        for (const auto& p : places)
            if (writableByNonAdministrators (p))
                return utf8 (p) + " can be changed by non-administrators";
        for (const auto& p : places)
            if (auto reason = ancestorReason (p); ! reason.empty())
                return reason;
        return {};
    }
} // namespace

std::string untrustedReason (const std::filesystem::path& program)
{
    // The current folder (and a child's working folder) may be anyone's.
    if (! program.is_absolute())
        return "the path is not absolute";
    std::error_code ec;
    const auto given = program.lexically_normal();
    // For a missing file only its folder is judged, since there is no file whose rights could be
    // read.
    return reasonFor (given, std::filesystem::exists (given, ec));
}

std::string untrustedFolderReason (const std::filesystem::path& folder)
{
    if (! folder.is_absolute())
        return "the path is not absolute";
    auto given = folder.lexically_normal();
    // With a trailing separator parent_path would give the folder itself, and the writable check
    // would pass over the real parent.
    if (! given.has_filename() && given.has_parent_path() && given != given.root_path())
        given = given.parent_path(); // "a/b/" is "a/b"
    std::error_code ec;
    if (! std::filesystem::is_directory (given, ec))
        return utf8 (given) + " is not a folder";
    return reasonFor (given, true);
}

RefusalLog setRefusalLog (RefusalLog log)
{
    const std::lock_guard lock (refusalLock);
    // The swap leaves the former log in the parameter for the caller to put back later. Installing
    // an empty function brings standard error back.
    std::swap (refusalLog, log);
    return log;
}

bool mayStart (const std::filesystem::path& program, std::string& error)
{
    if (! processElevated())
        return true;
    const auto reason = untrustedReason (program);
    if (reason.empty())
        return true;
    error = refusalLine (program, reason);
    logRefusal (error);
    return false;
}

std::optional<std::filesystem::path> firstStartable (const std::vector<std::filesystem::path>& candidates)
{
    // The error text can be dropped because mayStart has already logged it. Candidates that are
    // not files are skipped without a log line.
    for (const auto& c : candidates)
        if (std::string ignored; isFile (c) && mayStart (c, ignored))
            return c;
    return std::nullopt;
}

std::optional<std::filesystem::path> findOnPathUnlessElevated (std::string_view name)
{
    auto found = findOnPath (name);
    if (found && processElevated())
    {
        logRefusal (refusalLine (*found, "found on the search path, which an elevated process does not use"));
        return std::nullopt;
    }
    return found;
}

} // namespace os
