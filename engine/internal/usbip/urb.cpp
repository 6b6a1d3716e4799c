/*
 * Converts the USB/IP transfer-phase records between structs and their wire bytes, for both the
 * serving and the requesting side. One layout template per record part drives encoding and
 * decoding alike, so a field moved in a layout moves in both directions at once. A reader first
 * takes the basic header, looks at its command, and then calls the matching body function with
 * that header, which has already left the stream. Writers build the whole record in one buffer and
 * check it before the first byte goes out. Readers check lengths and counts before they read the
 * data those announce. The functions share no state, so ordering calls on one stream is up to the
 * caller.
 */
#include "internal/usbip/urb.h"

#include "internal/usbip/byte_order.h"
#include "internal/usbip/stream.h"

namespace lunthe::usbip
{

namespace
{

// Every record body fills the same space after the basic header, so the submit, unlink and both
// reply readers all use this size. An unlink body, for instance, is 4 bytes of target plus 24 of
// padding, 28 in all, and a RET_SUBMIT body is five 4-byte fields plus 8 of padding, also 28.
constexpr std::size_t submitBodySize = urbHeaderSize - basicHeaderSize;
constexpr std::size_t unlinkPaddingSize = 24;

// Record layouts, in wire order; Io is an Encoder (record const) or a Decoder.

template <class Io, class Basic>
void basicLayout (Io& io, Basic& b)
{
    io.u32 (b.Command);
    io.u32 (b.Sequence);
    io.u32 (b.DeviceID);
    io.u32 (b.Direction);
    io.u32 (b.Endpoint);
}

// CMD_SUBMIT after the basic header.
template <class Io, class Submit>
void submitBodyLayout (Io& io, Submit& s)
{
    io.u32 (s.TransferFlags);
    io.u32 (s.TransferBufferLength);
    io.u32 (s.StartFrame);
    io.u32 (s.NumberOfPackets);
    io.u32 (s.Interval);
    io.raw (s.Setup);
}

// Four 4-byte fields make 16 bytes per descriptor. Status is the only signed one, since it carries
// negative error codes.
template <class Io, class Packet>
void isoPacketLayout (Io& io, Packet& p)
{
    io.u32 (p.Offset);
    io.u32 (p.Length);
    io.u32 (p.ActualLength);
    io.i32 (p.Status);
}

// RET_SUBMIT after the basic header; the setup field of a reply is zero.
template <class Io, class Ret>
void retSubmitBodyLayout (Io& io, Ret& r)
{
    io.i32 (r.Status);
    io.u32 (r.ActualLength);
    io.u32 (r.StartFrame);
    io.u32 (r.NumberOfPackets);
    io.u32 (r.ErrorCount);
    io.pad (8);
}

// Target is the sequence number of the submit to cancel, while the unlink's own number stays in
// the basic header.
template <class Io, class Unlink>
void unlinkBodyLayout (Io& io, Unlink& u)
{
    io.u32 (u.Target);
    io.pad (unlinkPaddingSize);
}

template <class Io, class Ret>
void retUnlinkBodyLayout (Io& io, Ret& r)
{
    io.i32 (r.Status);
    io.pad (unlinkPaddingSize);
}

// Replies carry only the command and the request's sequence number.
BasicHeader replyBasic (std::uint32_t command, std::uint32_t sequence) { return { command, sequence, 0, 0, 0 }; }

Status checkTransferLength (std::uint32_t n)
{
    if (n > maxTransferLength)
        return errorf ("invalid transfer length {}", n);
    return {};
}

// Zero and noIsoPackets both pass, as either one announces that no descriptors follow. The marker
// needs its own test because it would otherwise count as a huge number of packets.
Status checkPacketCount (std::uint32_t count)
{
    if (count != noIsoPackets && count > maxIsoPackets)
        return errorf ("invalid isochronous packet count {}", count);
    return {};
}

} // namespace

Result<BasicHeader> readBasicHeader (Reader& r)
{
    return readRecord<basicHeaderSize> (r, BasicHeader {}, [] (Decoder& d, BasicHeader& b) { basicLayout (d, b); },
                                        true);
}

Result<SubmitRequest> readSubmitBody (Reader& r, const BasicHeader& basic)
{
    SubmitRequest s;
    s.Basic = basic;
    return readRecord<submitBodySize> (r, s, [] (Decoder& d, SubmitRequest& x) { submitBodyLayout (d, x); });
}

Result<std::vector<IsoPacket>> readIsoPackets (Reader& r, std::uint32_t count)
{
    // This must come before the count is used as a size: checkPacketCount lets noIsoPackets
    // through, and the multiplication below would then ask for gigabytes.
    if (count == 0 || count == noIsoPackets)
        return std::vector<IsoPacket> {};
    if (auto s = checkPacketCount (count); ! s)
        return s.error();
    auto raw = readBytes (r, std::size_t { count } * isoPacketSize);
    if (! raw)
        return raw.error();
    Decoder d (*raw);
    std::vector<IsoPacket> packets (count);
    for (auto& p : packets)
        isoPacketLayout (d, p);
    return packets;
}

Result<ParsedSubmit> readSubmit (Reader& r, const BasicHeader& basic)
{
    auto req = readSubmitBody (r, basic);
    if (! req)
        return req.error();
    // Every limit is checked before any data is read, so a refused submit costs nothing.
    if (auto s = checkTransferLength (req->TransferBufferLength); ! s)
        return s.error();
    if (auto s = checkPacketCount (req->NumberOfPackets); ! s)
        return s.error();
    // Any other direction would leave it unclear whether OUT data follows.
    if (basic.Direction != dirOut && basic.Direction != dirIn)
        return errorf ("invalid direction {}", basic.Direction);

    ParsedSubmit p;
    p.req = *req;
    // An IN submit has no data after its header even when its length is not zero, because the
    // length then only says how much the client can take. Reading here for IN would swallow the
    // next record.
    if (basic.Direction == dirOut && req->TransferBufferLength > 0)
    {
        auto out = readBytes (r, req->TransferBufferLength);
        if (! out)
            return out.error();
        p.out = std::move (*out);
    }
    // The descriptors follow the OUT data on the wire, so they can only be read once that data has
    // been consumed.
    auto packets = readIsoPackets (r, req->NumberOfPackets);
    if (! packets)
        return packets.error();
    p.packets = std::move (*packets);
    return p;
}

Status writeCmdSubmit (Writer& w, const SubmitRequest& req, std::span<const std::uint8_t> out,
                       std::span<const IsoPacket> packets)
{
    const bool isOut = req.Basic.Direction == dirOut;
    // An OUT submit must bring exactly the announced bytes, and an IN submit none, whatever length
    // it asks for. An IN request for 64 bytes with an empty span is fine; with one byte in it, it
    // is refused before anything is written.
    if (isOut ? out.size() != req.TransferBufferLength : ! out.empty())
        return errorf ("submit carries {} data bytes for a {} byte {} transfer", out.size(),
                       req.TransferBufferLength, isOut ? "OUT" : "IN");
    const std::size_t wantPackets = req.IsIsochronous() ? req.NumberOfPackets : 0;
    if (packets.size() != wantPackets)
        return errorf ("submit carries {} descriptors but announces {}", packets.size(), wantPackets);

    std::vector<std::uint8_t> bytes;
    Encoder e (bytes);
    // Works on a copy so that the command is always cmdSubmit, whatever the caller left in the
    // request.
    auto basic = req.Basic;
    basic.Command = cmdSubmit;
    basicLayout (e, basic);
    submitBodyLayout (e, req);
    e.raw (out);
    for (const auto& p : packets)
        isoPacketLayout (e, p);
    return writeAll (w, bytes);
}

Result<UnlinkRequest> readUnlinkBody (Reader& r, const BasicHeader& basic)
{
    UnlinkRequest u;
    u.Basic = basic;
    return readRecord<submitBodySize> (r, u, [] (Decoder& d, UnlinkRequest& x) { unlinkBodyLayout (d, x); });
}

Status writeCmdUnlink (Writer& w, std::uint32_t sequence, std::uint32_t target)
{
    std::vector<std::uint8_t> bytes;
    Encoder e (bytes);
    // replyBasic also suits this request: device ID, direction and endpoint go out as zero, and
    // the target alone names the transfer.
    const UnlinkRequest u { replyBasic (cmdUnlink, sequence), target };
    basicLayout (e, u.Basic);
    unlinkBodyLayout (e, u);
    return writeAll (w, bytes);
}

// Builds a complete RET_SUBMIT without touching the stream, so a caller can still choose another
// answer when it fails. For isochronous requests actualLength is ignored in favour of the packets'
// sum; for failed ones both actualLength and data are ignored.
Result<std::vector<std::uint8_t>> encodeRetSubmit (const SubmitRequest& req, std::int32_t status,
                                                   std::uint32_t actualLength,
                                                   std::span<const std::uint8_t> data,
                                                   std::span<const IsoPacket> packets,
                                                   std::uint32_t errorCount)
{
    const bool iso = req.IsIsochronous();
    const bool in = req.Basic.Direction == dirIn;
    if (! iso && ! packets.empty())
        return errorf ("reply to seq {} carries {} descriptors for a non-isochronous request", req.Basic.Sequence,
                       packets.size());

    // Summed in 64 bits so that many large packets cannot wrap around and slip under the
    // maxTransferLength test below.
    std::uint64_t packetBytes = 0;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        const auto& p = packets[i];
        if (p.ActualLength > p.Length)
            return errorf ("reply to seq {}: packet {} actual length {} exceeds its length {}", req.Basic.Sequence, i,
                           p.ActualLength, p.Length);
        packetBytes += p.ActualLength;
    }

