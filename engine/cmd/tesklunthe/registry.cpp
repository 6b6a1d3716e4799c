/*
 * Gives the Windows and Linux registries one shared value-text decoder.
 */
#include "registry.h"

#include "os/utf8.h"

namespace lunthe
{

std::string registryText (std::span<const std::uint8_t> bytes) { return os::utf8FromUtf16Le (bytes); }

} // namespace lunthe
