// libFuzzer target: the outside programs' output the engine's housekeeping reads (Capscope's
// listing, usbip.exe's port list, PowerShell's counts, registry value bytes). The first byte
// picks the reader; the second part of the input, after the first zero byte, is the name or
// address the reader looks for.

#include "endpointwatch.h"
#include "forcerate.h"
#include "host_ops.h"
#include "usbip_tool.h"

#include "os/registry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view all (reinterpret_cast<const char*> (data + 1), size - 1);
    const auto zero = all.find ('\0');
    const auto output = all.substr (0, zero);
    const auto key = zero == std::string_view::npos ? std::string_view() : all.substr (zero + 1);
    switch (data[0] % 5)
    {
        case 0:
        {
            const auto rate = lunthe::rateFromCapscopeOutput (output, key);
            if (rate != 0 && (rate < 8000 || rate > 400000))
                std::abort();
            break;
        }
        case 1:
        {
            const auto port = lunthe::portForBus (output, key.substr (0, key.find ('/')), "1-1");
            if (port.find_first_not_of ("0123456789") != std::string::npos)
                std::abort();
            break;
        }
        case 2:
            for (const auto& port : lunthe::ownPorts (output, key))
                if (port.empty() || port.find_first_not_of ("0123456789") != std::string::npos)
                    std::abort();
            break;
        case 3:
            if (lunthe::countFromOutput (output) < -1)
                std::abort();
            break;
        default:
        {
            const auto text = os::registryText (std::span<const std::uint8_t> (data + 1, size - 1));
            if (text.find ('\0') != std::string::npos)
                std::abort();
            break;
        }
    }
    return 0;
}
