#pragma once

// What an attachment leaves in the Windows-state file: the port, the device node and the audio
// endpoints Windows would create for the cable, and the play requests tests put there.

#include "usb_config.h"
#include "wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin::usbip
{

struct AttachedPort
{
    int port = 0;
    std::string host;
    std::uint16_t tcpPort = 3240;
    std::string busID;
    std::uint16_t vendor = 0, product = 0;
    std::int64_t ownerPid = 0;
    bool highSpeed = false;
};

struct EndpointView
{
    bool present = false;
    std::uint32_t rate = 0;   // from the device format; 0 when it has none
    int bits = 0;
    std::string play;         // "", "tone:F1,F2[@DB]", "wav:PATH" or "record:PATH"
    bool unreadable = false;  // the state file could not be read this time
};

// Records a new port with its node and endpoints (named from the product string) under the
// state file's lock; returns the port number, or 0 with error set.
int recordAttachment (const AttachedPort& port, const std::string& productName, const DeviceDescription& device,
                      std::string& error);
// Removes the port with the nodes and endpoints it made; false when it was not there.
bool removeAttachment (int port, std::string& error);
std::optional<std::vector<AttachedPort>> listAttachments (std::string& error);
// The render (or capture) endpoint of a port, as the streaming loop needs it; not present once
// the port is gone.
EndpointView endpointOf (int port, bool capture, std::string& error);

} // namespace standin::usbip