    // The client checks the actual length against the sum of the descriptors' actual lengths
    // and resets the connection when they differ, so for isochronous replies it is computed.
    std::uint32_t actual = 0;
    std::span<const std::uint8_t> payload;
    // A failed reply goes out with actual length 0 and no payload, so its descriptors, which are
    // still sent, must add up to 0 as well.
    if (status != statusOk)
    {
        if (packetBytes != 0)
            return errorf ("failed reply to seq {} has packets carrying {} bytes", req.Basic.Sequence, packetBytes);
    }
    else if (iso)
    {
        if (packetBytes > maxTransferLength)
            return errorf ("reply to seq {}: packets carry {} bytes", req.Basic.Sequence, packetBytes);
        actual = static_cast<std::uint32_t> (packetBytes);
        // The data may be longer than the sum, but its leading bytes are what is sent, so the
        // packets' bytes must lie back to back, not at their Offsets. Packets of 192, 0 and 188
        // bytes give an actual length of 380, and of a 576-byte buffer the first 380 bytes leave.
        if (in)
        {
            if (data.size() < packetBytes)
                return errorf ("reply to seq {}: {} data bytes for packets carrying {}", req.Basic.Sequence,
                               data.size(), packetBytes);
            payload = data.first (actual);
        }
        else if (! data.empty())
            return errorf ("reply to OUT seq {} carries {} data bytes", req.Basic.Sequence, data.size());
    }
    else
    {
        // The client reads actual-length bytes after an IN reply and none after an OUT one, so
        // an IN reply must carry exactly that many, none missing.
        actual = actualLength;
        // An OUT reply reports how much was taken but sends no bytes: 64 bytes accepted means
        // actual length 64 and an empty payload.
        if (in)
        {
            if (data.size() != actualLength)
                return errorf ("reply to seq {}: actual length {} but {} data bytes", req.Basic.Sequence,
                               actualLength, data.size());
            payload = data;
        }
        else if (! data.empty())
            return errorf ("reply to OUT seq {} carries {} data bytes", req.Basic.Sequence, data.size());
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve (urbHeaderSize + payload.size() + packets.size() * isoPacketSize);
    Encoder e (bytes);
    RetSubmitRecord head;
    head.Basic = replyBasic (retSubmit, req.Basic.Sequence);
    head.Status = status;
    head.ActualLength = actual;
    head.StartFrame = iso ? req.StartFrame : 0;
    // Not isochronous: the request's own 0 or 0xFFFFFFFF comes back, as the kernel's server
    // echoes it. A client that sizes replies as count x 16 (tshark does) misframes a
    // 0xFFFFFFFF it did not send itself.
    head.NumberOfPackets = iso ? static_cast<std::uint32_t> (packets.size()) : req.NumberOfPackets;
    head.ErrorCount = errorCount;
    basicLayout (e, head.Basic);
    retSubmitBodyLayout (e, head);
    e.raw (payload);
    for (const auto& p : packets)
        isoPacketLayout (e, p);
    return bytes;
}

// When encoding fails nothing has been written, so the stream is still at a record boundary; a
// failed writeAll gives no such assurance.
Status writeRetSubmit (Writer& w, const SubmitRequest& req, std::int32_t status, std::uint32_t actualLength,
                       std::span<const std::uint8_t> data, std::span<const IsoPacket> packets,
                       std::uint32_t errorCount)
{
    auto bytes = encodeRetSubmit (req, status, actualLength, data, packets, errorCount);
    if (! bytes)
        return bytes.error();
    return writeAll (w, *bytes);
}

// The caller must supply the direction of the original submit, since replies carry zero in that
// field and the reader could not otherwise tell whether data follows.
Result<RetSubmitRecord> readRetSubmitBody (Reader& r, const BasicHeader& basic, std::uint32_t direction)
{
    RetSubmitRecord head;
    head.Basic = basic;
    auto got = readRecord<submitBodySize> (r, std::move (head),
                                           [] (Decoder& d, RetSubmitRecord& x) { retSubmitBodyLayout (d, x); });
    if (! got)
        return got;
    // A reference into the result, so the data and descriptors filled in below are part of what is
    // returned.
    auto& rec = *got;
    if (auto s = checkTransferLength (rec.ActualLength); ! s)
        return s.error();
    if (auto s = checkPacketCount (rec.NumberOfPackets); ! s)
        return s.error();
    if (direction == dirIn && rec.ActualLength > 0)
    {
        auto data = readBytes (r, rec.ActualLength);
        if (! data)
            return data.error();
        rec.data = std::move (*data);
    }
    auto packets = readIsoPackets (r, rec.NumberOfPackets);
    if (! packets)
        return packets.error();
    rec.packets = std::move (*packets);
    return got;
}

// Only the sequence number of the request is used, and it must be the unlink's own, not that of
// its target.
Status writeRetUnlink (Writer& w, const BasicHeader& request, std::int32_t status)
{
    std::vector<std::uint8_t> bytes;
    Encoder e (bytes);
    const RetUnlinkRecord rec { replyBasic (retUnlink, request.Sequence), status };
    basicLayout (e, rec.Basic);
    retUnlinkBodyLayout (e, rec);
    return writeAll (w, bytes);
}

Result<RetUnlinkRecord> readRetUnlinkBody (Reader& r, const BasicHeader& basic)
{
    RetUnlinkRecord rec;
    rec.Basic = basic;
    return readRecord<submitBodySize> (r, rec, [] (Decoder& d, RetUnlinkRecord& x) { retUnlinkBodyLayout (d, x); });
}

} // namespace lunthe::usbip
