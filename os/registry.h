#pragma once

// The registry as this system uses it: the machine part (HKEY_LOCAL_MACHINE) for the engine's
// endpoint switches and the equalizer's policy value, the user part (HKEY_CURRENT_USER) for the
// equalizer's Run-key entry. Open a key with the rights a step needs (or create it), read text
// and 32-bit values and a value's type, write text and 32-bit values, delete a value, list
// sub-keys. The Windows registry (its 64-bit view) on Windows, the Windows-state file on Linux.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os
{

enum class RegAccess
{
    read,           // the standard read right: values and sub-keys
    query,          // query values
    querySet,       // query and set values
    createQuerySet, // query and set values; the key (and any missing above it) is created
};

// The value types this system reads and writes (REG_SZ, REG_DWORD); others are passed through
// as the number the registry reports.
inline constexpr std::uint32_t regSz = 1;
inline constexpr std::uint32_t regDword = 4;

class RegKey
{
public:
    virtual ~RegKey() = default;
    // The text up to the first zero unit, whatever the value's type; a value stored without a
    // terminator or with an odd byte count reads safely. Nothing when the value is missing.
    virtual std::optional<std::string> regReadString (std::string_view name) = 0;
    // A value of exactly 4 bytes, whatever its type; nothing otherwise.
    virtual std::optional<std::uint32_t> regReadDword (std::string_view name) = 0;
    // The value's type; nothing when the value is missing.
    virtual std::optional<std::uint32_t> regValueType (std::string_view name) = 0;
    // Writes the value as a 4-byte DWORD; false with `error` set when refused.
    virtual bool regWriteDword (std::string_view name, std::uint32_t value, std::string& error) = 0;
    // Writes the value as REG_SZ (UTF-16 with its terminator); false with `error` set when refused.
    virtual bool regWriteString (std::string_view name, std::string_view text, std::string& error) = 0;
    // Deletes the value; false with `error` set when it is missing or the deletion is refused.
    virtual bool regDeleteValue (std::string_view name, std::string& error) = 0;
    // The sub-key names in the order of enumeration.
    virtual std::vector<std::string> regSubKeys() = 0;
};

class Registry
{
public:
    virtual ~Registry() = default;
    // `path` is below the registry's hive ("SOFTWARE\\..."). Null with `error` set when the key
    // is missing (unless created) or the rights are refused.
    virtual std::unique_ptr<RegKey> regOpen (std::string_view path, RegAccess access, std::string& error) = 0;
};

std::unique_ptr<Registry> machineRegistry(); // HKEY_LOCAL_MACHINE
std::unique_ptr<Registry> userRegistry();    // HKEY_CURRENT_USER

// UTF-16LE value bytes as UTF-8: up to the first zero unit or the end, an odd last byte ignored,
// unpaired surrogates as U+FFFD.
std::string registryText (std::span<const std::uint8_t> bytes);

} // namespace os
