#pragma once

// The configuration of one virtual sound device: names, IDs, speed, directions and format.

#include "internal/base/error.h"
#include "internal/uac1/format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace lunthe::uac1
{

enum class Role : int
{
    Both = 0,
    Playback = 1,
    Capture = 2,
};

// "both"/"full"/"" -> Both; "out"/"play"/"render"/"playback" -> Playback;
// "in"/"record"/"capture" -> Capture; trimmed and case-blind.
Result<Role> ParseRole (std::string_view text);

// Interface numbers of the streaming interfaces, 0 for a direction that does not exist.
struct InterfacePair
{
    std::uint8_t playback = 0;
    std::uint8_t capture = 0;
};

struct Config
{
    std::string Product;      // string descriptor 2; must not be empty
    std::string Manufacturer; // string descriptor 1; "TESK Audio" when empty
    std::string Serial;       // string descriptor 3
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    bool HighSpeed = false;
    std::uint8_t IsoInterval = 1; // bInterval as written; 0 counts as 1 in every calculation
    uac1::Role Role = uac1::Role::Both;
    uac1::Format Format;
    std::uint16_t OutputTerminalType = 0;  // 0 means 0x0301 (speaker)
    std::uint16_t CaptureTerminalType = 0; // 0 means 0x0201 (microphone)
    bool Capture16BitAlt = false;

    bool HasPlayback() const { return Role == uac1::Role::Both || Role == uac1::Role::Playback; }
    bool HasCapture() const { return Role == uac1::Role::Both || Role == uac1::Role::Capture; }
    InterfacePair InterfaceNumbers() const;
};

inline constexpr const char* defaultManufacturer = "TESK Audio";

// The configuration of cable n with the engine's defaults.
Config DefaultConfig (int n);

// The capture side offers only 48000 Hz when that rate is listed, else every listed rate.
Format captureFormat (const Format& f);

} // namespace lunthe::uac1
