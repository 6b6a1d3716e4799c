/*
 * Writes and strictly parses a three-line record of a process id and two ports. Parsing takes
 * lines off the front of the text in fixed order and gives nothing at the first mismatch.
 */
#include "instance_ports.h"

#include <charconv>

namespace lunthe::bridge
{

std::string EncodeInstancePorts (const InstancePorts& ports)
{
    return "pid " + std::to_string (ports.pid) + "\nusbip " + std::to_string (ports.usbip) + "\ncontrol "
         + std::to_string (ports.control) + "\n";
}

namespace
{
    // "KEY DIGITS" and the line end, from the front of `text`; the value, or nothing.
    std::optional<std::uint64_t> takeLine (std::string_view& text, std::string_view key, std::uint64_t max)
    {
        // The length is checked before the character after the key is read, as the text may end
        // there.
        if (text.substr (0, key.size()) != key || text.size() <= key.size() || text[key.size()] != ' ')
            return std::nullopt;
        text.remove_prefix (key.size() + 1);
        const auto end = text.find ('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        auto digits = text.substr (0, end);
        if (! digits.empty() && digits.back() == '\r')
            digits.remove_suffix (1);
        text.remove_prefix (end + 1);
        // Ten digits are enough for 4294967295 and cannot overflow 64 bits, so from_chars needs no
        // error check below.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of ("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::uint64_t value = 0;
        std::from_chars (digits.data(), digits.data() + digits.size(), value);
        if (value == 0 || value > max)
            return std::nullopt;
        return value;
    }
} // namespace

std::optional<InstancePorts> ParseInstancePorts (std::string_view text)
{
    const auto pid = takeLine (text, "pid", 0xFFFFFFFFu);
    const auto usbip = pid ? takeLine (text, "usbip", 65535) : std::nullopt;
    const auto control = usbip ? takeLine (text, "control", 65535) : std::nullopt;
    // Text left after the third line makes the whole record invalid.
    if (! control || ! text.empty())
        return std::nullopt;
    // The limits given to takeLine ensure that these casts lose nothing.
    return InstancePorts { static_cast<std::uint32_t> (*pid), static_cast<std::uint16_t> (*usbip),
                           static_cast<std::uint16_t> (*control) };
}

} // namespace lunthe::bridge
