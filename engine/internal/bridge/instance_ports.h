#pragma once

// The ports an engine instance bound when its -listen port was 0 (the system picks both the
// USB/IP port and the control port): a small record in the engine's data folder, beside its log,
// so that whoever started the engine can reach it without picking ports of its own. Three lines,
// "pid N", "usbip N", "control N", in that order, each ended by a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunthe::bridge
{

struct InstancePorts
{
    std::uint32_t pid = 0;
    std::uint16_t usbip = 0;
    std::uint16_t control = 0;
};

std::string EncodeInstancePorts (const InstancePorts& ports);

// Nothing unless the text is exactly the three lines above, with a process id above 0 and ports
// in 1..65535 (a carriage return before a line feed is accepted).
std::optional<InstancePorts> ParseInstancePorts (std::string_view text);

} // namespace lunthe::bridge
