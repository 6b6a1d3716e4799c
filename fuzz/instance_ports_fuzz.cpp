// libFuzzer target: the ports record an engine on system-chosen ports writes and the equalizer's
// client reads back. A record that parses holds a process id and two ports in range, and writing
// it gives the text it was read from (less any carriage returns).

#include "internal/bridge/instance_ports.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);
    const auto ports = lunthe::bridge::ParseInstancePorts (text);
    if (! ports)
        return 0;
    if (ports->pid == 0 || ports->usbip == 0 || ports->control == 0)
        std::abort();
    std::string plain (text);
    std::erase (plain, '\r');
    const auto written = lunthe::bridge::EncodeInstancePorts (*ports);
    // Leading zeros are read, and written without.
    const auto again = lunthe::bridge::ParseInstancePorts (written);
    if (! again || again->pid != ports->pid || again->usbip != ports->usbip || again->control != ports->control)
        std::abort();
    if (plain.find ("0") == std::string::npos && written != plain)
        std::abort();
    return 0;
}
