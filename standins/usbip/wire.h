#pragma once

// The host side of the USB/IP wire protocol (version 0x0111): the import request, the device
// record of its reply, CMD_SUBMIT / CMD_UNLINK and their replies. Written from the kernel's
// protocol description, apart from the engine's server records, so that a mistake in one cannot
// hide in the other. Every USB/IP field is big-endian; setup packets stay USB little-endian.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace standin::usbip
{

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t protocolVersion = 0x0111;
inline constexpr std::uint16_t opReqImport = 0x8003;
inline constexpr std::uint16_t opRepImport = 0x0003;
inline constexpr std::uint32_t cmdSubmit = 1;
inline constexpr std::uint32_t cmdUnlink = 2;
inline constexpr std::uint32_t retSubmit = 3;
inline constexpr std::uint32_t retUnlink = 4;
inline constexpr std::uint32_t dirOut = 0;
inline constexpr std::uint32_t dirIn = 1;
inline constexpr std::uint32_t notIsochronous = 0xFFFFFFFF;
inline constexpr std::uint32_t urbIsoAsap = 0x0002;
inline constexpr std::uint32_t urbDirIn = 0x0200;

inline constexpr std::size_t opHeaderSize = 8;
inline constexpr std::size_t deviceRecordSize = 312;
inline constexpr std::size_t urbHeaderSize = 48;
inline constexpr std::size_t isoDescriptorSize = 16;

// Bounds on what a server may announce before anything is allocated for it.
inline constexpr std::uint32_t maxTransferBytes = 0x1000000;
inline constexpr std::uint32_t maxIsoPackets = 4096;

struct DeviceRecord
{
    std::string path, busID;
    std::uint32_t busNum = 0, devNum = 0, speed = 0;
    std::uint16_t vendor = 0, product = 0, bcdDevice = 0;
    std::uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    std::uint8_t configurationValue = 0, numConfigurations = 0, numInterfaces = 0;
};

struct IsoPacket
{
    std::uint32_t offset = 0, length = 0, actualLength = 0;
    std::int32_t status = 0;
};

struct Submit
{
    std::uint32_t seq = 0, devID = 0, direction = dirOut, endpoint = 0;
    std::uint32_t flags = 0, bufferLength = 0;
    std::int32_t startFrame = 0;
    std::uint32_t numberOfPackets = notIsochronous;
    std::int32_t interval = 0;
    std::array<std::uint8_t, 8> setup {};
    Bytes data;                    // OUT payload, exactly bufferLength bytes
    std::vector<IsoPacket> packets; // isochronous transfers only
};

// What the server answered: a RET_SUBMIT or a RET_UNLINK.
struct Reply
{
    std::uint32_t command = 0, seq = 0;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;
    std::uint32_t numberOfPackets = 0;
    std::int32_t errorCount = 0;
    Bytes data;
    std::vector<IsoPacket> packets;
};

// What the client remembers of a submit, since a RET_SUBMIT is framed by it.
struct SentSubmit
{
    std::uint32_t direction = dirOut;
    std::uint32_t bufferLength = 0;
    std::uint32_t numberOfPackets = notIsochronous;
};

Bytes encodeImportRequest (std::string_view busID);
Bytes encodeSubmit (const Submit& s);
Bytes encodeUnlink (std::uint32_t seq, std::uint32_t devID, std::uint32_t target);

// The 8-byte operation header of a reply; empty text means it is the expected one.
std::string checkOpHeader (std::span<const std::uint8_t, opHeaderSize> raw, std::uint16_t code, std::uint32_t& status);
std::optional<DeviceRecord> decodeDeviceRecord (std::span<const std::uint8_t> raw);

// Reads one reply with readExact(buffer, n), which fills exactly n bytes or returns false.
// sentFor looks a sequence number up among unanswered submits; unknown answers are errors.
using ReadExact = std::function<bool (std::uint8_t*, std::size_t)>;
using FindSent = std::function<std::optional<SentSubmit> (std::uint32_t seq)>;
bool readReply (const ReadExact& readExact, const FindSent& sentFor, Reply& out, std::string& error);

// A USB setup packet (little-endian, as on the bus).
std::array<std::uint8_t, 8> setupPacket (std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::uint16_t length);

} // namespace standin::usbip
