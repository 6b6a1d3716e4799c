/*
 * Builds the client's USB/IP requests as byte vectors and decodes the server's answers. Requests
 * are appended field by field, so the order of the calls is the wire layout. In the other
 * direction, checkOpHeader and decodeDeviceRecord handle the import reply, and readReply pulls one
 * transfer reply from a stream. A submit's reply cannot be framed by itself, so readReply asks its
 * caller what was sent under that sequence number and checks the announced sizes against it before
 * allocating.
 */
#include "wire.h"

#include <cstring>

namespace standin::usbip
{
namespace
{

// Highest byte first: 0x0111 goes out as 01 11.
void put16 (Bytes& b, std::uint16_t v)
{
    b.push_back (static_cast<std::uint8_t> (v >> 8));
    b.push_back (static_cast<std::uint8_t> (v));
}

void put32 (Bytes& b, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back (static_cast<std::uint8_t> (v >> shift));
}

std::uint16_t get16 (const std::uint8_t* p) { return static_cast<std::uint16_t> ((p[0] << 8) | p[1]); }

std::uint32_t get32 (const std::uint8_t* p)
{
    // Each shifted byte is widened to unsigned first, so a high top byte does not overflow an int.
    return (std::uint32_t { p[0] } << 24) | (std::uint32_t { p[1] } << 16) | (std::uint32_t { p[2] } << 8) | p[3];
}

std::int32_t getS32 (const std::uint8_t* p) { return static_cast<std::int32_t> (get32 (p)); }

// Stops at size when the field has no zero byte, so a completely filled field does not run into
// the next one.
std::string zeroTerminated (const std::uint8_t* p, std::size_t size)
{
    std::size_t n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return std::string (reinterpret_cast<const char*> (p), n);
}

} // namespace

// The result is 40 bytes: version, code and a zero status make 8, and the bus ID field takes 32.
Bytes encodeImportRequest (std::string_view busID)
{
    Bytes b;
    put16 (b, protocolVersion);
    put16 (b, opReqImport);
    put32 (b, 0);
    // The bus ID field is 32 bytes, zero-terminated; longer IDs are cut to 31.
    for (std::size_t i = 0; i < 32; ++i)
        b.push_back (i < busID.size() && i < 31 ? static_cast<std::uint8_t> (busID[i]) : 0);
    return b;
}

// Ten 4-byte fields and the 8 setup bytes make the 48-byte header. OUT data comes next, then one
// 16-byte descriptor for each isochronous packet.
Bytes encodeSubmit (const Submit& s)
{
    Bytes b;
    b.reserve (urbHeaderSize + s.data.size() + s.packets.size() * isoDescriptorSize);
    put32 (b, cmdSubmit);
    put32 (b, s.seq);
    put32 (b, s.devID);
    put32 (b, s.direction);
    put32 (b, s.endpoint);
    put32 (b, s.flags);
    put32 (b, s.bufferLength);
    put32 (b, static_cast<std::uint32_t> (s.startFrame));
    put32 (b, s.numberOfPackets);
    put32 (b, static_cast<std::uint32_t> (s.interval));
    b.insert (b.end(), s.setup.begin(), s.setup.end());
    // An IN request sends no payload; its bufferLength tells the server how much may come back.
    if (s.direction == dirOut)
        b.insert (b.end(), s.data.begin(), s.data.end());
    for (const auto& p : s.packets)
    {
        // The two zeros after offset and length are the actual length and status, which have no
        // value until the reply.
        put32 (b, p.offset);
        put32 (b, p.length);
        put32 (b, 0);
        put32 (b, 0);
    }
    return b;
}

Bytes encodeUnlink (std::uint32_t seq, std::uint32_t devID, std::uint32_t target)
{
    Bytes b;
    put32 (b, cmdUnlink);
    put32 (b, seq);
    put32 (b, devID);
    put32 (b, dirOut);
    put32 (b, 0);
    // The sequence number of the submit to cancel; seq above is the unlink request's own.
    put32 (b, target);
    // The six fields take 24 bytes, and zeros fill the rest because unlink and submit headers have
    // the same 48-byte size.
    b.resize (urbHeaderSize, 0);
    return b;
}

// status is filled in before the checks, so it is set even when an error text is returned. A
// non-zero status does not produce a text here, so the caller has to test it as well.
std::string checkOpHeader (std::span<const std::uint8_t, opHeaderSize> raw, std::uint16_t code, std::uint32_t& status)
{
    const auto version = get16 (raw.data());
    const auto got = get16 (raw.data() + 2);
    status = get32 (raw.data() + 4);
    if (version != protocolVersion)
        return "server speaks protocol version " + std::to_string (version);
    if (got != code)
        return "unexpected reply code " + std::to_string (got);
    return {};
}

std::optional<DeviceRecord> decodeDeviceRecord (std::span<const std::uint8_t> raw)
{
    // An exact size match makes the fixed offsets below valid, the last being byte 311.
    if (raw.size() != deviceRecordSize)
        return std::nullopt;
    const auto* p = raw.data();
    DeviceRecord d;
    d.path = zeroTerminated (p, 256);
    // Two text fields of 256 and 32 bytes come first, so the numbers start at offset 288.
    d.busID = zeroTerminated (p + 256, 32);
    d.busNum = get32 (p + 288);
    d.devNum = get32 (p + 292);
    d.speed = get32 (p + 296);
    d.vendor = get16 (p + 300);
    d.product = get16 (p + 302);
    d.bcdDevice = get16 (p + 304);
    d.deviceClass = p[306];
    d.deviceSubClass = p[307];
    d.deviceProtocol = p[308];
    d.configurationValue = p[309];
    d.numConfigurations = p[310];
    d.numInterfaces = p[311];
    return d;
}

// On false, error says why and out may be partly filled. Some failures leave the rest of the reply
// unread, so the stream is then no longer at the start of a reply.
bool readReply (const ReadExact& readExact, const FindSent& sentFor, Reply& out, std::string& error)
{
    std::uint8_t head[urbHeaderSize];
    if (! readExact (head, sizeof head))
    {
        error = "connection closed";
        return false;
    }
    out = Reply {};
    out.command = get32 (head);
    out.seq = get32 (head + 4);
    // An unlink reply is complete after its header, so it needs no lookup of a sent request.
    if (out.command == retUnlink)
    {
        out.status = getS32 (head + 20);
        return true;
    }
    if (out.command != retSubmit)
    {
        error = "unexpected command " + std::to_string (out.command);
        return false;
    }
    // The direction and packet count remembered from the submit decide what follows the header.
    // Without them the end of this reply, and so the start of the next, is unknown.
    const auto sent = sentFor (out.seq);
    if (! sent)
    {
        error = "reply for unknown sequence number " + std::to_string (out.seq);
        return false;
    }
    out.status = getS32 (head + 20);
    out.actualLength = get32 (head + 24);
    out.numberOfPackets = get32 (head + 32);
    out.errorCount = getS32 (head + 36);
    // Tested before the resize below, so an announced length cannot cause an allocation beyond
    // what was asked for or beyond the fixed limit.
    if (out.actualLength > sent->bufferLength || out.actualLength > maxTransferBytes)
    {
        error = "actual length " + std::to_string (out.actualLength) + " exceeds the buffer of "
                + std::to_string (sent->bufferLength);
        return false;
    }
    // For other transfers the reply's packet count is ignored and descriptors stays 0.
    const bool iso = sent->numberOfPackets != notIsochronous;
    std::uint32_t descriptors = 0;
    if (iso)
    {
        // The count must equal the one sent, since it sets how many 16-byte descriptors are read.
        if (out.numberOfPackets != sent->numberOfPackets || out.numberOfPackets > maxIsoPackets)
        {
            error = "reply carries " + std::to_string (out.numberOfPackets) + " packets, "
                    + std::to_string (sent->numberOfPackets) + " were sent";
            return false;
        }
        descriptors = out.numberOfPackets;
    }
    // An OUT reply reports its length but carries no bytes: after 288 bytes sent, actualLength may
    // be 288 with no payload following. Reading one would swallow the descriptors or the next
    // reply.
    if (sent->direction == dirIn && out.actualLength > 0)
    {
        out.data.resize (out.actualLength);
        if (! readExact (out.data.data(), out.data.size()))
        {
            error = "connection closed inside a reply";
            return false;
        }
    }
    // Descriptors come after the data, so they are read second; for a transfer that is not
    // isochronous the list is empty and the loop does nothing.
    out.packets.resize (descriptors);
    for (auto& p : out.packets)
    {
        std::uint8_t d[isoDescriptorSize];
        if (! readExact (d, sizeof d))
        {
            error = "connection closed inside a reply";
            return false;
        }
        p.offset = get32 (d);
        p.length = get32 (d + 4);
        p.actualLength = get32 (d + 8);
        p.status = getS32 (d + 12);
    }
    return true;
}

std::array<std::uint8_t, 8> setupPacket (std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::uint16_t length)
{
    // The 16-bit fields go low byte first, unlike the header around them: a value of 0x0100
    // becomes 00 01, and a length of 3 becomes 03 00.
    return { requestType,
             request,
             static_cast<std::uint8_t> (value),
             static_cast<std::uint8_t> (value >> 8),
             static_cast<std::uint8_t> (index),
             static_cast<std::uint8_t> (index >> 8),
             static_cast<std::uint8_t> (length),
             static_cast<std::uint8_t> (length >> 8) };
}

} // namespace standin::usbip
