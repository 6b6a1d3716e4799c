/*
 * Checks the USB/IP record readers and writers against fixed wire bytes, against each other in
 * round trips, and against truncated, absurd and random input. Writers fill a VectorWriter whose
 * bytes are compared with hex strings, and readers take the same kind of bytes back from a
 * SpanReader. A URB is read in two steps: the basic header first, then the body reader that needs
 * that parsed header. After a good parse the tests look for zero remaining bytes, because an
 * unread byte would shift the next record on a connection. Refusal tests add an AllocationProbe
 * around the reader to see how much memory a false length made it request.
 */
#include "internal/usbip/management.h"
#include "internal/usbip/urb.h"

#include "allocation_probe.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <new>
#include <numeric>
#include <random>

namespace lunthe::usbip
{
namespace
{

using namespace testing;

// Upper bound, 262144 bytes, for the largest single allocation while a reader handles bad input. A
// reader that reserved an announced 16 MiB before the data arrived would exceed it 64 times over.
constexpr std::size_t smallAllocation = 256 * 1024;

// The 18-byte device descriptor of a cable: USB 2.0, class defined per interface, max packet
// 64, vendor 0x1209, product 0xCA03, release 1.00, string indices 1 2 3, one configuration.
const Bytes cableDeviceDescriptor = hex ("12 01 0002 00 00 00 40 0912 03CA 0001 01 02 03 01");

// Leaves highSpeed at its default, which exports as speed 2, the value in the fixed import reply.
// A test that needs the other speed sets the flag itself.
DeviceFacts cableFacts (std::string_view busId, std::uint32_t number, bool playback, bool capture)
{
    DeviceFacts f;
    f.busId = busId;
    f.number = number;
    f.deviceDescriptor = cableDeviceDescriptor;
    f.hasPlayback = playback;
    f.hasCapture = capture;
    return f;
}

// Uses EXPECT rather than ASSERT because a fatal googletest assertion can only stand in a function
// that returns void.
ExportedDevice cable (std::string_view busId, std::uint32_t number, bool playback = true, bool capture = true)
{
    auto x = exportDevice (cableFacts (busId, number, playback, capture));
    EXPECT_TRUE (x.ok());
    return *x;
}

// Collects what one writer call produces in a fresh VectorWriter, so the result holds that record
// alone. A failed write is reported with its message and the test goes on with whatever bytes were
// collected. Tests that expect a refusal or count writes use a VectorWriter directly.
Bytes written (const std::function<Status (Writer&)>& write)
{
    VectorWriter w;
    auto s = write (w);
    EXPECT_TRUE (s.ok()) << s.error().message();
    return w.bytes;
}

// ---- fixed byte strings written from the kernel's protocol description ----

TEST (ManagementRecords, DevlistRequestFromProtocolText)
{
    // Eight bytes in big-endian order: version 0x0111, code 0x8005, status 0. The same string is
    // used for reading and writing, so a mistake shared by both directions cannot cancel itself
    // out as it could in a round trip.
    const auto wire = hex ("0111 8005 00000000");
    SpanReader r (wire);
    auto h = readOpHeader (r);
    ASSERT_TRUE (h.ok()) << h.error().message();
    EXPECT_EQ (*h, (OpHeader { 0x0111, opReqDevlist, 0 }));
    EXPECT_EQ (written ([] (Writer& w) { return writeOpHeader (w, opReqDevlist, 0); }), wire);
}

TEST (ManagementRecords, ImportRequestFromProtocolText)
{
    // The bus ID field is 32 bytes wide: three characters and 29 zeros. The reader has to drop the
    // padding to return "1-3", and the writer has to put it back, for 40 bytes in all.
    const auto wire = hex ("0111 8003 00000000") + text ("1-3") + zeros (29);
    SpanReader r (wire);
    auto h = readOpHeader (r);
    ASSERT_TRUE (h.ok());
    EXPECT_EQ (h->Code, opReqImport);
    auto bus = readImportBusID (r);
    ASSERT_TRUE (bus.ok());
    EXPECT_EQ (*bus, "1-3");
    EXPECT_EQ (written ([] (Writer& w) { return writeImportRequest (w, "1-3"); }), wire);
}

// The device record's fields at the offsets the protocol text gives (0x108 bus ID, 0x128
// busnum ... 0x13F bNumInterfaces, counted from the start of the import reply).
const Bytes importReplyFor13 = hex ("0111 0003 00000000")
                             + text ("/sys/devices/platform/tesk-audio-virtual-cables/1-3")
                             + zeros (256 - 51)
                             + hex ("31 2D 33") + zeros (29)
                             + hex ("00000001 00000003 00000002 1209 CA03 0100 00 00 00 01 01 03");

TEST (ManagementRecords, ImportReplyMatchesProtocolText)
{
    // The record is 312 bytes: 256 for the path, 32 for the bus ID, 12 for three 32-bit numbers, 6
    // for three 16-bit ones and 6 single bytes. With the 8-byte header the reply is 320. Checking
    // this first separates a slip in the hand-written string from a fault in the writer.
    ASSERT_EQ (importReplyFor13.size(), 8 + usbDeviceSize);
    const auto x = cable ("1-3", 3);
    EXPECT_EQ (written ([&] (Writer& w) { return writeImportReply (w, &x.device); }), importReplyFor13);

    SpanReader r (importReplyFor13);
    auto reply = readImportReply (r);
    ASSERT_TRUE (reply.ok()) << reply.error().message();
    EXPECT_EQ (reply->status, 0u);
    ASSERT_TRUE (reply->device.has_value());
    EXPECT_EQ (*reply->device, x.device);
    // The descriptor stores the vendor as 09 12, low byte first, while the record carries 12 09.
    // These two checks pin the numeric values, so a missed byte swap shows up here as 0x0912.
    EXPECT_EQ (reply->device->idVendor, 0x1209);
    EXPECT_EQ (reply->device->idProduct, 0xCA03);
    EXPECT_EQ (r.remaining(), 0u);
}

TEST (ManagementRecords, ImportReplyForUnknownBusIsStatusOneAlone)
{
    const auto wire = hex ("0111 0003 00000001");
    // A null device pointer selects the failure reply: status 1 and nothing after the 8-byte
    // header. The reader must stop there too, since waiting for the 312-byte record would hang or
    // fail on a real connection.
    EXPECT_EQ (written ([] (Writer& w) { return writeImportReply (w, nullptr); }), wire);
    SpanReader r (wire);
    auto reply = readImportReply (r);
    ASSERT_TRUE (reply.ok());
    EXPECT_EQ (reply->status, 1u);
    EXPECT_FALSE (reply->device.has_value());
}

// The exported interface list has one entry that is present in all three cases and one more for
// each direction the cable offers. Playback plus capture gives three interfaces, a single
// direction gives two.
TEST (ManagementRecords, DeviceListInterfacesFollowEachDevice)
{
    struct Case
    {
        bool playback, capture;
        Bytes interfaces;
    };
    const Case cases[] = {
        { true, true, hex ("01010000 01020000 01020000") },
        { true, false, hex ("01010000 01020000") },
        { false, true, hex ("01010000 01020000") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "playback " << c.playback << " capture " << c.capture);
        const auto x = cable ("1-1", 1, c.playback, c.capture);
        // Each interface takes 4 bytes on the wire, so 12 expected bytes mean a count of 3 and 8
        // bytes mean 2.
        EXPECT_EQ (x.device.bNumInterfaces, c.interfaces.size() / 4);
        const auto wire = written ([&] (Writer& w) { return writeDeviceList (w, std::span (&x, 1)); });
        // header, count 1, the 312-byte record ending in bNumInterfaces, then the interfaces.
        ASSERT_EQ (wire.size(), 12 + usbDeviceSize + c.interfaces.size());
        EXPECT_EQ (Bytes (wire.begin(), wire.begin() + 12), hex ("0111 0005 00000000 00000001"));
        // The count sits in the last byte of the device record, at index 12 + 312 - 1 = 323. A
        // client uses it to know how many 4-byte entries to read next, so it must agree with the
        // bytes that follow.
        EXPECT_EQ (wire[12 + usbDeviceSize - 1], c.interfaces.size() / 4);
        // The cast makes the size signed before it is negated; negating the unsigned size would
        // wrap to a huge value instead of stepping back from the end.
        EXPECT_EQ (Bytes (wire.end() - static_cast<long> (c.interfaces.size()), wire.end()), c.interfaces);
    }
}

TEST (ManagementRecords, ExportedDeviceSpeedAndTooShortDescriptor)
{
    auto facts = cableFacts ("1-2", 2, true, true);
    facts.highSpeed = true;
    EXPECT_EQ (exportDevice (facts)->device.speed, 3u);
    facts.highSpeed = false;
    EXPECT_EQ (exportDevice (facts)->device.speed, 2u);
    // One byte short of the 18 a device descriptor has. The last byte is the configuration count,
    // so the export has to fail rather than fill that field from nothing.
    facts.deviceDescriptor = std::span (cableDeviceDescriptor).first (17);
    EXPECT_FALSE (exportDevice (facts).ok());
}

// Both texts are longer than their fields, 40 against 32 and 300 against 256. After the cut they
// fill the field to its last byte with no terminating zero, so the reader must stop at the field
// width and not depend on finding a zero.
TEST (ManagementRecords, LongTextsAreCutToTheirFields)
{
    auto x = cable ("1-3", 3);
    x.device.busId = std::string (40, 'b');
    x.device.path = std::string (300, 'p');
    const auto rWire = written ([&] (Writer& w) { return writeUSBDevice (w, x.device); });
    SpanReader r (rWire);
    auto back = readUSBDevice (r);
    ASSERT_TRUE (back.ok());
    EXPECT_EQ (back->busId, std::string (32, 'b'));
    EXPECT_EQ (back->path, std::string (256, 'p'));
}

// The captured interrupt transfers of the protocol text's example.
TEST (UrbRecords, InterruptExchangeFromProtocolText)
{
    // A 48-byte submit: 20 bytes of basic header, then 28 bytes of flags, length, start frame,
    // packet count, interval and setup. The packet count is 0 here, which must count as
    // non-isochronous just as noIsoPackets does.
    const auto cmdIn = hex ("00000001 00000d05 0001000f 00000001 00000001 00000200 00000040 ffffffff 00000000 "
                            "00000004 00000000 00000000");
    SpanReader r (cmdIn);
    auto basic = readBasicHeader (r);
    ASSERT_TRUE (basic.ok());
    EXPECT_EQ (*basic, (BasicHeader { cmdSubmit, 0xd05, 0x1000f, dirIn, 1 }));
    auto sub = readSubmit (r, *basic);
    ASSERT_TRUE (sub.ok()) << sub.error().message();
    EXPECT_EQ (sub->req.TransferFlags, 0x200u);
    EXPECT_EQ (sub->req.TransferBufferLength, 0x40u);
    EXPECT_FALSE (sub->req.IsIsochronous());
    // The length of 0x40 is how much the host wants back. For an IN request no data follows the
    // header, so reading 64 bytes here would swallow the next record.
    EXPECT_TRUE (sub->out.empty());
    EXPECT_EQ (r.remaining(), 0u);

    const auto payload = hex ("ffffffff860011a784ce5ae2123763612891b102010000040000000000000000000000000000000000"
                              "0000000000000000000000000000000000000000000000");
    ASSERT_EQ (payload.size(), 64u);
    const auto retIn = hex ("00000003 00000d05 00000000 00000000 00000000 00000000 00000040 ffffffff 00000000 "
                            "00000000 00000000 00000000")
                     + payload;
    SpanReader rr (retIn);
    auto rb = readBasicHeader (rr);
    ASSERT_TRUE (rb.ok());
    // The reply's own header has zero for device, direction and endpoint, so the direction must
    // come from the request the caller remembers. With dirIn the reader takes ActualLength bytes
    // of data after the 48-byte header.
    auto ret = readRetSubmitBody (rr, *rb, dirIn);
    ASSERT_TRUE (ret.ok()) << ret.error().message();
    EXPECT_EQ (ret->Basic.Command, retSubmit);
    EXPECT_EQ (ret->ActualLength, 0x40u);
    EXPECT_EQ (ret->data, payload);
    EXPECT_EQ (rr.remaining(), 0u);
}

// Eight three-byte groups, 24 bytes, with rising values so that a shifted or reordered copy is
// visible. It must stay above isoOutSubmit, which copies it during static initialisation;
// namespace-scope objects in one source file are initialised from top to bottom.
const Bytes isoOutData = hex ("000001 000002 000003 000004 000005 000006 000007 000008");

// CMD_SUBMIT for playback: OUT on endpoint 1, 24 bytes in two 12-byte packets, data then
// descriptors, as the protocol text lays them out.
const Bytes isoOutSubmit = hex ("00000001 00000010 00010003 00000000 00000001"
                                "00000000 00000018 00000007 00000002 00000001 0000000000000000")
                         + isoOutData
                         + hex ("00000000 0000000c 00000000 00000000"
                                "0000000c 0000000c 00000000 00000000");

// The wire is 48 header bytes, 24 data bytes and two 16-byte descriptors, 104 in all. The reader
// needs TransferBufferLength to find where the descriptors begin, and NumberOfPackets to know
// where the record ends.
TEST (UrbRecords, IsochronousOutSubmitFromProtocolText)
{
    SpanReader r (isoOutSubmit);
    auto basic = readBasicHeader (r);
    ASSERT_TRUE (basic.ok());
    auto sub = readSubmit (r, *basic);
    ASSERT_TRUE (sub.ok()) << sub.error().message();
    EXPECT_EQ (sub->req.Basic, (BasicHeader { cmdSubmit, 0x10, 0x10003, dirOut, 1 }));
    EXPECT_EQ (sub->req.TransferBufferLength, 24u);
    EXPECT_EQ (sub->req.StartFrame, 7u);
    EXPECT_TRUE (sub->req.IsIsochronous());
    EXPECT_EQ (sub->out, isoOutData);
    ASSERT_EQ (sub->packets.size(), 2u);
    // Fields are offset, length, actual length and status. The second packet starts at 12, where
    // the first one ends; the last two fields are zero in a request because they hold results.
    EXPECT_EQ (sub->packets[1], (IsoPacket { 12, 12, 0, 0 }));
    EXPECT_EQ (r.remaining(), 0u);
}

TEST (UrbRecords, InSubmitCarriesNoDataWhateverItsLength)
{
    // Capture: IN on endpoint 2, 192 bytes asked for in 2 packets; only descriptors follow.
    const auto wire = hex ("00000001 00000011 00010003 00000001 00000002"
                           "00000000 000000c0 00000000 00000002 00000001 0000000000000000"
                           "00000000 00000060 00000000 00000000"
                           "00000060 00000060 00000000 00000000");
    SpanReader r (wire);
    auto basic = readBasicHeader (r);
    auto sub = readSubmit (r, *basic);
    ASSERT_TRUE (sub.ok()) << sub.error().message();
    // 192 bytes are requested as 2 packets of 96. The descriptors come straight after the header,
    // so a reader that took 192 data bytes first would run past the end of the 32 descriptor
    // bytes.
    EXPECT_TRUE (sub->out.empty());
    EXPECT_EQ (sub->packets.size(), 2u);
    EXPECT_EQ (r.remaining(), 0u);
}

TEST (UrbRecords, UnlinkAndRetUnlinkFromProtocolText)
{
    // The record has two sequence numbers: 0x12 for the unlink itself and 0x11 for the submit it
    // cancels. The 24 zero bytes pad it to the 48 bytes of a submit header, and the reader must
    // consume them or the next record would start inside the padding.
    const auto cmd = hex ("00000002 00000012 00010003 00000000 00000000 00000011") + zeros (24);
    SpanReader r (cmd);
    auto basic = readBasicHeader (r);
    ASSERT_TRUE (basic.ok());
    EXPECT_EQ (basic->Command, cmdUnlink);
    auto u = readUnlinkBody (r, *basic);
    ASSERT_TRUE (u.ok());
    EXPECT_EQ (u->Basic.Sequence, 0x12u);
    EXPECT_EQ (u->Target, 0x11u);
    EXPECT_EQ (r.remaining(), 0u);

    // -ECONNRESET is -104 = 0xFFFFFF98; the reply carries the unlink's own sequence number.
    EXPECT_EQ (written ([&] (Writer& w) { return writeRetUnlink (w, *basic, statusConnReset); }),
               hex ("00000004 00000012 00000000 00000000 00000000 ffffff98") + zeros (24));
    // The same record with status 0, to show that the writer passes the caller's status through
    // and that nothing else in the reply depends on it.
    EXPECT_EQ (written ([&] (Writer& w) { return writeRetUnlink (w, *basic, 0); }),
               hex ("00000004 00000012 00000000 00000000 00000000 00000000") + zeros (24));
}

TEST (UrbRecords, IsochronousInReplyFromProtocolText)
{
    SubmitRequest req;
    // Device 0x10003, direction and endpoint are set to non-zero values on purpose: the expected
    // reply has zeros in those three places, and only the sequence number 0x20 is carried over.
    req.Basic = { cmdSubmit, 0x20, 0x10003, dirIn, 2 };
    req.TransferBufferLength = 24;
    req.StartFrame = 5;
    req.NumberOfPackets = 2;
    const IsoPacket packets[] = { { 0, 12, 12, 0 }, { 12, 12, 12, 0 } };
    const auto data = isoOutData;
    // Data comes before the descriptors, in the same order as in an OUT submit. The start frame 5
    // and the packet count 2 are taken from the request, not passed in by the caller.
    EXPECT_EQ (written ([&] (Writer& w) { return writeRetSubmit (w, req, 0, 24, data, packets, 0); }),
               hex ("00000003 00000020 00000000 00000000 00000000"
                    "00000000 00000018 00000005 00000002 00000000 0000000000000000")
                   + data
                   + hex ("00000000 0000000c 0000000c 00000000"
                          "0000000c 0000000c 0000000c 00000000"));
}

// ---- round trips ----

TEST (ManagementRecords, DeviceListRoundTrip)
{
    // The devices have 3, 2 and 2 interfaces. The reader can find the next device only by using
    // each record's own count, so a fixed stride would go wrong at the second device.
    std::vector<ExportedDevice> devices { cable ("1-1", 1), cable ("1-2", 2, true, false), cable ("1-3", 3, false, true) };
    // Changed by hand so that the three records differ in these fields and a value taken from the
    // wrong device fails the comparison.
    devices[1].device.speed = 3;
    devices[2].device.bcdDevice = 0xBEEF;
    const auto wire = written ([&] (Writer& w) { return writeDeviceList (w, devices); });
    // Chunks of 1 and 7 bytes make fields arrive in parts, so the reader has to keep reading until
    // a field is full instead of treating a short read as the end.
    for (std::size_t chunk : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 7 } })
    {
        SpanReader r (wire, chunk);
        auto back = readDeviceList (r);
        ASSERT_TRUE (back.ok()) << back.error().message();
        EXPECT_EQ (*back, devices);
        EXPECT_EQ (r.remaining(), 0u);
    }

