/*
 * Turns role text into a Role, derives interface numbers from it, and fills in the default
 * settings of a numbered cable. The descriptor builder and the device both use InterfaceNumbers
 * and captureFormat, so the rates a host is told about are the ones the capture endpoint accepts.
 */
#include "internal/uac1/config.h"

#include "internal/base/text.h"

#include <algorithm>
#include <cctype>

namespace lunthe::uac1
{

Result<Role> ParseRole (std::string_view text)
{
    std::string_view t = text;
    const auto space = [] (char c) { return std::isspace (static_cast<unsigned char> (c)) != 0; };
    while (! t.empty() && space (t.front()))
        t.remove_prefix (1);
    while (! t.empty() && space (t.back()))
        t.remove_suffix (1);
    // Matching uses a trimmed, lowercased copy; the error quotes the text as it was given.
    std::string lower (t);
    std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });

    if (lower.empty() || lower == "both" || lower == "full")
        return Role::Both;
    if (lower == "out" || lower == "play" || lower == "render" || lower == "playback")
        return Role::Playback;
    if (lower == "in" || lower == "record" || lower == "capture")
        return Role::Capture;
    return errorf ("unknown role {} (use both, playback or capture)", quoteText (text));
}

InterfacePair Config::InterfaceNumbers() const
{
    InterfacePair p;
    if (HasPlayback())
        p.playback = 1;
    // Interface 0 is the control interface and numbers may not skip, so capture takes 2 behind
    // playback but 1 when it stands alone.
    if (HasCapture())
        p.capture = HasPlayback() ? 2 : 1;
    return p;
}

Config DefaultConfig (int n)
{
    Config c;
    c.Product = fmt::format ("TESK {:02}", n);
    c.Serial = fmt::format ("TESKCABLE-{:03}", n);
    c.Manufacturer = defaultManufacturer;
    c.VendorID = 0x1209;
    c.ProductID = static_cast<std::uint16_t> (0xCA00 + n);
    c.HighSpeed = false;
    c.IsoInterval = 1;
    c.Role = Role::Both;
    c.Format = Format { { 44100, 48000, 88200, 96000 }, 24, 2 };
    c.OutputTerminalType = 0x0301;
    c.CaptureTerminalType = 0x0201;
    c.Capture16BitAlt = true;
    return c;
}

Format captureFormat (const Format& f)
{
    Format c = f;
    if (f.SupportsRate (48000))
        c.SampleRates = { 48000 };
    return c;
}

} // namespace lunthe::uac1
