// Known folders on Windows: the environment first (as the engine has always read them), then
// the shell's known-folder lookup.

#include "known_folders.h"

#include "win_text.h"

#include <shlobj.h>

namespace os
{

namespace
{

    std::filesystem::path shellFolder (const KNOWNFOLDERID& id)
    {
        // The shell allocates this string, so it is copied into the path before CoTaskMemFree,
        // which runs on failure too and accepts null.
        PWSTR raw = nullptr;
        std::filesystem::path path;
        if (SUCCEEDED (::SHGetKnownFolderPath (id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw != nullptr)
            path = std::filesystem::path (std::wstring (raw));
        ::CoTaskMemFree (raw);
        return path;
    }

} // namespace

std::optional<std::string> environmentVariable (std::string_view name)
{
    const auto wideName = win::wide (name);
    // Without a buffer the call returns the size needed including the terminator: 4 for "abc". The
    // second call returns the length without it, 3.
    const DWORD n = ::GetEnvironmentVariableW (wideName.c_str(), nullptr, 0);
    // Only ERROR_ENVVAR_NOT_FOUND counts as unset; another zero result becomes an empty value.
    if (n == 0)
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string> (std::string());
    std::wstring value (n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW (wideName.c_str(), value.data(), n);
    // If the variable grew between the calls, got is the new required size and not a length, so
    // the value is dropped to empty.
    value.resize (got < n ? got : 0);
    return win::narrow (value);
}

std::filesystem::path knownFolder (KnownFolder folder)
{
    const auto value = trimmedEnvironmentVariable (knownFolderVariable (folder));
    if (! value.empty())
        return std::filesystem::path (win::wide (value));
    return shellFolder (folder == KnownFolder::localAppData     ? FOLDERID_LocalAppData
                        : folder == KnownFolder::roamingAppData ? FOLDERID_RoamingAppData
                                                                : FOLDERID_ProgramFiles);
}

std::filesystem::path userTempFolder()
{
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD n = ::GetTempPathW (MAX_PATH + 1, buffer);
    // On success n excludes the terminator; a value above the size passed in means the path did
    // not fit and the buffer holds nothing usable.
    if (n == 0 || n > MAX_PATH + 1)
        return {};
    return std::filesystem::path (std::wstring (buffer, n));
}

std::filesystem::path userRuntimeFolder()
{
    return userTempFolder();
}

} // namespace os
