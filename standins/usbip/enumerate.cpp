/*
 * Reads a device's descriptors and then selects its configuration, one control transfer after
 * another, each waiting for its reply. A failure in a descriptor or in the selection ends with an
 * error, while a failed product string just leaves the name empty.
 */
#include "enumerate.h"

namespace standin::usbip
{

std::optional<Enumerated> enumerate (HostConnection& c, std::string& error)
{
    Bytes device, head, config;
    auto get = [&] (std::uint8_t type, std::uint8_t index, std::uint16_t lang, std::uint16_t length, Bytes& out) {
        // The type goes in the high byte and the index in the low one: configuration 0 is 0x0200.
        return c.control (setupPacket (0x80, 6, static_cast<std::uint16_t> ((type << 8) | index), lang, length), {}, length, out);
    };
    if (const auto st = get (1, 0, 0, 18, device); st != 0)
    {
        error = "GET_DESCRIPTOR device failed with status " + std::to_string (st);
        return std::nullopt;
    }
    if (const auto st = get (2, 0, 0, 9, head); st != 0 || head.size() < 9)
    {
        error = "GET_DESCRIPTOR configuration failed with status " + std::to_string (st);
        return std::nullopt;
    }
    // The total length is little-endian: bytes 2C 01 give 300. The second read must return exactly
    // that many bytes.
    const auto total = static_cast<std::uint16_t> (head[2] | (head[3] << 8));
    if (const auto st = get (2, 0, 0, total, config); st != 0 || config.size() != total)
    {
        error = "GET_DESCRIPTOR configuration (" + std::to_string (total) + " bytes) failed";
        return std::nullopt;
    }
    Enumerated e;
    auto described = describeDevice (device, config, error);
    if (! described)
        return std::nullopt;
    e.device = std::move (*described);
    if (e.device.productStringIndex != 0)
    {
        Bytes langs, text;
        // US English is used when the device's language list cannot be read or holds no entry.
        std::uint16_t lang = 0x0409;
        if (get (3, 0, 0, 255, langs) == 0 && langs.size() >= 4)
            lang = static_cast<std::uint16_t> (langs[2] | (langs[3] << 8));
        if (get (3, e.device.productStringIndex, lang, 255, text) == 0)
            e.product = decodeStringDescriptor (text);
    }
    Bytes none;
    if (const auto st = c.control (setupPacket (0x00, 9, e.device.configurationValue, 0, 0), {}, 0, none); st != 0)
    {
        error = "SET_CONFIGURATION failed with status " + std::to_string (st);
        return std::nullopt;
    }
    return e;
}

} // namespace standin::usbip
