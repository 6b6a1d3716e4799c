// The machine registry on Linux: the keys and values of the Windows-state file. A protected key
// (adminOnly) opens for writing only in an elevated process, as HKLM does on Windows.

#include "registry.h"

#include "os/winstate/store.h"

namespace lunthe
{
namespace
{

// Callers pass paths below the hive, while the state names its keys from the hive down; regOpen
// joins the two.
const std::string machineHive = "HKEY_LOCAL_MACHINE\\";

// Keeps the store and the key's path but no loaded state: each call goes back to the store, so a
// key removed after regOpen shows up as a failed read.
class StateKey final : public RegKey
{
public:
    StateKey (winstate::Store s, std::string p, bool writable) : store (std::move (s)), path (std::move (p)), canWrite (writable) {}

    Result<std::string> regReadString (std::string_view name) override
    {
        auto v = value (name);
        if (! v)
            return v.error();
        return registryText (v->data);
    }

    Result<std::uint32_t> regReadDword (std::string_view name) override
    {
        auto v = value (name);
        if (! v)
            return v.error();
        // Only the size is tested, not the stored type: any 4-byte value reads as a number, and an
        // 8-byte one is refused.
        if (v->data.size() != 4)
            return Error ("not a DWORD");
        return winstate::dwordFrom (v->data).value_or (0);
    }

    Status regWriteDword (std::string_view name, std::uint32_t value) override
    {
        if (! canWrite)
            return Error ("access is denied");
        std::string error;
        // Carries the reason out of the callback, because update itself hands back just a bool and
        // a text.
        long code = winstate::errorSuccess;
        const bool ok = store.update (
            [&] (winstate::State& s, std::string&) {
                code = s.setValue (path, { std::string (name), winstate::regDword, winstate::dwordData (value) },
                                   winstate::processElevated (s));
                return code == winstate::errorSuccess;
            },
            error);
        // Tested before `ok`, so that a refused write gives the same message as a refused open.
        if (code == winstate::errorAccessDenied)
            return Error ("access is denied");
        if (! ok)
            return Error (error.empty() ? "the value could not be written" : error);
        return {};
    }

    std::vector<std::string> regSubKeys() override
    {
        winstate::State s;
        std::string error;
        std::vector<std::string> names;
        // A state that can't be read gives an empty list, which callers can't tell from a key
        // without sub-keys.
        if (store.read (s, error))
            s.subKeyNames (path, names);
        return names;
    }

private:
    Result<winstate::RegistryValue> value (std::string_view name)
    {
        winstate::State s;
        std::string error;
        if (! store.read (s, error))
            return Error (error);
        winstate::RegistryValue v;
        if (s.queryValue (path, name, v) != winstate::errorSuccess)
            return Error ("the system cannot find the file specified");
        return v;
    }

    winstate::Store store;
    std::string path;
    bool canWrite;
};

class StateRegistry final : public Registry
{
public:
    // The store is looked up on each open, so a missing or unreadable state is reported here and
    // not by machineRegistry.
    Result<std::unique_ptr<RegKey>> regOpen (std::string_view path, RegAccess access) override
    {
        std::string error;
        auto store = winstate::Store::fromEnvironment (error);
        if (! store)
            return Error (error);
        winstate::State s;
        if (! store->read (s, error))
            return Error (error);
        // The canonical form is also what the key keeps, so later calls look up the same path that
        // was checked here.
        const auto full = winstate::canonicalKeyPath (machineHive + std::string (path));
        if (full.empty() || s.findKey (full) == nullptr)
            return Error ("the system cannot find the file specified");
        const bool writable = access == RegAccess::querySet;
        // Protection matters for querySet alone; read and query open a protected key without
        // elevation.
        if (writable && s.keyProtected (full) && ! winstate::processElevated (s))
            return Error ("access is denied");
        return std::unique_ptr<RegKey> (std::make_unique<StateKey> (std::move (*store), full, writable));
    }
};

} // namespace

std::unique_ptr<Registry> machineRegistry()
{
    return std::make_unique<StateRegistry>();
}

} // namespace lunthe