    // An empty list is a valid reply with count 0. The reader must return success with no devices,
    // which is different from a failed read.
    const auto emptyWire = written ([] (Writer& w) { return writeDeviceList (w, {}); });
    SpanReader empty (emptyWire);
    auto none = readDeviceList (empty);
    ASSERT_TRUE (none.ok());
    EXPECT_TRUE (none->empty());
}

// The record still says 3 interfaces while only 2 remain. If that were sent, a reader would take
// the first 4 bytes of whatever follows as the third interface. The check comes before any output,
// so the writer has received nothing.
TEST (ManagementRecords, DeviceListRefusesInconsistentInterfaceCount)
{
    auto x = cable ("1-1", 1);
    x.interfaces.pop_back();
    VectorWriter w;
    EXPECT_FALSE (writeDeviceList (w, std::span (&x, 1)).ok());
    EXPECT_TRUE (w.bytes.empty());
}

// One submit with the parts that travel after its header. For IN requests out stays empty even
// when the request has a length, and packets has as many entries as NumberOfPackets, or none when
// that is noIsoPackets.
struct SubmitCase
{
    const char* name;
    SubmitRequest req;
    Bytes out;
    std::vector<IsoPacket> packets;
};

// Later tests pick entries by position: 0 control IN, 1 control OUT, 2 zero packets, 3 isochronous
// OUT, 4 isochronous IN. Add new cases at the end, since inserting one earlier would silently give
// those tests another request.
std::vector<SubmitCase> submitCases()
{
    auto make = [] (std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t length, std::uint32_t packets)
    {
        SubmitRequest r;
        r.Basic = { cmdSubmit, seq, 0x10002, dir, ep };
        r.TransferFlags = 0x204;
        r.TransferBufferLength = length;
        // Set on non-isochronous requests as well, so the reply tests can tell an echoed start
        // frame from one written as 0.
        r.StartFrame = 0xABCD;
        r.NumberOfPackets = packets;
        r.Interval = 1;
        return r;
    };
    // Eight adjacent packets with offsets 0, 192, 384 and so on up to 1344, covering 8 * 192 =
    // 1536 bytes without gaps.
    std::vector<IsoPacket> eight;
    for (std::uint32_t i = 0; i < 8; ++i)
        eight.push_back ({ i * 192, 192, 0, 0 });
    Bytes pcm (8 * 192);
    // The values wrap from 255 to 0, which is well defined for an unsigned byte. Packets are 192
    // bytes long, so packet 0 starts with 1, packet 1 with 193 and packet 2 with 129, and data
    // moved by one packet does not compare equal.
    std::iota (pcm.begin(), pcm.end(), std::uint8_t { 1 });

    auto control = make (1, dirIn, 0, 18, noIsoPackets);
    // The last two setup bytes, 12 00, give the length low byte first: 18, the same as the
    // transfer length passed to make. The OUT request below does likewise with 03 00 and its 3
    // data bytes.
    control.Setup = { 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00 };
    auto setRate = make (2, dirOut, 0, 3, noIsoPackets);
    setRate.Setup = { 0x22, 0x01, 0x00, 0x01, 0x01, 0x00, 0x03, 0x00 };

    return {
        { "control IN", control, {}, {} },
        { "control OUT with data", setRate, hex ("80BB00"), {} },
        { "zero packets is not isochronous", make (3, dirIn, 1, 0, 0), {}, {} },
        { "isochronous OUT", make (0xFFFFFFFF, dirOut, 1, 8 * 192, 8), pcm, eight },
        { "isochronous IN", make (0x80000000, dirIn, 2, 8 * 192, 8), {}, eight },
        { "OUT of length 0", make (5, dirOut, 1, 0, noIsoPackets), {}, {} },
    };
}

