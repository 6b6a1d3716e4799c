// libFuzzer target: the management phase of a USB/IP connection as the server reads it (the
// operation header, then an import's bus ID), and the reply records a client reads, over a
// stream handed out in pieces as a socket would. A record either reads whole or fails; no read
// past the input and no allocation the input did not pay for.

#include "internal/usbip/management.h"
#include "internal/usbip/stream.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace lunthe::usbip;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the piece size (0: whole) and which reply reader runs after the header.
    const std::size_t chunk = data[0] & 0x1F;
    const int replyReader = data[0] >> 5;
    const std::span<const std::uint8_t> bytes (data + 1, size - 1);

    {
        SpanReader server (bytes, chunk);
        if (auto header = readOpHeader (server); header && header->Code == opReqImport)
            if (auto busId = readImportBusID (server))
                if (busId->size() > busIdSize)
                    __builtin_trap();
    }

    SpanReader client (bytes, chunk);
    switch (replyReader % 3)
    {
        case 0:
            if (auto h = readOpHeader (client))
                (void) readDeviceList (client);
            break;
        case 1: (void) readImportReply (client); break;
        default: (void) readUSBDevice (client); break;
    }
    return 0;
}
