#pragma once

// Records a cable's capture side the way a Windows recording client does: isochronous IN
// transfers of several packets, a few in flight, each packet asking for the frames its slot of
// time holds (the exact running total, as for playback). The samples are kept as floats, at most
// ten minutes, and written as a WAV file.

#include "host_connection.h"
#include "out_stream.h"
#include "usb_config.h"
#include "wav_file.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace standin::usbip
{

class InStream
{
public:
    InStream (HostConnection& connection, StreamingAlternate alternate, bool highSpeed, std::uint32_t rate,
              int transfersInFlight = 3, int packetsPerTransfer = 6);
    ~InStream();

    bool start (std::string& error);
    void stop();

    std::uint64_t framesReceived() const { return receivedFrames.load(); }
    WavData recording() const;

private:
    void submitNext();
    void onComplete (std::uint32_t seq, const Reply& r);

    HostConnection& connection;
    StreamingAlternate alternate;
    std::uint32_t packetMicros;
    std::uint32_t sampleRate;
    int transferCount, packets;

    InFlightTransfers inFlight;
    std::uint64_t nextPacket = 0;
    std::vector<float> samples;
    std::atomic<std::uint64_t> receivedFrames { 0 };
};

} // namespace standin::usbip