TEST (UrbRecords, SubmitRoundTrip)
{
    for (const auto& c : submitCases())
    {
        SCOPED_TRACE (c.name);
        const auto wire = written ([&] (Writer& w) { return writeCmdSubmit (w, c.req, c.out, c.packets); });
        // Isochronous OUT gives 48 + 1536 + 8 * 16 = 1712 bytes. Isochronous IN leaves out the
        // data and gives 176, although its header carries the same length of 1536.
        EXPECT_EQ (wire.size(), urbHeaderSize + c.out.size() + c.packets.size() * isoPacketSize);
        SpanReader r (wire, 5); // short reads, as from a socket
        auto basic = readBasicHeader (r);
        ASSERT_TRUE (basic.ok());
        auto back = readSubmit (r, *basic);
        ASSERT_TRUE (back.ok()) << back.error().message();
        EXPECT_EQ (back->req, c.req);
        EXPECT_EQ (back->out, c.out);
        EXPECT_EQ (back->packets, c.packets);
        EXPECT_EQ (r.remaining(), 0u);
    }
}

TEST (UrbRecords, UnlinkRoundTrip)
{
    // The first number is the unlink's own sequence, the second the one it cancels. They differ by
    // one so that a swap is caught, and both have the top bit set so that a signed conversion
    // would show.
    const auto rWire = written ([] (Writer& w) { return writeCmdUnlink (w, 0xFFFFFFFF, 0xFFFFFFFE); });
    SpanReader r (rWire);
    auto basic = readBasicHeader (r);
    auto u = readUnlinkBody (r, *basic);
    ASSERT_TRUE (u.ok());
    EXPECT_EQ (u->Basic.Sequence, 0xFFFFFFFFu);
    EXPECT_EQ (u->Target, 0xFFFFFFFEu);

    const auto rrWire = written ([&] (Writer& w) { return writeRetUnlink (w, *basic, statusConnReset); });
    SpanReader rr (rrWire);
    auto rb = readBasicHeader (rr);
    auto ret = readRetUnlinkBody (rr, *rb);
    ASSERT_TRUE (ret.ok());
    EXPECT_EQ (ret->Basic, (BasicHeader { retUnlink, 0xFFFFFFFF, 0, 0, 0 }));
    EXPECT_EQ (ret->Status, statusConnReset);
    EXPECT_EQ (rr.remaining(), 0u);
}

