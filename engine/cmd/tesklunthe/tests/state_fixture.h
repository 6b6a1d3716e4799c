/*
 * Gives each test a throwaway folder and points the process environment at it, so code that looks
 * up the Windows state or SystemRoot finds the test's files. The paths are set in SetUp, so a
 * derived fixture with its own SetUp must call this one first. Reading and changing open a new
 * Store on the same file each time, which is how a test and the code under test exchange state.
 * The endpoint helpers edit a State in memory, and it reaches the file only through write or
 * change.
 */
#pragma once

// A Windows-state file of the test's own (MORNELL_WINSTATE points at it while the fixture lives),
// a folder that stands for the engine's installation (its "executable" and the siblings beside
// it), and a system folder that holds the stand-in programs.

#include "os/winstate/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace lunthe::testing
{

namespace fs = std::filesystem;

// Parent keys of the playback and recording endpoints, meant as the `list` argument of
// addRegistryEndpoint.
inline const std::string mmdevicesRender = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
inline const std::string mmdevicesCapture = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";

class StateFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id separates test programs running side by side, the counter separates tests
        // within one: lunthe-hk-4242-0, then lunthe-hk-4242-1. A process id can come back, so
        // leftovers are removed first.
        dir = fs::temp_directory_path() / ("lunthe-hk-" + std::to_string (::getpid()) + "-" + std::to_string (counter()++));
        fs::remove_all (dir);
        fs::create_directories (dir / "engine");
        // Mode 0755 is set outright because the umask could otherwise leave the folder writable by
        // the group.
        fs::permissions (dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                                  | fs::perms::others_exec);
        fs::permissions (dir / "engine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                             | fs::perms::others_read | fs::perms::others_exec);
        stateFile = dir / "state.json";
        ::setenv (winstate::stateFileVariable, stateFile.c_str(), 1);
        ::unsetenv (winstate::elevationVariable);
        ::setenv ("SystemRoot", dir.c_str(), 1);
        fs::create_directory_symlink (MORNELL_STANDIN_BIN, dir / "System32");
        exe = dir / "engine" / "Lunthe.exe";
        std::ofstream (exe) << "#!/bin/sh\nexit 0\n";
        fs::permissions (exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    void TearDown() override
    {
        ::unsetenv (winstate::stateFileVariable);
        ::unsetenv ("SystemRoot");
        fs::remove_all (dir);
    }

    static int& counter()
    {
        static int n = 0;
        return n;
    }

    winstate::Store store() const { return winstate::Store (stateFile); }

    // EXPECT is used because ASSERT needs a void function. After a failed read the test therefore
    // goes on with whatever is in `s`.
    winstate::State read() const
    {
        winstate::State s;
        std::string error;
        EXPECT_TRUE (store().read (s, error)) << error;
        return s;
    }

    // A failed ASSERT leaves only this helper; the calling test continues.
    void write (const winstate::State& s) const
    {
        std::string error;
        ASSERT_TRUE (store().replace (s, error)) << error;
    }

    // Edits the stored state through the store's own update. The wrapper returns true whatever
    // `fn` does, so `fn` has no way to report a failure.
    template <typename Fn>
    void change (Fn fn) const
    {
        std::string error;
        ASSERT_TRUE (store().update ([&] (winstate::State& s, std::string&) {
            fn (s);
            return true;
        },
                                     error))
            << error;
    }

    // A sibling program beside the engine's executable.
    void sibling (const std::string& name, const fs::path& target) const { fs::create_symlink (target, dir / "engine" / name); }

    // An endpoint's registry keys as Windows makes them: the device name and an FxProperties key.
    static void addRegistryEndpoint (winstate::State& s, const std::string& list, const std::string& id, const std::string& name,
                                     std::optional<winstate::RegistryValue> fxSwitch, bool protect = true)
    {
        s.createKey (list, true);
        // Only the list key itself is marked, not the endpoint keys below it. Paths are compared
        // in canonical form, since the stored spelling can differ from `list`.
        if (protect)
            for (auto& k : s.registry)
                if (k.path == winstate::canonicalKeyPath (list))
                    k.adminOnly = true;
        s.createKey (list + "\\" + id + "\\Properties", true);
        s.setValue (list + "\\" + id + "\\Properties",
                    { "{b3f8fa53-0004-438e-9003-51a46e139bfc},6", winstate::regSz, winstate::stringData (name) }, true);
        s.createKey (list + "\\" + id + "\\FxProperties", true);
        // Without a switch the FxProperties key still exists but lacks the value, which is a
        // different case from a value of 0.
        if (fxSwitch)
            s.setValue (list + "\\" + id + "\\FxProperties", *fxSwitch, true);
    }

    static winstate::RegistryValue fxDword (std::uint32_t v)
    {
        return { "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", winstate::regDword, winstate::dwordData (v) };
    }

    fs::path dir;
    fs::path stateFile;
    fs::path exe;
};

} // namespace lunthe::testing
