#include "system_paths.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace os
{

std::filesystem::path systemFolder()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = ::GetSystemDirectoryW (buffer, MAX_PATH);
    if (n == 0 || n > MAX_PATH)
        return {};
    return std::filesystem::path (std::wstring (buffer, n));
}

std::filesystem::path systemTool (std::string_view name)
{
    const auto folder = systemFolder();
    return folder.empty() ? folder : folder / std::filesystem::path (std::u8string (name.begin(), name.end()));
}

namespace
{

bool isTrustedSid (PSID sid)
{
    for (const auto type : { WinBuiltinAdministratorsSid, WinLocalSystemSid, WinCreatorOwnerSid })
        if (::IsWellKnownSid (sid, type))
            return true;
    // NT SERVICE\TrustedInstaller
    PSID installer = nullptr;
    bool trusted = false;
    if (::ConvertStringSidToSidW (L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
    {
        trusted = ::EqualSid (sid, installer) != FALSE;
        ::LocalFree (installer);
    }
    return trusted;
}

// What lets someone change a file or folder, or add to a folder.
constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD
                                    | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// What lets someone take away or replace what a folder holds (adding new entries does not).
constexpr ACCESS_MASK replaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// Whether an owner or an allowing entry outside the administrators, SYSTEM and TrustedInstaller
// holds any of `rights`. A path that cannot be read counts as granted.
bool grantsOthers (const std::filesystem::path& path, ACCESS_MASK rights)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW (path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &dacl, nullptr, &sd)
        != ERROR_SUCCESS)
        return true;
    bool granted = false;
    if (owner == nullptr || ! isTrustedSid (owner))
        granted = true; // an owner can always rewrite the permissions
    else if (dacl == nullptr)
        granted = true; // no DACL: everyone has full access
    else
    {
        for (DWORD i = 0; i < dacl->AceCount && ! granted; ++i)
        {
            void* ace = nullptr;
            if (! ::GetAce (dacl, i, &ace))
                continue;
            const auto* header = static_cast<const ACE_HEADER*> (ace);
            // A conditional (callback) grant has the plain layout; deny entries only take away.
            if ((header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
                || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*> (ace);
            if ((allowed->Mask & rights) == 0)
                continue;
            if (! isTrustedSid (const_cast<DWORD*> (&allowed->SidStart)))
                granted = true;
        }
    }
    ::LocalFree (sd);
    return granted;
}

} // namespace

bool writableByNonAdministrators (const std::filesystem::path& path) { return grantsOthers (path, writeRights); }

bool replaceableByNonAdministrators (const std::filesystem::path& folder) { return grantsOthers (folder, replaceRights); }

} // namespace os
