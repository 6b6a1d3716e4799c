#pragma once

// The machine registry (HKEY_LOCAL_MACHINE) as the enhancements fix uses it: open a key with the
// rights it needs, read text and 32-bit values, write a 32-bit value, list sub-keys. The Windows
// registry on Windows, the Windows-state file on Linux.

#include "internal/base/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe
{

enum class RegAccess
{
    read,     // the standard read right: values and sub-keys
    query,    // query values
    querySet, // query and set values
};

class RegKey
{
public:
    virtual ~RegKey() = default;
    // The text up to the first zero unit, whatever the value's type; a value stored without a
    // terminator or with an odd byte count reads safely.
    virtual Result<std::string> regReadString (std::string_view name) = 0;
    // A value of exactly 4 bytes; anything else is "not a DWORD".
    virtual Result<std::uint32_t> regReadDword (std::string_view name) = 0;
    // Writes the value as a 4-byte DWORD.
    virtual Status regWriteDword (std::string_view name, std::uint32_t value) = 0;
    // The sub-key names in the order of enumeration.
    virtual std::vector<std::string> regSubKeys() = 0;
};

class Registry
{
public:
    virtual ~Registry() = default;
    // `path` is below HKEY_LOCAL_MACHINE ("SOFTWARE\\...").
    virtual Result<std::unique_ptr<RegKey>> regOpen (std::string_view path, RegAccess access) = 0;
};

std::unique_ptr<Registry> machineRegistry();

// UTF-16LE value bytes as UTF-8: up to the first zero unit or the end, an odd last byte ignored,
// unpaired surrogates as U+FFFD.
std::string registryText (std::span<const std::uint8_t> bytes);

} // namespace lunthe
