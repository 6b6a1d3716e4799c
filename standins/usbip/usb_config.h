#pragma once

// What a host learns from a USB Audio Class 1 device's descriptors: the product string and the
// streaming alternates (interface, alternate, endpoint, channels, sample size, rates).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin::usbip
{

struct StreamingAlternate
{
    std::uint8_t interfaceNumber = 0, alternate = 0;
    std::uint8_t endpointAddress = 0; // bit 7 set for IN
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 1;        // bInterval
    int channels = 0, subframeBytes = 0, bits = 0;
    std::vector<std::uint32_t> rates; // discrete rates; continuous ranges list their two ends
    bool sampleRateControl = false;   // the endpoint accepts SET_CUR sampling frequency

    bool isInput() const { return (endpointAddress & 0x80) != 0; }
};

struct DeviceDescription
{
    std::uint16_t vendor = 0, product = 0;
    std::uint8_t productStringIndex = 0;
    std::uint8_t configurationValue = 1;
    std::vector<StreamingAlternate> alternates;

    // The output (or input) alternate with the most bits at this rate and channel count, if any.
    std::optional<StreamingAlternate> pick (bool input, std::uint32_t rate) const;
};

// Fails (nullopt, error set) on descriptors whose lengths do not frame.
std::optional<DeviceDescription> describeDevice (std::span<const std::uint8_t> device,
                                                 std::span<const std::uint8_t> configuration, std::string& error);

// A UTF-16LE string descriptor as UTF-8.
std::string decodeStringDescriptor (std::span<const std::uint8_t> raw);

} // namespace standin::usbip
