#pragma once

// One virtual USB Audio Class 1 sound device as the USB/IP server exports it: the answers to
// control transfers, the playback and capture rates, volume and mute, and the audio paths
// (playback through the pacer into the playback buffer, capture from the capture buffer).
//
// Lock order: the device lock may be held while the pacer's lock or a buffer's lock is
// taken, never the other way round. The rate observer can be called with the device lock
// held, so it must not call the device's locking operations itself.

#include "internal/audio/buffer.h"
#include "internal/audio/ring.h"
#include "internal/base/error.h"
#include "internal/uac1/config.h"
#include "internal/uac1/descriptors.h"
#include "internal/uac1/pacer.h"
#include "internal/uac1/timed_mutex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace lunthe::uac1
{

// The setup stage of a control transfer.
struct SetupPacket
{
    std::uint8_t RequestType = 0; // bmRequestType
    std::uint8_t Request = 0;     // bRequest
    std::uint16_t Value = 0;      // wValue
    std::uint16_t Index = 0;      // wIndex
    std::uint16_t Length = 0;     // wLength
};

// The first 8 bytes, little-endian; fewer fail with "setup packet too short".
Result<SetupPacket> ParseSetup (std::span<const std::uint8_t> b);

inline constexpr std::int32_t statusOK = 0;
inline constexpr std::int32_t statusStall = -32;

// The answer to a control transfer: the reply bytes, cut to wLength, and 0 or statusStall.
struct ControlReply
{
    Bytes Data;
    std::int32_t Status = statusOK;
};

// Told of the playback rate whenever the host or the engine sets it.
using RateObserver = std::function<void (std::uint32_t rate)>;

// Feature-unit volume bounds in 1/256 dB, as reported to the host.
inline constexpr std::int16_t volumeMin = static_cast<std::int16_t> (0xC400); // -60 dB
inline constexpr std::int16_t volumeMax = 0;                                   // 0 dB
inline constexpr std::int16_t volumeRes = 0x0100;                              // 1 dB

class Device;

// A device with its own buffers. With one of play and capture given, the other takes the
// same buffer; with neither, the device makes a private ring sized from latencyMS
// (10..2000 ms at the largest rate) and uses it both ways. A null clock means the steady clock.
Result<std::shared_ptr<Device>> NewDeviceWithBuffers (int number, const Config& cfg, int latencyMS,
                                                      std::shared_ptr<audio::Buffer> play,
                                                      std::shared_ptr<audio::Buffer> capture,
                                                      std::shared_ptr<PacerClock> clock = nullptr);

// A looped cable: the one ring carries playback and capture and is also the shared Buffer.
Result<std::shared_ptr<Device>> NewDeviceWithBuffer (int number, const Config& cfg, int latencyMS,
                                                     std::shared_ptr<audio::Ring> buf,
                                                     std::shared_ptr<PacerClock> clock = nullptr);

class Device
{
    struct token
    {
    };

public:
    Device (token, int number, uac1::Descriptors descriptors, std::shared_ptr<audio::Buffer> shared,
            std::shared_ptr<audio::Buffer> play, std::shared_ptr<audio::Buffer> capture, std::shared_ptr<PacerClock> clock);
    // Stops and joins the pacer's release task.
    ~Device();

    Device (const Device&) = delete;
    Device& operator= (const Device&) = delete;

    const int Number;          // cable number, from 1
    const std::string BusID;   // "1-<Number>"
    const uac1::Descriptors Descriptors;
    // Used for a direction whose own buffer is empty; may be empty.
    const std::shared_ptr<audio::Buffer> Buffer;
    const std::shared_ptr<audio::Buffer> PlayBuffer; // may be empty
    const std::shared_ptr<audio::Buffer> CapBuffer;  // may be empty

    const std::string& Product() const { return Descriptors.Config.Product; }
    bool HighSpeed() const { return Descriptors.Config.HighSpeed; }
    const uac1::Format& Format() const { return Descriptors.Config.Format; }

    // Bytes per frame on the wire of the stream in use: playback when it is active, else
    // capture; 0 when neither streams. The 16-bit alternate setting has 2 bytes a sample.
    int FrameSize() const;
    // Bytes per frame the host reads on the capture stream; 0 while capture is not active.
    int CaptureFrameSize() const;
    // Bytes one packet of the capture endpoint carries in its current alternate setting
    // (wMaxPacketSize, high-bandwidth transactions counted); 0 while capture is not active.
    int CaptureMaxPacketBytes() const;
    // The isochronous service interval.
    std::chrono::nanoseconds PacketCadence() const;
    std::chrono::milliseconds LockHeldFor() const { return mu.HeldFor(); }

    // Answers a control transfer; `out` is the data stage of an OUT transfer.
    ControlReply HandleControl (const SetupPacket& setup, std::span<const std::uint8_t> out);

    void SetRateObserver (RateObserver observer);

    std::uint32_t SampleRate() const;
    // The capture rate, or the playback rate while no capture rate is set.
    std::uint32_t CaptureRate() const;

    // The engine follows a rate Windows set: false for 0 or an unlisted rate. A new rate
    // resets the playback buffers and arms the fade-in; the observer is told outside the lock.
    bool ForceSampleRate (std::uint32_t rate);
    // The same without reset or fade; the observer is told even when the rate is unchanged.
    bool ForceSampleRateQuiet (std::uint32_t rate);

    bool PlaybackActive() const;
    bool CaptureActive() const;

    // Bytes of one isochronous interval at the playback rate in whole frames of the stream
    // in use, as the endpoint descriptors size them; at least 1.
    int BytesPerInterval() const;

    // Playback audio from the host: 0 while playback is not active, else the length of p
    // (also when there is no buffer and the audio is dropped). One call at a time.
    int WritePlayback (std::span<const std::uint8_t> p);

    // Fills p with capture audio (zeros where there is none) and returns the bytes that came
    // from the buffer; 0 with p zeroed while capture is not active.
    int ReadCapture (std::span<std::uint8_t> p);

private:
    friend Result<std::shared_ptr<Device>> NewDeviceWithBuffers (int, const Config&, int, std::shared_ptr<audio::Buffer>,
                                                                 std::shared_ptr<audio::Buffer>, std::shared_ptr<PacerClock>);
    friend Result<std::shared_ptr<Device>> NewDeviceWithBuffer (int, const Config&, int, std::shared_ptr<audio::Ring>,
                                                                std::shared_ptr<PacerClock>);

    // The buffers are fixed at construction, so references stay valid as long as the device.
    const std::shared_ptr<audio::Buffer>& playbackBuffer() const { return PlayBuffer ? PlayBuffer : Buffer; }
    const std::shared_ptr<audio::Buffer>& captureBuffer() const { return CapBuffer ? CapBuffer : Buffer; }
    template <typename Fn>
    void eachBuffer (Fn fn) const;
    void resetPlaybackBuffers() const;
    int bufferFrameUnit() const;

    // Callers hold mu.
    std::uint8_t interfaceAltLocked (std::uint8_t iface) const;
    int activeFrameSizeLocked() const;
    int streamFrameSize (std::uint8_t alt) const;
    bool playbackActiveLocked() const;
    bool captureActiveLocked() const;
    void armFadeInLocked();
    ControlReply standardRequestLocked (const SetupPacket& s, std::span<const std::uint8_t> out);
    ControlReply setInterfaceLocked (std::uint8_t iface, std::uint8_t alt);
    ControlReply classRequestLocked (const SetupPacket& s, std::span<const std::uint8_t> out);
    ControlReply samplingFrequencyLocked (const SetupPacket& s, std::span<const std::uint8_t> out);
    ControlReply featureUnitLocked (const SetupPacket& s, std::span<const std::uint8_t> out);

    // The playback path: used without the lock by the one WritePlayback running.
    std::span<const std::uint8_t> widenToFormat (std::span<const std::uint8_t> p);
    std::span<const std::uint8_t> applyVolume (std::span<const std::uint8_t> p, int frame, float target);
    // The fade-in after a playback (re)start as WritePlayback found it under the lock.
    struct playbackFade
    {
        int frames = 0;
        int total = 0;
        std::uint64_t arms = 0;
    };
    std::span<const std::uint8_t> applyPlaybackFadeIn (std::span<const std::uint8_t> p, int frame, playbackFade fade);
    // Whether the volume and fade stages would only scale every 24-bit sample of p by gainNow:
    // the gain has settled on a target other than unity, no fade runs and p is whole frames.
    bool onlySteadyGain (std::span<const std::uint8_t> p, int frame, float target, const playbackFade& fade) const;
    // The capture fade-in after silence, on audio in the configured format; rate is the
    // device's sample rate as the read found it, idle whether it found no silence counted and
    // no fade running.
    void applyFadeIn (std::span<std::uint8_t> p, std::size_t n, std::uint32_t rate, bool idle);

    const InterfacePair interfaces;
    // What the capture buffer offers besides Buffer, looked up once: the buffers never change.
    audio::TargetFramesSetter* const captureTargetSetter;

    mutable timedMutex mu;
    std::uint8_t configuration = 0;
    std::map<std::uint8_t, std::uint8_t> altSetting;
    std::uint32_t sampleRate = 0;
    std::uint32_t captureRate = 0;
    bool mute = false;
    std::int16_t volume = 0;
    RateObserver rateObserver;
    int fadeInTotal = 0;
    int fadeInFrames = 0;
    std::uint64_t fadeInArms = 0; // a fade armed while one runs is not overwritten by its end
    int fadeLeft = 0;
    int fadeTotal = 0;
    std::int64_t silentBytes = 0;

    // The gain of the last volume and mute seen, so a packet does not recompute it.
    std::int16_t targetVolume = 0;
    bool targetMute = false;
    bool targetKnown = false;
    float targetGain = 1.0f;

    float gainNow = 1.0f;
    bool gainInit = false;
    std::vector<std::uint8_t> gainBuf;
    std::vector<std::uint8_t> fadeBuf;
    std::vector<std::uint8_t> widenBuf;

    // Capture transfers may overlap; their conversion scratch is shared under this lock,
    // which is taken before (never while holding) the device lock.
    std::mutex captureMu;
    std::vector<std::uint8_t> captureBuf;

    // Last: stopped first.
    playbackPacer pacer;
};

// 0 when muted or at -127 dB and below, else 10^(dB/20).
float volumeToGain (std::int16_t volume, bool muted);

} // namespace lunthe::uac1
