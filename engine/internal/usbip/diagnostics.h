#pragma once

// The USB/IP server's diagnostic lines besides its operational log: the transfer trace, the
// isochronous parameter lines, and the capture and playback checks switched on by
// "TESK_CAPLOG" and "TESK_DUMP". One ServerDiagnostics belongs to one server; its counters
// are shared by all of the server's connections and tasks. Rate-limited lines are written by
// the task that wins a compare-and-swap of the last-time value, so each appears at most once
// per interval across all tasks.

#include "internal/audio/level.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/urb.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace lunthe::usbip
{

// "bmRequestType=0x%02X bRequest=0x%02X wValue=0x%04X wIndex=0x%04X wLength=%d" of a raw
// setup packet (its 16-bit fields little-endian, as USB sends them).
std::string describeSetup (const std::array<std::uint8_t, 8>& setup);
// "IN" for 1, "OUT" for anything else.
std::string directionName (std::uint32_t direction);
// "none" for 0xFFFFFFFF, else the count.
std::string packetCountName (std::uint32_t count);

// Signed 24-bit little-endian samples from every whole 3-byte group; min and max start at 0.
using Pcm24Stats = audio::Level24;
inline Pcm24Stats pcm24Stats (std::span<const std::uint8_t> bytes) { return audio::MeasureLevel24 (bytes); }
// dBFS; digital silence reads about -240.
double rmsLevelDb (const Pcm24Stats& s);
double peakLevelDb (const Pcm24Stats& s);

// What the capture branch knows after one capture read.
struct CaptureTransfer
{
    std::string_view busId;
    int sampleRate = 0;
    int frameSize = 0;                 // active frame size; 0 while no streaming interface is active
    std::span<const std::uint8_t> data; // the reply's bytes
    std::size_t got = 0;               // bytes the capture read returned; 0 when capture was off
    std::size_t packets = 0;
};

class ServerDiagnostics
{
public:
    using UnixMillis = std::function<std::int64_t()>;

    explicit ServerDiagnostics (Logger logger, UnixMillis clock = systemUnixMillis);

    // Every submit, before it is processed: control submits always, the others while they
    // are among the first 20 of the server or a multiple of 500.
    void traceSubmit (std::string_view busId, const SubmitRequest& req);

    // Every isochronous submit: the first four of the server's life get a parameter line.
    void noteIsoParams (std::string_view busId, const SubmitRequest& req, std::chrono::nanoseconds packetDuration,
                        bool highSpeed, int isoInterval);

    // After each capture read: "CAPSHORT" and "CAPZERO" with "TESK_CAPLOG", "DUMPCAP" with
    // "TESK_DUMP".
    void captureDiagnostics (const CaptureTransfer& t);

    // Each OUT payload while playback is active, with "TESK_DUMP": the one-time byte line
    // and, every 2 s, "DUMPPCM" with the payload written to "tesk-playback-<bus ID>.bin" in
    // the temporary folder.
    void playbackDiagnostics (std::string_view busId, std::span<const std::uint8_t> payload);

    static std::int64_t systemUnixMillis();

private:
    // True for the one caller that moves last from at least gapMs ago to now.
    bool claim (std::atomic<std::int64_t>& last, std::int64_t now, std::int64_t gapMs);

    Logger log;
    UnixMillis clock;

    std::atomic<std::uint64_t> urbCount { 0 };
    std::atomic<std::uint64_t> isoLogged { 0 };
    std::atomic<std::uint32_t> dumped { 0 };
    std::atomic<std::int64_t> lastDumpAt { 0 };
    std::atomic<std::int64_t> lastCapAt { 0 };
    std::atomic<std::int64_t> lastCapShort { 0 };
    std::atomic<std::int64_t> lastCapZero { 0 };
    std::atomic<std::int64_t> capZero { 0 };
    std::atomic<std::int64_t> capFrames { 0 };
    std::atomic<std::int64_t> capUrbs { 0 };
};

} // namespace lunthe::usbip
