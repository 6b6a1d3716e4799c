// The registry on Windows, always in its 64-bit view.

#include "registry.h"

#include "win_text.h"

#include <windows.h>

#include <algorithm>

namespace os
{
namespace
{

// Wraps the Win32 registry calls: WinRegistry opens or creates a key under one hive and passes the
// handle to a WinKey, which serves the reads and writes and closes it at the end. Names and text
// are widened on the way in and narrowed on the way out. Opens and changes report failure through
// this helper, whose constant false lets a caller return its result directly; reads give no
// reason, just nullopt or a shorter list.
bool fail (LONG code, std::string& error)
{
    error = win::errorText (static_cast<DWORD> (code));
    return false;
}

// Takes over an open handle and closes it once, in the destructor. regOpen returns it in a
// unique_ptr, which keeps a single owner.
class WinKey final : public RegKey
{
public:
    explicit WinKey (HKEY k) : key (k) {}
    ~WinKey() override { ::RegCloseKey (key); }

    std::optional<std::string> regReadString (std::string_view name) override
    {
        const auto wname = win::wide (name);
        // The value may grow between the size query and the read: ask again until it fits.
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            DWORD size = 0;
            if (::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
                return std::nullopt;
            // Room for a terminator the stored text may lack; the read is bounded by `size`.
            std::vector<std::uint8_t> bytes (static_cast<std::size_t> (size) + 2, 0);
            // Goes in as the room allowed and comes back as the bytes stored. If the value grew
            // from 10 to 30 bytes since the size query, the call gives ERROR_MORE_DATA and the
            // loop asks again.
            DWORD got = size;
            const auto rc = ::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, bytes.data(), &got);
            if (rc == ERROR_MORE_DATA)
                continue;
            if (rc != ERROR_SUCCESS)
                return std::nullopt;
            // The value may also have shrunk: with size 20 and got 12, the 12 bytes read are kept
            // and the zero padding is cut off.
            bytes.resize (std::min<std::size_t> (got, size));
            return registryText (bytes);
        }
        return std::nullopt;
    }

    // Judged by size, not by type: a value that is not exactly four bytes long counts as absent.
    std::optional<std::uint32_t> regReadDword (std::string_view name) override
    {
        const auto wname = win::wide (name);
        DWORD size = 0;
        if (::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size != 4)
            return std::nullopt;
        DWORD value = 0;
        // The size is set again as the buffer's limit and checked again after the read, since the
        // value can change between the calls; a two-byte one would fill just half of the number.
        size = sizeof value;
        if (::RegQueryValueExW (key, wname.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*> (&value), &size) != ERROR_SUCCESS
            || size != 4)
            return std::nullopt;
        return static_cast<std::uint32_t> (value);
    }

    std::optional<std::uint32_t> regValueType (std::string_view name) override
    {
        DWORD type = REG_NONE;
        if (::RegQueryValueExW (key, win::wide (name).c_str(), nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
            return std::nullopt;
        return static_cast<std::uint32_t> (type);
    }

    bool regWriteDword (std::string_view name, std::uint32_t value, std::string& error) override
    {
        const DWORD v = value;
        const auto rc = ::RegSetValueExW (key, win::wide (name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*> (&v), sizeof v);
        return rc == ERROR_SUCCESS || fail (rc, error);
    }

    bool regWriteString (std::string_view name, std::string_view text, std::string& error) override
    {
        const auto wtext = win::wide (text);
        // RegSetValueExW counts bytes, not characters: "ab" gives (2 + 1) * 2 = 6.
        const auto bytes = static_cast<DWORD> ((wtext.size() + 1) * sizeof (wchar_t)); // with the terminator
        const auto rc = ::RegSetValueExW (key, win::wide (name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*> (wtext.c_str()), bytes);
        return rc == ERROR_SUCCESS || fail (rc, error);
    }

    // Deleting a value that does not exist is a failure too, with the system's file-not-found text
    // in error.
    bool regDeleteValue (std::string_view name, std::string& error) override
    {
        const auto rc = ::RegDeleteValueW (key, win::wide (name).c_str());
        return rc == ERROR_SUCCESS || fail (rc, error);
    }

    std::vector<std::string> regSubKeys() override
    {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i)
        {
            wchar_t buffer[256];
            // Must be reset on each round, because the call overwrites it with the length of the
            // name. After "abc" it would be 3, and a longer next name would end the loop early.
            // Key names have at most 255 characters, so 256 leaves room for the terminator.
            DWORD n = 256;
            if (::RegEnumKeyExW (key, i, buffer, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.push_back (win::narrow (std::wstring_view (buffer, n)));
        }
        return names;
    }

private:
    HKEY key;
};

class WinRegistry final : public Registry
{
public:
    explicit WinRegistry (HKEY hiveKey) : hive (hiveKey) {}

    std::unique_ptr<RegKey> regOpen (std::string_view path, RegAccess access, std::string& error) override
    {
        // Of these rights only KEY_READ includes listing subkeys, so regSubKeys on a key opened
        // with other access comes back empty.
        const REGSAM rights = (access == RegAccess::read    ? KEY_READ
                               : access == RegAccess::query ? KEY_QUERY_VALUE
                                                            : KEY_QUERY_VALUE | KEY_SET_VALUE)
                              | KEY_WOW64_64KEY;
        const auto wpath = win::wide (path);
        HKEY key = nullptr;
        // RegCreateKeyExW opens the key if it exists and otherwise creates it, along with missing
        // parents. Non-volatile keys survive a restart.
        const auto rc = access == RegAccess::createQuerySet
                            ? ::RegCreateKeyExW (hive, wpath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, rights, nullptr, &key, nullptr)
                            : ::RegOpenKeyExW (hive, wpath.c_str(), 0, rights, &key);
        if (rc != ERROR_SUCCESS)
        {
            fail (rc, error);
            return nullptr;
        }
        return std::make_unique<WinKey> (key);
    }

private:
    // A predefined handle, not one opened here, so it is never closed.
    HKEY hive;
};

} // namespace

std::unique_ptr<Registry> machineRegistry()
{
    return std::make_unique<WinRegistry> (HKEY_LOCAL_MACHINE);
}

std::unique_ptr<Registry> userRegistry()
{
    return std::make_unique<WinRegistry> (HKEY_CURRENT_USER);
}

} // namespace os
