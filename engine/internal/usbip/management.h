#pragma once

// The management records of the USB/IP protocol (version 0x0111): the operation header, the
// device-list and import requests and replies, the exported-device record and the interface
// record. All integers big-endian. Each record has exactly one reader and one writer here.

#include "internal/base/error.h"
#include "internal/usbip/stream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe::usbip
{

constexpr std::uint16_t protocolVersion = 0x0111;

enum OpCode : std::uint16_t
{
    opReqDevlist = 0x8005,
    opRepDevlist = 0x0005,
    opReqImport = 0x8003,
    opRepImport = 0x0003,
};

// Status of an import reply that found no device.
constexpr std::uint32_t opStatusError = 1;
// Status of an import refused because another connection holds the device.
constexpr std::uint32_t opStatusBusy = 2;

constexpr std::size_t opHeaderSize = 8;
constexpr std::size_t pathSize = 256;
constexpr std::size_t busIdSize = 32;
constexpr std::size_t usbDeviceSize = 312;
constexpr std::size_t interfaceRecordSize = 4;

// More devices than any export lists; a larger count in a device-list reply is garbage.
constexpr std::uint32_t maxListedDevices = 1024;

struct OpHeader
{
    std::uint16_t Version = protocolVersion;
    std::uint16_t Code = 0;
    std::uint32_t Status = 0;

    bool operator== (const OpHeader&) const = default;
};

// The 312-byte exported-device record of the device-list and import replies.
struct UsbDevice
{
    std::string path;  // sent zero padded, cut to 256 bytes
    std::string busId; // sent zero padded, cut to 32 bytes
    std::uint32_t busNum = 0;
    std::uint32_t devNum = 0;
    std::uint32_t speed = 0; // 2 full speed, 3 high speed
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bDeviceSubClass = 0;
    std::uint8_t bDeviceProtocol = 0;
    std::uint8_t bConfigurationValue = 0;
    std::uint8_t bNumConfigurations = 0;
    std::uint8_t bNumInterfaces = 0;

    bool operator== (const UsbDevice&) const = default;
};

// One 4-byte interface record of the device list (the fourth byte is padding).
struct InterfaceRecord
{
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;

    bool operator== (const InterfaceRecord&) const = default;
};

// A device as the device list shows it: its record and bNumInterfaces interface records.
struct ExportedDevice
{
    UsbDevice device;
    std::vector<InterfaceRecord> interfaces;

    bool operator== (const ExportedDevice&) const = default;
};

// What the records say about one virtual sound device.
struct DeviceFacts
{
    std::string_view busId;                        // "1-%d"
    std::uint32_t number = 0;                      // the device number
    bool highSpeed = false;
    std::span<const std::uint8_t> deviceDescriptor; // the 18-byte USB device descriptor
    bool hasPlayback = false;
    bool hasCapture = false;
};

// Builds the records of a device: identity from its device descriptor (little-endian there),
// bus 1, configuration 1, an audio control interface and one streaming interface per side.
Result<ExportedDevice> exportDevice (const DeviceFacts& facts);

Result<OpHeader> readOpHeader (Reader& r);
Status writeOpHeader (Writer& w, std::uint16_t code, std::uint32_t status);

// OP_REQ_IMPORT after its header: the 32-byte bus ID without its trailing zero bytes.
Result<std::string> readImportBusID (Reader& r);
Status writeImportRequest (Writer& w, std::string_view busId);

Result<UsbDevice> readUSBDevice (Reader& r);
Status writeUSBDevice (Writer& w, const UsbDevice& d);

// OP_REP_DEVLIST: header, count, and each device with its interface records.
Result<std::vector<ExportedDevice>> readDeviceList (Reader& r);
Status writeDeviceList (Writer& w, std::span<const ExportedDevice> devices);

// OP_REP_IMPORT: status 0 with the device record, or the refusal status alone when device is null.
struct ImportReply
{
    std::uint32_t status = 0;
    std::optional<UsbDevice> device;
};
Result<ImportReply> readImportReply (Reader& r);
Status writeImportReply (Writer& w, const UsbDevice* device, std::uint32_t refusal = opStatusError);

} // namespace lunthe::usbip
