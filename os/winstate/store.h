#pragma once

// The Windows-state file: one JSON file (its path from MORNELL_WINSTATE) that every program of
// the system reads and writes. Readers take a shared lock, writers an exclusive one on the lock
// file beside it ("<file>.lock"); a writer reads the file, changes it and writes a temporary file
// that then replaces it, so no reader ever sees half a file and no update is lost.
// A file that does not exist reads as the empty machine.

#include "state.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace winstate
{

constexpr const char* stateFileVariable = "MORNELL_WINSTATE";

class Store
{
public:
    explicit Store (std::filesystem::path stateFile);

    // The store the environment names; nothing (with the reason) when the variable is unset or empty.
    static std::optional<Store> fromEnvironment (std::string& error);

    const std::filesystem::path& file() const { return path; }

    // A consistent snapshot. False with the reason when the file cannot be read or is not a valid
    // state (the reason names the file).
    bool read (State& out, std::string& error) const;

    // Read, change, write back, all under the exclusive lock. `change` returns false (with its
    // reason) to leave the file as it was.
    bool update (const std::function<bool (State&, std::string&)>& change, std::string& error) const;

    // The whole state replaced, under the exclusive lock.
    bool replace (const State& state, std::string& error) const;

private:
    bool load (State& out, std::string& error) const;
    bool save (const State& state, std::string& error) const;

    std::filesystem::path path;
    std::filesystem::path lockPath;
};

} // namespace winstate