// Writes a reply, reads it back and returns the parsed record for the caller's own checks. What
// holds for every reply is checked here: one write, no bytes left over, and a header that carries
// only the command and the request's sequence number.
RetSubmitRecord roundTripRet (const SubmitRequest& req, std::int32_t status, std::uint32_t actual, const Bytes& data,
                              std::span<const IsoPacket> packets, std::uint32_t errorCount)
{
    // Used directly instead of written(), which returns just the bytes and would lose the count of
    // writes.
    VectorWriter w;
    auto s = writeRetSubmit (w, req, status, actual, data, packets, errorCount);
    EXPECT_TRUE (s.ok()) << s.error().message();
    EXPECT_EQ (w.writes, 1) << "a reply leaves in one write";
    SpanReader r (w.bytes);
    auto basic = readBasicHeader (r);
    EXPECT_TRUE (basic.ok());
    auto rec = readRetSubmitBody (r, *basic, req.Basic.Direction);
    EXPECT_TRUE (rec.ok()) << rec.error().message();
    EXPECT_EQ (r.remaining(), 0u);
    EXPECT_EQ (rec->Basic, (BasicHeader { retSubmit, req.Basic.Sequence, 0, 0, 0 }));
    return *rec;
}

TEST (UrbRecords, RetSubmitRoundTrip)
{
    // Kept in a named variable because the blocks below hold references to its elements.
    auto cases = submitCases();
    {
        SCOPED_TRACE ("control IN answered with its descriptor");
        const auto& c = cases[0];
        const auto desc = cableDeviceDescriptor;
        auto rec = roundTripRet (c.req, 0, 18, desc, {}, 0);
        EXPECT_EQ (rec.Status, 0);
        EXPECT_EQ (rec.ActualLength, 18u);
        EXPECT_EQ (rec.data, desc);
        // The request had start frame 0xABCD, yet the reply says 0: the start frame is echoed for
        // isochronous requests only. The packet count is different, as noIsoPackets comes back
        // unchanged.
        EXPECT_EQ (rec.StartFrame, 0u);
        EXPECT_EQ (rec.NumberOfPackets, noIsoPackets);
    }
    {
        SCOPED_TRACE ("control OUT: the length of the OUT data, no data back");
        auto rec = roundTripRet (cases[1].req, 0, 3, {}, {}, 0);
        EXPECT_EQ (rec.ActualLength, 3u);
        EXPECT_TRUE (rec.data.empty());
    }
    {
        SCOPED_TRACE ("a request with 0 packets is answered as non-isochronous, with its own 0");
        auto rec = roundTripRet (cases[2].req, 0, 0, {}, {}, 0);
        EXPECT_EQ (rec.NumberOfPackets, 0u);
    }
    {
        SCOPED_TRACE ("isochronous OUT: packets echoed with their results, start frame echoed");
        const auto& c = cases[3];
        auto packets = c.packets;
        // Marks each packet as fully transferred. The sum is 8 * 192 = 1536, which must equal the
        // reply's ActualLength even though an OUT reply carries no data bytes.
        for (auto& p : packets)
            p.ActualLength = p.Length;
        auto rec = roundTripRet (c.req, 0, static_cast<std::uint32_t> (c.out.size()), {}, packets, 0);
        EXPECT_EQ (rec.ActualLength, c.out.size());
        EXPECT_EQ (rec.StartFrame, 0xABCDu);
        EXPECT_EQ (rec.NumberOfPackets, 8u);
        EXPECT_EQ (rec.packets, packets);
        EXPECT_TRUE (rec.data.empty());
    }
}

