#pragma once

// The URB records of the USB/IP transfer phase: CMD_SUBMIT with its OUT data and isochronous
// descriptors, CMD_UNLINK, RET_SUBMIT and RET_UNLINK. All integers big-endian. Each record
// has exactly one reader and one writer here; readers refuse truncated or absurd input before
// they allocate anything sized by the peer.

#include "internal/base/error.h"
#include "internal/usbip/stream.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace lunthe::usbip
{

enum UrbCommand : std::uint32_t
{
    cmdSubmit = 1,
    cmdUnlink = 2,
    retSubmit = 3,
    retUnlink = 4,
};

constexpr std::uint32_t dirOut = 0;
constexpr std::uint32_t dirIn = 1;

// Statuses this server sends: negated Linux error numbers.
constexpr std::int32_t statusOk = 0;
constexpr std::int32_t statusConnReset = -104; // cancelled by unlink or by the end of the connection
constexpr std::int32_t statusPipe = -32;       // stalled, or an endpoint the server does not serve
constexpr std::int32_t statusInvalid = -22;    // a setup packet that cannot be parsed
constexpr std::int32_t statusTooBig = -27;      // isochronous packets beyond what the endpoint schedules ahead

constexpr std::size_t basicHeaderSize = 20;
constexpr std::size_t urbHeaderSize = 48;
constexpr std::size_t isoPacketSize = 16;

constexpr std::uint32_t noIsoPackets = 0xFFFFFFFF;
constexpr std::uint32_t maxTransferLength = 0x1000000;
constexpr std::uint32_t maxIsoPackets = 4096;

struct BasicHeader
{
    std::uint32_t Command = 0;
    std::uint32_t Sequence = 0;
    std::uint32_t DeviceID = 0;
    std::uint32_t Direction = 0;
    std::uint32_t Endpoint = 0;

    bool operator== (const BasicHeader&) const = default;
};

struct SubmitRequest
{
    BasicHeader Basic;
    std::uint32_t TransferFlags = 0;
    std::uint32_t TransferBufferLength = 0;
    std::uint32_t StartFrame = 0;
    std::uint32_t NumberOfPackets = noIsoPackets;
    std::uint32_t Interval = 0;
    std::array<std::uint8_t, 8> Setup {};

    bool IsIsochronous() const { return NumberOfPackets != 0 && NumberOfPackets != noIsoPackets; }
    bool operator== (const SubmitRequest&) const = default;
};

struct IsoPacket
{
    std::uint32_t Offset = 0;       // echoed unchanged
    std::uint32_t Length = 0;       // echoed unchanged
    std::uint32_t ActualLength = 0; // set by the server
    std::int32_t Status = 0;        // set by the server

    bool operator== (const IsoPacket&) const = default;
};

// One received submit.
struct ParsedSubmit
{
    SubmitRequest req;
    std::vector<std::uint8_t> out; // OUT data; empty for IN
    std::vector<IsoPacket> packets;
    std::chrono::steady_clock::time_point completeAt {}; // set by the server's scheduler
};

struct UnlinkRequest
{
    BasicHeader Basic;        // Sequence is the unlink request's own number
    std::uint32_t Target = 0; // Sequence of the submit to cancel
};

// A RET_SUBMIT as a client reads it.
struct RetSubmitRecord
{
    BasicHeader Basic;
    std::int32_t Status = 0;
    std::uint32_t ActualLength = 0;
    std::uint32_t StartFrame = 0;
    std::uint32_t NumberOfPackets = 0;
    std::uint32_t ErrorCount = 0;
    std::vector<std::uint8_t> data;
    std::vector<IsoPacket> packets;
};

struct RetUnlinkRecord
{
    BasicHeader Basic;
    std::int32_t Status = 0;
};

// The first 20 bytes of every URB record; a stream that ends before it is endOfStream().
Result<BasicHeader> readBasicHeader (Reader& r);

// CMD_SUBMIT after its basic header: bytes 20 to 47.
Result<SubmitRequest> readSubmitBody (Reader& r, const BasicHeader& basic);
// count descriptors; 0 and 0xFFFFFFFF mean none, more than 4096 is refused.
Result<std::vector<IsoPacket>> readIsoPackets (Reader& r, std::uint32_t count);
// The whole submit after its basic header: body, OUT data (at most 16 MiB), descriptors.
Result<ParsedSubmit> readSubmit (Reader& r, const BasicHeader& basic);
Status writeCmdSubmit (Writer& w, const SubmitRequest& req, std::span<const std::uint8_t> out,
                       std::span<const IsoPacket> packets);

// CMD_UNLINK after its basic header: the target sequence and 24 ignored bytes.
Result<UnlinkRequest> readUnlinkBody (Reader& r, const BasicHeader& basic);
Status writeCmdUnlink (Writer& w, std::uint32_t sequence, std::uint32_t target);

// RET_SUBMIT for req, assembled whole in memory and written at once.
// - status != 0: actual length 0 and no data; the packets (if any) must carry no bytes.
// - not isochronous: no packets allowed; start frame 0, the packet count of the request
//   (0 or 0xFFFFFFFF); the data (IN only) must be exactly actualLength bytes.
// - isochronous: the actual length is the sum of the packets' actual lengths, as the client
//   checks it against the descriptors, so actualLength is not used; every packet's actual
//   length must fit its Length; for IN, data holds the packets' bytes back to back and its
//   first sum bytes are sent; OUT replies carry no data.
Result<std::vector<std::uint8_t>> encodeRetSubmit (const SubmitRequest& req, std::int32_t status,
                                                   std::uint32_t actualLength,
                                                   std::span<const std::uint8_t> data,
                                                   std::span<const IsoPacket> packets,
                                                   std::uint32_t errorCount);
Status writeRetSubmit (Writer& w, const SubmitRequest& req, std::int32_t status, std::uint32_t actualLength,
                       std::span<const std::uint8_t> data, std::span<const IsoPacket> packets,
                       std::uint32_t errorCount);
// RET_SUBMIT after its basic header; direction is that of the request it answers, since
// only replies to IN requests carry data.
Result<RetSubmitRecord> readRetSubmitBody (Reader& r, const BasicHeader& basic, std::uint32_t direction);

Status writeRetUnlink (Writer& w, const BasicHeader& request, std::int32_t status);
Result<RetUnlinkRecord> readRetUnlinkBody (Reader& r, const BasicHeader& basic);

} // namespace lunthe::usbip
