#include "store.h"

#include "file_lock.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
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
} // namespace

Store::Store (std::filesystem::path stateFile) : path (std::move (stateFile))
{
    lockPath = path;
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
    auto temporary = path;
    temporary += ".tmp" + std::to_string (WINSTATE_PID);
    {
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
    return lock.acquire (lockPath, true, error) && load (state, error) && change (state, error) && save (state, error);
}

bool Store::replace (const State& state, std::string& error) const
{
    FileLock lock;
    return lock.acquire (lockPath, true, error) && save (state, error);
}

} // namespace winstate