TEST (UrbRecords, FailedIsochronousReplyKeepsItsDescriptors)
{
    auto c = submitCases()[4];
    auto packets = c.packets;
    for (auto& p : packets)
        p.Status = statusConnReset;
    // The caller offers an actual length of 999 and two data bytes, but the packets' actual
    // lengths add up to 0. The reply therefore says 0 and carries no data, while the error count
    // and all eight descriptors still go out, because the client reads them by the packet count.
    auto rec = roundTripRet (c.req, statusConnReset, 999, hex ("0102"), packets, 8);
    EXPECT_EQ (rec.Status, statusConnReset);
    EXPECT_EQ (rec.ActualLength, 0u);
    EXPECT_TRUE (rec.data.empty());
    EXPECT_EQ (rec.ErrorCount, 8u);
    EXPECT_EQ (rec.packets, packets);
}

// The client adds up the descriptors' actual lengths and drops the connection when the sum
// is not the record's actual length, so the writer takes the sum for isochronous replies.
TEST (UrbRecords, IsoInReplyActualLengthIsSumOfPacketActualLengths)
{
    auto c = submitCases()[4]; // 8 packets of 192 bytes, IN
    {
        SCOPED_TRACE ("no streaming interface active: every packet 0 bytes, silence offered per packet");
        auto packets = c.packets;
        // Eight bytes of silence are offered and the length argument is 8, yet the packets claim
        // nothing. Sending either would break the match between record and descriptors, so both
        // are dropped.
        auto rec = roundTripRet (c.req, 0, 8, zeros (8), packets, 0);
        EXPECT_EQ (rec.ActualLength, 0u);
        EXPECT_TRUE (rec.data.empty());
    }
    {
        SCOPED_TRACE ("packets carry 184 or 192 bytes; more data offered than they carry");
        auto packets = c.packets;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            // Four packets of 192 and four of 184 bytes make 768 + 736 = 1504, less than the 1536
            // passed in as both length and data.
            packets[i].ActualLength = i % 2 == 0 ? 192 : 184;
            sum += packets[i].ActualLength;
        }
        Bytes data (8 * 192);
        std::iota (data.begin(), data.end(), std::uint8_t { 0 });
        auto rec = roundTripRet (c.req, 0, 8 * 192, data, packets, 0);
        EXPECT_EQ (rec.ActualLength, sum);
        // The data goes out as one unbroken run from the start of the buffer. It is not picked
        // from each packet's offset, so a caller must pack short packets together without gaps
        // before handing them over.
        EXPECT_EQ (rec.data, Bytes (data.begin(), data.begin() + sum));
        std::uint32_t packetSum = 0;
        for (const auto& p : rec.packets)
            packetSum += p.ActualLength;
        EXPECT_EQ (packetSum, rec.ActualLength);
    }
    {
        SCOPED_TRACE ("fewer data bytes than the packets claim is refused");
        auto packets = c.packets;
        packets[0].ActualLength = 192;
        VectorWriter w;
        // The packets add up to 192 but only 100 bytes are there. Extra data can be cut off,
        // missing data cannot be made up, so the writer refuses before anything is sent.
        EXPECT_FALSE (writeRetSubmit (w, c.req, 0, 192, zeros (100), packets, 0).ok());
        EXPECT_TRUE (w.bytes.empty());
    }
    {
        SCOPED_TRACE ("a packet claiming more than its length is refused");
        auto packets = c.packets;
        // One more than the packet's length of 192. The data and length arguments are both 193 so
        // that they agree with the sum, which leaves the per-packet limit as the reason to refuse.
        packets[3].ActualLength = 193;
        VectorWriter w;
        EXPECT_FALSE (writeRetSubmit (w, c.req, 0, 193, zeros (193), packets, 0).ok());
    }
}

