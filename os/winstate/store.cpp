/*
 * Keeps a State in a file that several processes share. The public calls read, update and replace
 * each hold a FileLock in a local variable and join their steps with &&, so the first step that
 * fails ends the call and its error text reaches the caller. The private load and save take no
 * lock themselves, so they must run while a caller holds it. Writing goes through a temporary file
 * named after the process id, and save first clears away such files left by dead processes.
 */
#include "store.h"

#include "file_lock.h"
#include "process_exists.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define WINSTATE_PID _getpid()
#else
#include <unistd.h>
#define WINSTATE_PID ::getpid()
#endif

namespace winstate
{

namespace
{
    // A state file is a few kilobytes; anything this large is not one.
    constexpr std::uintmax_t maxFileSize = 16u << 20;

    // The process id in "<state file>.tmp<pid>", the name a writer gives its temporary file.
    std::optional<std::uint32_t> temporaryOwner (const std::string& name, const std::string& prefix)
    {
        // Ten digits are enough for the largest 32-bit id, 4294967295, and keep the 64-bit sum
        // below from overflowing. With the prefix "s.json.tmp", the name "s.json.tmp4242" gives
        // 4242, while "s.json.tmp" alone gives nothing.
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.compare (0, prefix.size(), prefix) != 0)
            return std::nullopt;
        std::uint64_t pid = 0;
        for (auto c : std::string_view (name).substr (prefix.size()))
        {
            if (c < '0' || c > '9')
                return std::nullopt;
            pid = pid * 10 + static_cast<std::uint64_t> (c - '0');
        }
        if (pid > 0xffffffffu)
            return std::nullopt;
        return static_cast<std::uint32_t> (pid);
    }

    // A writer killed between writing its temporary file and the rename leaves the file behind.
    // Only the temporaries of processes that no longer exist are removed.
    void removeLeftTemporaries (const std::filesystem::path& stateFile)
    {
        const auto prefix = stateFile.filename().string() + ".tmp";
        const auto folder = stateFile.has_parent_path() ? stateFile.parent_path() : std::filesystem::path (".");
        const auto self = static_cast<std::uint32_t> (WINSTATE_PID);
        std::error_code ec;
        // A folder that cannot be opened sets ec, and the loop does not run. The clear at the end
        // of the body keeps a failed check or removal of one file from ending the walk; an error
        // from increment still does.
        for (std::filesystem::directory_iterator it (folder, ec), end; ! ec && it != end; it.increment (ec))
        {
            const auto owner = temporaryOwner (it->path().filename().string(), prefix);
            if (owner && *owner != self && ! processExists (*owner) && it->is_regular_file (ec))
                std::filesystem::remove (it->path(), ec);
            ec.clear();
        }
    }
} // namespace

Store::Store (std::filesystem::path stateFile) : path (std::move (stateFile))
{
    lockPath = path;
    // += appends to the file name, where /= would add a path component. The lock needs its own
    // file because save renames a new file over the state file, and a lock on the replaced one
    // would not hold back a process that opens the new one.
    lockPath += ".lock";
}

std::optional<Store> Store::fromEnvironment (std::string& error)
{
    const char* value = std::getenv (stateFileVariable);
    if (value == nullptr || *value == '\0')
    {
        error = std::string (stateFileVariable) + " does not name the Windows-state file";
        return std::nullopt;
    }
    return Store (value);
}

bool Store::load (State& out, std::string& error) const
{
    std::error_code ec;
    // exists also returns false when the check itself fails, and ec tells the two apart. Without
    // it, update could take an unreachable file for an empty machine and write that back.
    if (! std::filesystem::exists (path, ec))
    {
        if (ec)
        {
            error = "cannot read " + path.string() + ": " + ec.message();
            return false;
        }
        out = State {};
        return true;
    }
    const auto size = std::filesystem::file_size (path, ec);
    if (ec || size > maxFileSize)
    {
        error = "cannot read " + path.string() + ": " + (ec ? ec.message() : std::string ("larger than 16 MiB"));
        return false;
    }
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened is caught here. An empty one passes and is left to
    // parseState, which refuses empty text.
    if (! in && ! in.eof())
    {
        error = "cannot read " + path.string();
        return false;
    }
    std::string why;
    if (! parseState (text.str(), out, why))
    {
        error = path.string() + ": " + why;
        return false;
    }
    return true;
}

bool Store::save (const State& state, std::string& error) const
{
    removeLeftTemporaries (path);
    auto temporary = path;
    temporary += ".tmp" + std::to_string (WINSTATE_PID);
    {
        // The inner block closes the stream before the rename, since Windows can refuse to rename
        // a file that is still open. The flush brings write errors out before the stream is
        // tested.
        std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
        out << stateJson (state);
        out.flush();
        if (! out)
        {
            error = "cannot write " + temporary.string();
            std::error_code ignored;
            std::filesystem::remove (temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename (temporary, path, ec);
    if (ec)
    {
        error = "cannot replace " + path.string() + ": " + ec.message();
        // This call overwrites ec, so the message has to be built before it.
        std::filesystem::remove (temporary, ec);
        return false;
    }
    return true;
}

bool Store::read (State& out, std::string& error) const
{
    FileLock lock;
    return lock.acquire (lockPath, false, error) && load (out, error);
}

bool Store::update (const std::function<bool (State&, std::string&)>& change, std::string& error) const
{
    FileLock lock;
    State state;
    // change works on a local copy, so when it returns false save is skipped and the file stays as
    // it was.
    return lock.acquire (lockPath, true, error) && load (state, error) && change (state, error) && save (state, error);
}

bool Store::replace (const State& state, std::string& error) const
{
    FileLock lock;
    // Nothing is loaded here, so this also works when the present file does not parse.
    return lock.acquire (lockPath, true, error) && save (state, error);
}

} // namespace winstate
