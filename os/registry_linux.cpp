// The registry on Linux: the keys and values of the Windows-state file. A protected key
// (adminOnly) opens for writing only in an elevated process, as HKLM does on Windows.

#include "registry.h"

#include "os/winstate/store.h"

namespace os
{
namespace
{

// Opens registry keys against a stored state and returns key objects that run their later calls
// against the same store. regOpen settles existence, creation and rights once; the StateKey it
// returns keeps just the store, the full path and whether it may write. Reads load a State for the
// single call and give nullopt or an empty list on failure, while changes run inside the store's
// update and report failure as text.
const std::string notFound = "the system cannot find the file specified";
const std::string accessDenied = "access is denied";

// Keeps no values between calls, so one that was there when the key was opened may be gone at the
// next read.
class StateKey final : public RegKey
{
public:
    StateKey (winstate::Store s, std::string p, bool writable) : store (std::move (s)), path (std::move (p)), canWrite (writable) {}

    // The stored type is not checked: the bytes of a value of another type go through registryText
    // as well.
    std::optional<std::string> regReadString (std::string_view name) override
    {
        const auto v = value (name);
        if (! v)
            return std::nullopt;
        return registryText (v->data);
    }

    std::optional<std::uint32_t> regReadDword (std::string_view name) override
    {
        const auto v = value (name);
        if (! v)
            return std::nullopt;
        return winstate::dwordFrom (v->data);
    }

    std::optional<std::uint32_t> regValueType (std::string_view name) override
    {
        const auto v = value (name);
        if (! v)
            return std::nullopt;
        return v->type;
    }

    // Elevation is asked of the State inside the update, not remembered from regOpen, so setValue
    // judges by the state it is about to change.
    bool regWriteDword (std::string_view name, std::uint32_t value, std::string& error) override
    {
        return change (error, [&] (winstate::State& s) {
            return s.setValue (path, { std::string (name), winstate::regDword, winstate::dwordData (value) },
                               winstate::processElevated (s));
        });
    }

    bool regWriteString (std::string_view name, std::string_view text, std::string& error) override
    {
        return change (error, [&] (winstate::State& s) {
            return s.setValue (path, { std::string (name), winstate::regSz, winstate::stringData (text) },
                               winstate::processElevated (s));
        });
    }

    bool regDeleteValue (std::string_view name, std::string& error) override
    {
        return change (error, [&] (winstate::State& s) { return s.deleteValue (path, name, winstate::processElevated (s)); });
    }

    // A failed read and a key without subkeys look the same to the caller: an empty list.
    std::vector<std::string> regSubKeys() override
    {
        winstate::State s;
        std::string error;
        std::vector<std::string> names;
        if (store.read (s, error))
            s.subKeyNames (path, names);
        return names;
    }

private:
    // Shared by the three value reads. An unreadable store and a missing value both become
    // nullopt, and the error text is dropped.
    std::optional<winstate::RegistryValue> value (std::string_view name)
    {
        winstate::State s;
        std::string error;
        if (! store.read (s, error))
            return std::nullopt;
        winstate::RegistryValue v;
        if (s.queryValue (path, name, v) != winstate::errorSuccess)
            return std::nullopt;
        return v;
    }

    // One registry call under the state's lock, answered the way its Win32 code reads.
    template <typename Call>
    bool change (std::string& error, Call call)
    {
        // A key opened with read or query access stops here, before the store is touched, even in
        // an elevated process.
        if (! canWrite)
        {
            error = accessDenied;
            return false;
        }
        // Starts as success so that, when update fails without running the call, neither Win32
        // branch below matches and the store's own text is reported.
        long code = winstate::errorSuccess;
        std::string storeError;
        const bool ok = store.update (
            [&] (winstate::State& s, std::string&) {
                code = call (s);
                return code == winstate::errorSuccess;
            },
            storeError);
        // The code is looked at before ok, because a refused call also makes the callback return
        // false. With errorAccessDenied the caller reads "access is denied", whatever storeError
        // holds.
        if (code == winstate::errorAccessDenied)
            error = accessDenied;
        else if (code == winstate::errorFileNotFound)
            error = notFound;
        else if (! ok)
            error = storeError.empty() ? "the registry could not be changed" : storeError;
        // Both are needed: the call may succeed on the State and the update still fail.
        return ok && code == winstate::errorSuccess;
    }

    winstate::Store store;
    std::string path;
    bool canWrite;
};

class StateRegistry final : public Registry
{
public:
    explicit StateRegistry (std::string hiveName) : hive (std::move (hiveName)) {}

    std::unique_ptr<RegKey> regOpen (std::string_view path, RegAccess access, std::string& error) override
    {
        auto store = winstate::Store::fromEnvironment (error);
        if (! store)
            return nullptr;
        winstate::State s;
        if (! store->read (s, error))
            return nullptr;
        // The hive name ends in a backslash, so "HKEY_LOCAL_MACHINE\" and "SOFTWARE\X" join to a
        // full path without a separator added here.
        const auto full = winstate::canonicalKeyPath (hive + std::string (path));
        const bool writable = access == RegAccess::querySet || access == RegAccess::createQuerySet;
        const bool elevated = winstate::processElevated (s);
        // Only createQuerySet makes a missing key; querySet on the same path falls through to the
        // not-found answer below.
        if (! full.empty() && s.findKey (full) == nullptr && access == RegAccess::createQuerySet)
        {
            long code = winstate::errorSuccess;
            const bool created = store->update (
                [&] (winstate::State& now, std::string&) {
                    code = now.createKey (full, elevated);
                    return code == winstate::errorSuccess;
                },
                error);
            if (code == winstate::errorAccessDenied)
                return refuse (accessDenied, error);
            if (! created)
                return refuse (error.empty() ? std::string ("the key could not be created") : error, error);
            // The key was created in the callback's State, not in s. Without this second read
            // findKey would still miss it and the open would be refused.
            if (! store->read (s, error))
                return nullptr;
        }
        if (full.empty() || s.findKey (full) == nullptr)
            return refuse (notFound, error);
        // Protection matters for writing alone: a process that is not elevated can still open a
        // protected key with read or query access.
        if (writable && s.keyProtected (full) && ! elevated)
            return refuse (accessDenied, error);
        // Moves the store into the key, so this has to stay the last use of it.
        return std::make_unique<StateKey> (std::move (*store), full, writable);
    }

private:
    static std::unique_ptr<RegKey> refuse (const std::string& reason, std::string& error)
    {
        error = reason;
        return nullptr;
    }

    std::string hive;
};

} // namespace

std::unique_ptr<Registry> machineRegistry()
{
    return std::make_unique<StateRegistry> ("HKEY_LOCAL_MACHINE\\");
}

std::unique_ptr<Registry> userRegistry()
{
    return std::make_unique<StateRegistry> ("HKEY_CURRENT_USER\\");
}

} // namespace os
