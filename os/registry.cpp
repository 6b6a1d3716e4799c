/*
 * Converts raw registry value bytes to text through utf8FromUtf16Le.
 */
#include "registry.h"

#include "utf8.h"

namespace os
{

std::string registryText (std::span<const std::uint8_t> bytes) { return utf8FromUtf16Le (bytes); }

} // namespace os