TEST (UrbRecords, RetSubmitRefusesRecordsThatWouldDesynchroniseTheClient)
{
    auto cases = submitCases();
    // Shared by all the calls below, so the one check at the end shows that none of them sent part
    // of a record before refusing.
    VectorWriter w;
    const IsoPacket one[] = { { 0, 4, 0, 0 } };
    // descriptors on a non-isochronous reply
    EXPECT_FALSE (writeRetSubmit (w, cases[0].req, 0, 0, {}, one, 0).ok());
    // data on a reply to an OUT request: the client reads none
    EXPECT_FALSE (writeRetSubmit (w, cases[1].req, 0, 3, hex ("010203"), {}, 0).ok());
    // IN data whose size is not the actual length, also none at all
    EXPECT_FALSE (writeRetSubmit (w, cases[0].req, 0, 18, hex ("0102"), {}, 0).ok());
    // ActualLength is 18 with no bytes at all. An empty buffer is not a shorthand for "no data to
    // report" on an IN reply; the client would wait for 18 bytes.
    EXPECT_FALSE (writeRetSubmit (w, cases[0].req, 0, 18, {}, {}, 0).ok());
    // a failed isochronous reply whose packets still carry bytes
    auto packets = cases[4].packets;
    // A single byte in one packet is enough: with an error status the reply has no data, so the
    // descriptors must add up to 0.
    packets[0].ActualLength = 1;
    EXPECT_FALSE (writeRetSubmit (w, cases[4].req, statusConnReset, 0, {}, packets, 8).ok());
    EXPECT_TRUE (w.bytes.empty());
}

// ---- refusals ----

TEST (RecordRefusals, TruncatedRecordsFailAndOnlyAnEmptyStreamIsACleanEnd)
{
    const auto opHeader = hex ("0111 8005 00000000");
    // Zero bytes mean the peer closed between records, which a caller may treat as a normal end.
    // From 1 to 7 bytes the header was cut off, and that must be a different error.
    for (std::size_t n = 0; n < opHeader.size(); ++n)
    {
        SpanReader r { std::span (opHeader).first (n) };
        auto h = readOpHeader (r);
        ASSERT_FALSE (h.ok());
        EXPECT_EQ (isEndOfStream (h.error()), n == 0) << n;
    }
    for (std::size_t n = 0; n < isoOutSubmit.size(); ++n)
    {
        SCOPED_TRACE (n);
        SpanReader r { std::span (isoOutSubmit).first (n) };
        auto basic = readBasicHeader (r);
        if (! basic.ok())
        {
            EXPECT_EQ (isEndOfStream (basic.error()), n == 0);
            continue;
        }
        // Reached from 20 bytes on, when the basic header is complete. Even at exactly 20, where
        // no body byte has arrived, the end counts as unexpected, because a header has already
        // promised the rest of the record.
        auto sub = readSubmit (r, *basic);
        ASSERT_FALSE (sub.ok());
        EXPECT_EQ (sub.error().message(), "unexpected end of stream");
    }
    const auto reply = importReplyFor13;
    // Three cuts: after a header whose status 0 promises a device, inside the path field, and one
    // byte before the end at 319 of 320.
    for (std::size_t n : { std::size_t { 8 }, std::size_t { 100 }, reply.size() - 1 })
    {
        SpanReader r { std::span (reply).first (n) };
        EXPECT_FALSE (readImportReply (r).ok()) << n;
    }
}

TEST (RecordRefusals, WrongVersionIsNamed)
{
    const auto wire = hex ("0110 8005 00000000");
    SpanReader r (wire);
    auto h = readOpHeader (r);
    ASSERT_FALSE (h.ok());
    EXPECT_EQ (h.error().message(), "unsupported USB/IP version 0x0110");
}

// Sequence 9, device 0 and endpoint 1 are repeated as literal bytes in headerBytes, so both
// functions must change together.
SubmitRequest header (std::uint32_t dir, std::uint32_t length, std::uint32_t packets)
{
    SubmitRequest r;
    r.Basic = { cmdSubmit, 9, 0, dir, 1 };
    r.TransferBufferLength = length;
    r.NumberOfPackets = packets;
    return r;
}

