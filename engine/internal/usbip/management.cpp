/*
 * Translates the USB/IP management records between structs and wire bytes. One layout template per
 * record lists its fields; run with an Encoder it writes them, with a Decoder it reads them, so
 * both directions share one field order. The writers build their whole message in memory and hand
 * it to send in one piece. The reply readers check the header first, then read what its status and
 * the counts announce, and return the first error they meet. exportDevice fills the records from a
 * device's facts.
 */
#include "internal/usbip/management.h"

#include "internal/usbip/byte_order.h"

#include <array>

namespace lunthe::usbip
{

namespace
{

constexpr std::string_view devicePathPrefix = "/sys/devices/platform/tesk-audio-virtual-cables/";
constexpr std::size_t deviceDescriptorSize = 18;

// Record layouts, in wire order; Io is an Encoder (record const) or a Decoder.

template <class Io, class Header>
void opHeaderLayout (Io& io, Header& h)
{
    io.u16 (h.Version);
    io.u16 (h.Code);
    io.u32 (h.Status);
}

template <class Io, class Device>
void usbDeviceLayout (Io& io, Device& d)
{
    // Text of 256 + 32 bytes, three 32-bit, three 16-bit and six 8-bit fields make up the 312 of
    // usbDeviceSize; a field added here must change that constant too.
    io.text (d.path, pathSize);
    io.text (d.busId, busIdSize);
    io.u32 (d.busNum);
    io.u32 (d.devNum);
    io.u32 (d.speed);
    io.u16 (d.idVendor);
    io.u16 (d.idProduct);
    io.u16 (d.bcdDevice);
    io.u8 (d.bDeviceClass);
    io.u8 (d.bDeviceSubClass);
    io.u8 (d.bDeviceProtocol);
    io.u8 (d.bConfigurationValue);
    io.u8 (d.bNumConfigurations);
    io.u8 (d.bNumInterfaces);
}

template <class Io, class Interface>
void interfaceLayout (Io& io, Interface& i)
{
    io.u8 (i.bInterfaceClass);
    io.u8 (i.bInterfaceSubClass);
    io.u8 (i.bInterfaceProtocol);
    // Keeps the record at interfaceRecordSize; without it the writer's next record would start one
    // byte early.
    io.pad (1);
}

template <class Io>
void busIdLayout (Io& io, auto& busId)
{
    io.text (busId, busIdSize);
}

void encodeOpHeader (Encoder& e, std::uint16_t code, std::uint32_t status)
{
    const OpHeader h { protocolVersion, code, status };
    opHeaderLayout (e, h);
}

Status send (Writer& w, const std::vector<std::uint8_t>& bytes) { return writeAll (w, bytes); }

std::uint16_t littleEndian16 (std::span<const std::uint8_t> b, std::size_t at)
{
    // The caller must make sure that at + 1 lies inside b. The bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t> (b[at] | b[at + 1] << 8);
}

Result<OpHeader> readReplyHeader (Reader& r, std::uint16_t code)
{
    auto h = readOpHeader (r);
    if (! h)
        return h.error();
    // Only the code is judged here. A non-zero status is an error to readDeviceList but an
    // ordinary result to readImportReply.
    if (h->Code != code)
        return errorf ("unexpected reply code 0x{:04x}", h->Code);
    return h;
}

} // namespace

Result<ExportedDevice> exportDevice (const DeviceFacts& f)
{
    const auto& dd = f.deviceDescriptor;
    // Checked before any indexing, since the highest offset read below is 17; bytes past the 18th
    // are ignored.
    if (dd.size() < deviceDescriptorSize)
        return errorf ("device descriptor of {} bytes is too short", dd.size());

    ExportedDevice x;
    auto& d = x.device;
    d.path = std::string (devicePathPrefix) + std::string (f.busId);
    d.busId = std::string (f.busId);
    d.busNum = 1;
    d.devNum = f.number;
    d.speed = f.highSpeed ? 3 : 2;
    d.idVendor = littleEndian16 (dd, 8);
    d.idProduct = littleEndian16 (dd, 10);
    d.bcdDevice = littleEndian16 (dd, 12);
    d.bDeviceClass = dd[4];
    d.bDeviceSubClass = dd[5];
    d.bDeviceProtocol = dd[6];
    d.bConfigurationValue = 1;
    d.bNumConfigurations = dd[17];

    x.interfaces.push_back ({ 1, 1, 0 }); // audio control
    // Playback and capture add identical streaming records, so a lone one does not tell which side
    // it stands for.
    if (f.hasPlayback)
        x.interfaces.push_back ({ 1, 2, 0 });
    if (f.hasCapture)
        x.interfaces.push_back ({ 1, 2, 0 });
    // Taken from the list itself, 1 to 3 here, so that the count check in writeDeviceList holds
    // for devices built by this function.
    d.bNumInterfaces = static_cast<std::uint8_t> (x.interfaces.size());
    return x;
}

Result<OpHeader> readOpHeader (Reader& r)
{
    auto h = readRecord<opHeaderSize> (r, OpHeader {}, [] (Decoder& d, OpHeader& x) { opHeaderLayout (d, x); }, true);
    if (! h)
        return h;
    if (h->Version != protocolVersion)
        return errorf ("unsupported USB/IP version 0x{:04x}", h->Version);
    return h;
}

Status writeOpHeader (Writer& w, std::uint16_t code, std::uint32_t status)
{
    std::vector<std::uint8_t> out;
    Encoder e (out);
    encodeOpHeader (e, code, status);
    return send (w, out);
}

Result<std::string> readImportBusID (Reader& r)
{
    // Expects the operation header to have been read already; the bus ID is all that is taken from
    // the stream here.
    return readRecord<busIdSize> (r, std::string {}, [] (Decoder& d, std::string& x) { busIdLayout (d, x); });
}

Status writeImportRequest (Writer& w, std::string_view busId)
{
    std::vector<std::uint8_t> out;
    Encoder e (out);
    encodeOpHeader (e, opReqImport, 0);
    const std::string id (busId);
    busIdLayout (e, id);
    return send (w, out);
}

Result<UsbDevice> readUSBDevice (Reader& r)
{
    return readRecord<usbDeviceSize> (r, UsbDevice {}, [] (Decoder& d, UsbDevice& x) { usbDeviceLayout (d, x); });
}

Status writeUSBDevice (Writer& w, const UsbDevice& d)
{
    std::vector<std::uint8_t> out;
    Encoder e (out);
    usbDeviceLayout (e, d);
    return send (w, out);
}

Result<std::vector<ExportedDevice>> readDeviceList (Reader& r)
{
    auto h = readReplyHeader (r, opRepDevlist);
    if (! h)
        return h.error();
    if (h->Status != 0)
        return errorf ("device list refused with status {}", h->Status);

    auto countField = readRecord<4> (r, std::uint32_t { 0 }, [] (Decoder& d, std::uint32_t& x) { d.u32 (x); });
    if (! countField)
        return countField.error();
    const auto count = *countField;
    // Checked before the loop, so a corrupt count cannot make it collect records by the million.
    // 1024 still passes, and 0 gives an empty list.
    if (count > maxListedDevices)
        return errorf ("invalid device count {}", count);

    std::vector<ExportedDevice> devices;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        auto dev = readUSBDevice (r);
        if (! dev)
            return dev.error();
        ExportedDevice x { std::move (*dev), {} };
        for (int k = 0; k < x.device.bNumInterfaces; ++k)
        {
            auto rec = readRecord<interfaceRecordSize> (
                r, InterfaceRecord {}, [] (Decoder& d, InterfaceRecord& y) { interfaceLayout (d, y); });
            // A failure in any record discards the devices read so far; the caller gets the whole
            // list or an error.
            if (! rec)
                return rec.error();
            x.interfaces.push_back (*rec);
        }
        devices.push_back (std::move (x));
    }
    return devices;
}

