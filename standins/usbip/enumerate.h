#pragma once

// The enumeration a host runs on a newly attached device: device and configuration descriptors,
// the product string in the device's first language, SET_CONFIGURATION.

#include "host_connection.h"
#include "usb_config.h"

#include <optional>
#include <string>

namespace standin::usbip
{

struct Enumerated
{
    DeviceDescription device;
    std::string product;
};

std::optional<Enumerated> enumerate (HostConnection& c, std::string& error);

} // namespace standin::usbip