// Just the 48-byte header of a submit; what follows it is up to the case.
Bytes headerBytes (const SubmitRequest& r)
{
    // Built by hand so that the refused values do not depend on a writer accepting them. Of the
    // request, only direction, length and packet count are used. The direction is written as a
    // single low byte and so must stay below 256; the other two are split into four bytes, high
    // byte first.
    return hex ("00000001 00000009 00000000") + Bytes { 0, 0, 0, static_cast<std::uint8_t> (r.Basic.Direction) }
         + hex ("00000001 00000000")
         + Bytes { static_cast<std::uint8_t> (r.TransferBufferLength >> 24), static_cast<std::uint8_t> (r.TransferBufferLength >> 16),
                   static_cast<std::uint8_t> (r.TransferBufferLength >> 8), static_cast<std::uint8_t> (r.TransferBufferLength) }
         + zeros (4)
         + Bytes { static_cast<std::uint8_t> (r.NumberOfPackets >> 24), static_cast<std::uint8_t> (r.NumberOfPackets >> 16),
                   static_cast<std::uint8_t> (r.NumberOfPackets >> 8), static_cast<std::uint8_t> (r.NumberOfPackets) }
         + zeros (12);
}

// Parses one submit and reports the largest allocation the readers made. The probe starts after
// the caller has built the wire bytes, so those are not measured. largest is left untouched when
// the basic header fails, so the caller must set it beforehand.
Result<ParsedSubmit> parse (const Bytes& wire, std::size_t& largest)
{
    AllocationProbe probe;
    SpanReader r (wire);
    auto basic = readBasicHeader (r);
    if (! basic)
        return basic.error();
    auto sub = readSubmit (r, *basic);
    largest = probe.largest();
    return sub;
}

// The probe must see every form of allocation: under a sanitizer the array, aligned and
// nothrow forms come from the runtime unless the probe replaces them too, and a probe that
// sees nothing lets every allocation test pass.
TEST (RecordRefusals, TheAllocationProbeSeesEveryFormOfNew)
{
    // An alignment of 64 is above the usual default for new, which makes the compiler call the
    // aligned forms of operator new. 50000 elements of 64 bytes are 3200000 bytes, enough to pass
    // the common limit of 3000000.
    struct alignas (64) Wide
    {
        std::uint8_t b[64];
    };
    // Kept where the compiler cannot see it, or it may leave out a new and delete pair.
    static void* volatile escape = nullptr;
    const std::vector<std::pair<const char*, std::function<void()>>> forms {
        { "scalar", [] { auto* p = new std::array<std::uint8_t, 3000000>; escape = p; delete p; } },
        { "array", [] { auto* p = new std::uint8_t[3000000]; escape = p; delete[] p; } },
        { "nothrow array", [] { auto* p = new (std::nothrow) std::uint8_t[3000000]; escape = p; delete[] p; } },
        { "aligned array", [] { auto* p = new Wide[50000]; escape = p; delete[] p; } },
        { "vector", [] { std::vector<std::uint8_t> v (3000000, 1); escape = v.data(); } },
    };
    for (const auto& [name, allocate] : forms)
    {
        // A new probe for each form, so the size seen for one cannot hide that the next was
        // missed.
        AllocationProbe probe;
        allocate();
        EXPECT_GE (probe.largest(), 3000000u) << name;
    }
    EXPECT_NE (escape, nullptr);
    AllocationProbe probe;
    {
        // Must be declared before the vector, inside the same block: the allocation then happens
        // while counting is paused, and counting resumes at the closing brace.
        const NotCounted paused;
        std::vector<std::uint8_t> v (3000000, 1);
    }
    EXPECT_LT (probe.largest(), 3000000u) << "a paused thread is not counted";
}