Status writeDeviceList (Writer& w, std::span<const ExportedDevice> devices)
{
    // Nothing reaches w until the whole list is encoded, so a mismatch in a later device returns
    // an error without leaving half a reply on the stream.
    std::vector<std::uint8_t> out;
    Encoder e (out);
    encodeOpHeader (e, opRepDevlist, 0);
    e.u32 (static_cast<std::uint32_t> (devices.size()));
    for (const auto& x : devices)
    {
        // The client reads exactly bNumInterfaces records; any other count desynchronises it.
        if (x.interfaces.size() != x.device.bNumInterfaces)
            return errorf ("device {} has {} interface records but bNumInterfaces {}", x.device.busId,
                           x.interfaces.size(), x.device.bNumInterfaces);
        usbDeviceLayout (e, x.device);
        for (const auto& i : x.interfaces)
            interfaceLayout (e, i);
    }
    return send (w, out);
}

Result<ImportReply> readImportReply (Reader& r)
{
    auto h = readReplyHeader (r, opRepImport);
    if (! h)
        return h.error();
    ImportReply reply;
    reply.status = h->Status;
    // A refusal ends with its header, so reading a record after one would take bytes that are not
    // part of this reply.
    if (reply.status == 0)
    {
        auto d = readUSBDevice (r);
        if (! d)
            return d.error();
        reply.device = std::move (*d);
    }
    return reply;
}

Status writeImportReply (Writer& w, const UsbDevice* device, std::uint32_t refusal)
{
    std::vector<std::uint8_t> out;
    Encoder e (out);
    // refusal is ignored when a device is given. Without one it must not be 0, because
    // readImportReply takes status 0 to mean that a device record follows.
    encodeOpHeader (e, opRepImport, device != nullptr ? 0 : refusal);
    if (device != nullptr)
        usbDeviceLayout (e, *device);
    return send (w, out);
}

} // namespace lunthe::usbip
