#pragma once

// Scoped environment variables and temporary folders for the diagnostics tests. CTest runs
// every case in a process of its own, so changing the environment touches no other case.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace lunthe::usbip::testing
{

class ScopedEnv
{
public:
    // value null: the variable is removed for the scope.
    ScopedEnv (const char* variable, const char* value) : name (variable)
    {
        if (const char* old = std::getenv (variable))
            previous = old;
        if (value != nullptr)
            ::setenv (variable, value, 1);
        else
            ::unsetenv (variable);
    }
    ~ScopedEnv()
    {
        if (previous)
            ::setenv (name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }
    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

class TempDir
{
public:
    TempDir()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "usbip-test-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all (path, ignored);
    }
    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    std::filesystem::path path;
};

} // namespace lunthe::usbip::testing