TEST (RecordRefusals, AbsurdLengthsAndCountsAreRefusedWithoutLargeAllocations)
{
    struct Case
    {
        const char* name;
        Bytes wire;
        const char* error; // nullptr: accepted
    };
    // The limits are tested one step beyond: 0x1000001 is 16 MiB plus one byte, and 4097 is one
    // packet above the accepted 4096. The cases that announce a permitted size but send little
    // must fail on the missing bytes, and the small allocation bound then shows that the buffer
    // was not reserved at the announced size.
    const Case cases[] = {
        { "length above 16 MiB", headerBytes (header (dirOut, 0x1000001, noIsoPackets)), "invalid transfer length 16777217" },
        { "length 0xFFFFFFFF", headerBytes (header (dirIn, 0xFFFFFFFF, noIsoPackets)), "invalid transfer length 4294967295" },
        { "4097 packets", headerBytes (header (dirIn, 0, 4097)), "invalid isochronous packet count 4097" },
        { "0x7FFFFFFF packets", headerBytes (header (dirIn, 0, 0x7FFFFFFF)), "invalid isochronous packet count 2147483647" },
        { "direction 2", headerBytes (header (2, 0, noIsoPackets)), "invalid direction 2" },
        { "16 MiB announced, 10 bytes sent", headerBytes (header (dirOut, 0x1000000, noIsoPackets)) + zeros (10),
          "unexpected end of stream" },
        { "4096 packets announced, one sent", headerBytes (header (dirIn, 0, 4096)) + zeros (16), "unexpected end of stream" },
        { "4096 packets", headerBytes (header (dirIn, 0, 4096)) + zeros (4096 * 16), nullptr },
        { "no packets (0xFFFFFFFF)", headerBytes (header (dirIn, 64, noIsoPackets)), nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::size_t largest = 0;
        auto sub = parse (c.wire, largest);
        if (c.error == nullptr)
            EXPECT_TRUE (sub.ok()) << sub.error().message();
        else
        {
            ASSERT_FALSE (sub.ok());
            EXPECT_EQ (sub.error().message(), c.error);
            EXPECT_LT (largest, smallAllocation);
        }
    }
}

TEST (RecordRefusals, SixteenMebibyteOutSubmitIsAccepted)
{
    // Exactly the limit of 16777216 bytes, which must still pass. It arrives in pieces of at most
    // 65536 bytes, so the reader needs at least 256 reads for the data.
    auto wire = headerBytes (header (dirOut, 0x1000000, noIsoPackets));
    wire.resize (wire.size() + 0x1000000, 0x5A);
    SpanReader r (wire, 65536);
    auto basic = readBasicHeader (r);
    auto sub = readSubmit (r, *basic);
    ASSERT_TRUE (sub.ok()) << sub.error().message();
    EXPECT_EQ (sub->out.size(), 0x1000000u);
    // The fill value is not zero, so a buffer that was sized correctly but not filled to its end
    // would fail here.
    EXPECT_EQ (sub->out.back(), 0x5A);
}

TEST (RecordRefusals, AbsurdCountsInRepliesAreRefused)
{
    {
        // The 64 zero bytes after the count make sure there is something to read, and the expected
        // message shows that the count itself was refused.
        const auto wire = hex ("0111 0005 00000000 FFFFFFFF") + zeros (64);
        AllocationProbe probe;
        SpanReader r (wire);
        auto list = readDeviceList (r);
        ASSERT_FALSE (list.ok());
        EXPECT_EQ (list.error().message(), "invalid device count 4294967295");
        EXPECT_LT (probe.largest(), smallAllocation);
    }
    {
        // 1000 devices announced, none sent: refused at the first record, nothing reserved.
        const auto wire = hex ("0111 0005 00000000 000003E8");
        AllocationProbe probe;
        SpanReader r (wire);
        EXPECT_FALSE (readDeviceList (r).ok());
        EXPECT_LT (probe.largest(), smallAllocation);
    }
    {
        const auto wire = hex ("00000003 00000001 00000000 00000000 00000000 00000000 7FFFFFFF 00000000 FFFFFFFF "
                               "00000000 0000000000000000");
        SpanReader r (wire);
        auto basic = readBasicHeader (r);
        // The direction is IN, so the reader would otherwise take 0x7FFFFFFF bytes of data. The
        // same length limit applies to replies as to requests.
        auto rec = readRetSubmitBody (r, *basic, dirIn);
        ASSERT_FALSE (rec.ok());
        EXPECT_EQ (rec.error().message(), "invalid transfer length 2147483647");
    }
    {
        // A well-formed header with the code of the other reply. The reader must check the code
        // before the status, since status 0 would otherwise lead it to read a device record.
        const auto devlistCode = hex ("0111 0005 00000000");
        SpanReader r (devlistCode);
        auto reply = readImportReply (r);
        ASSERT_FALSE (reply.ok());
        EXPECT_EQ (reply.error().message(), "unexpected reply code 0x0005");
    }
}

// Random bytes never crash a reader, never make it allocate much, and a record that parses
// consumed only bytes that were there.
TEST (RecordRefusals, GarbageNeverCrashesOrAllocatesLarge)
{
    // A fixed seed makes a failing round repeatable with the same standard library. The
    // distributions may give other values with another library, so the round number alone does not
    // identify the bytes there.
    std::mt19937 rng (20240607);
    std::uniform_int_distribution<int> byte (0, 255);
    std::uniform_int_distribution<int> len (0, 200);
    for (int round = 0; round < 3000; ++round)
    {
        Bytes wire (static_cast<std::size_t> (len (rng)));
        for (auto& b : wire)
            b = static_cast<std::uint8_t> (byte (rng));
        // Half the rounds get a plausible command so the submit reader runs deep.
        if (round % 2 == 0 && wire.size() >= 20)
        {
            wire[0] = wire[1] = wire[2] = 0;
            wire[3] = 1;
            wire[12] = wire[13] = wire[14] = 0;
            // Even rounds divide into OUT when the round is a multiple of 4 and IN otherwise, so
            // both paths after the header are exercised. The size check above guarantees that
            // these indexes exist.
            wire[15] = static_cast<std::uint8_t> (round % 4 == 0 ? dirOut : dirIn);
        }
        AllocationProbe probe;
        SpanReader r (wire);
        if (auto basic = readBasicHeader (r); basic.ok())
            (void) readSubmit (r, *basic);
        // Each reader gets a new SpanReader over the same bytes, so all of them start at the first
        // byte and not where the previous one stopped.
        SpanReader m (wire);
        (void) readDeviceList (m);
        SpanReader i (wire);
        (void) readImportReply (i);
        ASSERT_LT (probe.largest(), smallAllocation) << "round " << round;
    }
}

// ---- streams ----

struct ScriptedWriter final : Writer
{
    // Results handed out in order, one for each call. Once they are used up, every further call
    // accepts all the bytes it is given.
    std::vector<Result<std::size_t>> script;
    std::size_t calls = 0;
    Result<std::size_t> write (std::span<const std::uint8_t> b) override
    {
        // calls is both the index into the script and the total count. A scripted result ignores
        // the size of the buffer, so a test must not script more bytes than are left to write.
        if (calls < script.size())
            return script[calls++];
        ++calls;
        return b.size();
    }
};

TEST (Streams, WriteAllRepeatsShortWritesAndNamesFailures)
{
    const auto bytes = hex ("0102030405");
    {
        ScriptedWriter w;
        // Of 5 bytes the first call takes 2 and the second 1; the third is not scripted and takes
        // the remaining 2, which gives the 3 calls expected below.
        w.script = { std::size_t { 2 }, std::size_t { 1 } };
        EXPECT_TRUE (writeAll (w, bytes).ok());
        EXPECT_EQ (w.calls, 3u);
    }
    {
        ScriptedWriter w;
        // A write that takes 0 bytes without an error must end the loop as a failure, because
        // repeating it might never make progress.
        w.script = { std::size_t { 2 }, std::size_t { 0 } };
        auto s = writeAll (w, bytes);
        ASSERT_FALSE (s.ok());
        EXPECT_EQ (s.error().message(), "short write");
    }
    {
        ScriptedWriter w;
        // The writer's own error has to come through with its message unchanged, so that a caller
        // can tell a lost connection from a short write.
        w.script = { Result<std::size_t> (errorf ("connection reset by peer")) };
        auto s = writeAll (w, bytes);
        ASSERT_FALSE (s.ok());
        EXPECT_EQ (s.error().message(), "connection reset by peer");
    }
}

} // namespace
} // namespace lunthe::usbip
