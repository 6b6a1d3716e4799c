// libFuzzer target: what the USB/IP client stand-in reads from a server: the import reply's
// operation header and device record, RET_SUBMIT / RET_UNLINK replies framed by the submits it
// remembers, and the descriptors it enumerates (device, configuration, strings). The first byte
// picks the reader. Replies and descriptors either read whole or fail with a reason.

#include "usb_config.h"
#include "wire.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

using namespace standin::usbip;

// FuzzedDataProvider takes integers and bools from the end of the input and byte runs from its
// front. The selector and the small parameters therefore do not shift the bytes that the readers
// parse.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in (data, size);
    switch (in.ConsumeIntegralInRange (0, 3))
    {
        case 0:
        {
            const auto header = in.ConsumeBytes<std::uint8_t> (opHeaderSize);
            // ConsumeBytes returns fewer bytes when the input runs short, and the fixed-size span
            // below needs exactly opHeaderSize of them.
            if (header.size() == opHeaderSize)
            {
                std::uint32_t status = 0;
                (void) checkOpHeader (std::span<const std::uint8_t, opHeaderSize> (header.data(), opHeaderSize), opRepImport, status);
            }
            const auto record = in.ConsumeRemainingBytes<std::uint8_t>();
            // A decoded path above 256 bytes or a bus ID above 32 counts as a failure; a record
            // that does not decode is fine.
            if (const auto d = decodeDeviceRecord (record); d && (d->path.size() > 256 || d->busID.size() > 32))
                std::abort();
            break;
        }
        case 1:
        {
            // Three remembered submits; replies to others are errors.
            SentSubmit sent[3];
            // A zero buffer length and zero packets are both possible here, so the edge cases of
            // reply framing are reached too.
            for (auto& s : sent)
            {
                s.direction = in.ConsumeBool() ? dirIn : dirOut;
                s.bufferLength = in.ConsumeIntegralInRange<std::uint32_t> (0, 4096);
                s.numberOfPackets = in.ConsumeBool() ? notIsochronous : in.ConsumeIntegralInRange<std::uint32_t> (0, 16);
            }
            const auto stream = in.ConsumeRemainingBytes<std::uint8_t>();
            std::size_t pos = 0;
            const ReadExact readExact = [&] (std::uint8_t* into, std::size_t n) {
                // pos never passes stream.size(), so the subtraction cannot wrap, while pos + n
                // could for a huge n. A refused read leaves pos where it was.
                if (n > stream.size() - pos)
                    return false;
                std::memcpy (into, stream.data() + pos, n);
                pos += n;
                return true;
            };
            const FindSent sentFor = [&] (std::uint32_t seq) -> std::optional<SentSubmit> {
                // Sequence numbers start at 1: seq 3 finds sent[2], while 0 and 4 find nothing.
                // Entries are not removed, so one submit can be answered repeatedly.
                if (seq >= 1 && seq <= 3)
                    return sent[seq - 1];
                return std::nullopt;
            };
            for (int replies = 0; replies < 8; ++replies)
            {
                // Both are fresh in each round, so a reason left by an earlier reply cannot hide a
                // failure that gives none.
                Reply reply;
                std::string error;
                if (! readReply (readExact, sentFor, reply, error))
                {
                    if (error.empty())
                        std::abort();
                    break;
                }
                if (reply.command == retSubmit && reply.data.size() > maxTransferBytes)
                    std::abort();
            }
            break;
        }
        case 2:
        {
            // The length range covers descriptors shorter and longer than the standard 18-byte
            // device descriptor.
            const auto device = in.ConsumeBytes<std::uint8_t> (in.ConsumeIntegralInRange<std::size_t> (0, 32));
            const auto configuration = in.ConsumeRemainingBytes<std::uint8_t>();
            std::string error;
            // The else below belongs to this if, since the loops hold no if of their own.
            if (const auto d = describeDevice (device, configuration, error))
                for (const bool input : { false, true })
                    for (const std::uint32_t rate : { 44100u, 48000u, 96000u })
                        (void) d->pick (input, rate);
            else if (error.empty())
                std::abort();
            break;
        }
        default:
        {
            const auto raw = in.ConsumeRemainingBytes<std::uint8_t>();
            (void) decodeStringDescriptor (raw);
            break;
        }
    }
    return 0;
}
