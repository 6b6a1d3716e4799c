// libFuzzer target: the transfer phase of an imported cable, CMD_SUBMIT and CMD_UNLINK records
// read from the client's stream (handed out in pieces, as a socket would) and served by a real
// cable device: control requests, playback and capture isochronous transfers, unlinks. The
// session must end at the end of the stream or at a malformed record, never read past its input,
// and keep its held transfers within the limits given (small here, so no input waits long).

#include "internal/audio/ring.h"
#include "internal/uac1/config.h"
#include "internal/uac1/device.h"
#include "internal/usbip/diagnostics.h"
#include "internal/usbip/stream.h"
#include "internal/usbip/transfer_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

using namespace lunthe;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0: the piece size of the stream; byte 1: the cable's speed, role and sample size.
    const std::size_t chunk = data[0] & 0x3F;
    auto cfg = uac1::DefaultConfig (1);
    cfg.HighSpeed = (data[1] & 1) != 0;
    cfg.Role = static_cast<uac1::Role> ((data[1] >> 1) % 3);
    cfg.Capture16BitAlt = (data[1] & 8) != 0;
    if ((data[1] & 16) != 0)
        cfg.Format.BitDepth = 16;

    auto ring = audio::NewRing (static_cast<int> (cfg.Format.MaxRate()) / 10 * cfg.Format.FrameSize());
    ring->SetFrameSize (cfg.Format.FrameSize());
    auto device = uac1::NewDeviceWithBuffer (1, cfg, 20, ring);
    if (! device)
        return 0;

    usbip::SpanReader reader (std::span<const std::uint8_t> (data + 2, size - 2), chunk);
    usbip::VectorWriter writer;
    const usbip::Logger quiet = [] (const std::string&) {};
    usbip::ServerDiagnostics diagnostics (quiet);
    usbip::SessionLimits limits;
    limits.maxHeldTransfers = 4;
    limits.maxHeldPackets = 64;
    usbip::TransferSession session ({ reader, writer, *device, quiet, diagnostics, std::make_shared<std::mutex>(), [] {}, limits });
    session.run();
    return 0;
}
