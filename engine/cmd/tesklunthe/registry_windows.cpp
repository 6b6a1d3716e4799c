// The machine registry on Windows.

#include "registry.h"

#include "os/win_text.h"

#include <windows.h>

namespace lunthe
{
namespace
{

// The registry functions return their error code directly, so it is passed in and not fetched with
// GetLastError.
Error win32Error (LONG code)
{
    return Error (os::win::errorText (static_cast<DWORD> (code)));
}

// Owns the open handle and closes it on destruction; a copy would close it twice, so regOpen hands
// the key out in a unique_ptr.
class WinKey final : public RegKey
{
public:
    explicit WinKey (HKEY k) : key (k) {}
    ~WinKey() override { ::RegCloseKey (key); }

    Result<std::string> regReadString (std::string_view name) override
    {
        const auto wname = os::win::wide (name);
        // The value may grow between the size query and the read: ask again until it fits.
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            DWORD size = 0;
            if (const auto rc = ::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, nullptr, &size); rc != ERROR_SUCCESS)
                return win32Error (rc);
            // Room for a terminator the stored text may lack; the read is bounded by `size`.
            std::vector<std::uint8_t> bytes (static_cast<std::size_t> (size) + 2, 0);
            // In: the room offered, without the two spare bytes; out: the bytes stored. Being
            // overwritten by the call, it is kept apart from `size`.
            DWORD got = size;
            const auto rc = ::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, bytes.data(), &got);
            if (rc == ERROR_MORE_DATA)
                continue;
            if (rc != ERROR_SUCCESS)
                return win32Error (rc);
            // Drops the spare bytes: for a 10-byte value the buffer has 12 and registryText gets
            // 10.
            bytes.resize (std::min<std::size_t> (got, size));
            return registryText (bytes);
        }
        return win32Error (ERROR_MORE_DATA);
    }

    Result<std::uint32_t> regReadDword (std::string_view name) override
    {
        const auto wname = os::win::wide (name);
        DWORD size = 0;
        if (const auto rc = ::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, nullptr, &size); rc != ERROR_SUCCESS)
            return win32Error (rc);
        // Refuses other sizes before the read, since `value` has room for just 4 bytes.
        if (size != 4)
            return Error ("not a DWORD");
        DWORD value = 0;
        size = sizeof value;
        if (const auto rc = ::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*> (&value), &size);
            rc != ERROR_SUCCESS)
            return win32Error (rc);
        // The value may have been replaced between the two calls; a 2-byte one would succeed and
        // fill only half of `value`.
        if (size != 4)
            return Error ("not a DWORD");
        return static_cast<std::uint32_t> (value);
    }

    Status regWriteDword (std::string_view name, std::uint32_t value) override
    {
        const DWORD v = value;
        const auto rc = ::RegSetValueExW (key, os::win::wide (name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*> (&v), sizeof v);
        if (rc != ERROR_SUCCESS)
            return win32Error (rc);
        return {};
    }

    // Needs a key opened with RegAccess::read. The other rights don't include enumeration, so the
    // first call fails and the list comes back empty.
    std::vector<std::string> regSubKeys() override
    {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i)
        {
            wchar_t buffer[256];
            // Set again on each pass, because the call replaces the capacity with the name's
            // length. Key names have at most 255 characters, so 256 leaves room for the
            // terminator.
            DWORD n = 256;
            // The end of the list and a real failure both stop the loop, and the names gathered so
            // far are returned.
            if (::RegEnumKeyExW (key, i, buffer, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.push_back (os::win::narrow (std::wstring_view (buffer, n)));
        }
        return names;
    }

private:
    HKEY key;
};

class WinRegistry final : public Registry
{
public:
    Result<std::unique_ptr<RegKey>> regOpen (std::string_view path, RegAccess access) override
    {
        // querySet asks for just the two value rights and not KEY_WRITE, which would also demand
        // the right to create sub-keys.
        const REGSAM rights = access == RegAccess::read    ? KEY_READ
                              : access == RegAccess::query ? KEY_QUERY_VALUE
                                                           : KEY_QUERY_VALUE | KEY_SET_VALUE;
        HKEY key = nullptr;
        if (const auto rc = ::RegOpenKeyExW (HKEY_LOCAL_MACHINE, os::win::wide (path).c_str(), 0, rights, &key); rc != ERROR_SUCCESS)
            return win32Error (rc);
        return std::unique_ptr<RegKey> (std::make_unique<WinKey> (key));
    }
};

} // namespace

std::unique_ptr<Registry> machineRegistry()
{
    return std::make_unique<WinRegistry>();
}

} // namespace lunthe
