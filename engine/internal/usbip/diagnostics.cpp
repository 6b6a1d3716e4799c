/*
 * Builds the server's diagnostic lines and decides, from atomic counters and last-time values,
 * which calls produce one. The short-capture and dump lines test their own conditions first and
 * claim an interval last, so a call with nothing to report does not use up the turn of one that
 * has. Levels are computed from the same bytes the caller passed. A dump file that fails ends as
 * text in its log line, not as an error to the caller.
 */
#include "internal/usbip/diagnostics.h"

#include "internal/audio/pcm24.h"
#include "internal/base/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace lunthe::usbip
{

namespace
{

constexpr std::uint64_t traceFirst = 20;
constexpr std::uint64_t traceEvery = 500;
constexpr std::uint64_t isoParamLines = 4;
constexpr std::int64_t capShortGapMs = 1000;
constexpr std::int64_t capZeroGapMs = 2000;
constexpr std::int64_t dumpGapMs = 2000;
constexpr std::size_t dumpByteCount = 12;
// Added before each logarithm: 20 * log10(1e-12) is -240, so a level of zero gives a finite number
// instead of minus infinity.
constexpr double levelFloor = 1e-12;

std::uint16_t setupWord (const std::array<std::uint8_t, 8>& s, std::size_t at)
{
    // Low byte first: 0x34 0x12 gives 0x1234. The index is not checked, so at may be at most 6.
    return static_cast<std::uint16_t> (s[at] | s[at + 1] << 8);
}

bool allZero (std::span<const std::uint8_t> b)
{
    return std::all_of (b.begin(), b.end(), [] (std::uint8_t v) { return v == 0; });
}

// Log lines are UTF-8 whatever the platform's narrow encoding.
std::string pathText (const std::filesystem::path& p)
{
    const auto u = p.u8string();
    return std::string (u.begin(), u.end());
}

// The dump file is a diagnostic: written without a lock, a torn file is acceptable.
std::string writeDumpFile (const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    // Cleared so that a failure message does not show an errno left from an earlier call.
    errno = 0;
    std::ofstream f (path, std::ios::binary | std::ios::trunc);
    if (! f)
        return fmt::format ("open {}: {}", pathText (path), std::generic_category().message (errno));
    f.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
    // Closing flushes what the stream still buffers, so a full disk may show only here; the stream
    // is therefore tested after this.
    f.close();
    // Kept before the permissions call, which can overwrite errno.
    const int writeErrno = errno;
    std::error_code ignored;
    std::filesystem::permissions (path, std::filesystem::perms (0644), ignored);
    if (! f)
        return fmt::format ("write {}: {}", pathText (path), std::generic_category().message (writeErrno));
    return "<nil>";
}

} // namespace

std::string describeSetup (const std::array<std::uint8_t, 8>& s)
{
    return fmt::format ("bmRequestType=0x{:02X} bRequest=0x{:02X} wValue=0x{:04X} wIndex=0x{:04X} wLength={}", s[0],
                        s[1], setupWord (s, 2), setupWord (s, 4), setupWord (s, 6));
}

std::string directionName (std::uint32_t direction) { return direction == dirIn ? "IN" : "OUT"; }

std::string packetCountName (std::uint32_t count)
{
    return count == noIsoPackets ? std::string ("none") : fmt::format ("{}", count);
}

double rmsLevelDb (const Pcm24Stats& s)
{
    const double root = s.samples == 0 ? 0.0 : std::sqrt (s.sumSquares / static_cast<double> (s.samples));
    return 20.0 * std::log10 (root + levelFloor);
}

double peakLevelDb (const Pcm24Stats& s)
{
    return 20.0 * std::log10 (s.peak / audio::pcm24FullScale + levelFloor);
}

ServerDiagnostics::ServerDiagnostics (Logger logger, UnixMillis c) : log (std::move (logger)), clock (std::move (c)) {}

std::int64_t ServerDiagnostics::systemUnixMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

// The last-time values start at 0, so with the system clock the first call passes. With a gap of
// 1000 and last at 5000, a call at 5999 is refused and one at 6000 goes on to the swap. If two
// tasks both read 5000, the first swap stores its time and the second finds a changed value and
// fails.
bool ServerDiagnostics::claim (std::atomic<std::int64_t>& last, std::int64_t now, std::int64_t gapMs)
{
    auto prev = last.load();
    if (now - prev < gapMs)
        return false;
    return last.compare_exchange_strong (prev, now);
}

void ServerDiagnostics::traceSubmit (std::string_view busId, const SubmitRequest& req)
{
    const auto& b = req.Basic;
    // Endpoint 0 returns before the counter, so the URB numbers count only the submits of other
    // endpoints.
    if (b.Endpoint == 0)
    {
        log (fmt::format ("{} CTRL seq={} dir={} {}", busId, b.Sequence, directionName (b.Direction),
                          describeSetup (req.Setup)));
        return;
    }
    // fetch_add returns the old value, so the first submit is number 1; lines appear for 1 to 20,
    // then 500, 1000 and so on.
    const auto count = urbCount.fetch_add (1) + 1;
    if (count <= traceFirst || count % traceEvery == 0)
        log (fmt::format ("{} URB #{} seq={} ep={} dir={} bytes={} iso_packets={}", busId, count, b.Sequence,
                          b.Endpoint, directionName (b.Direction), req.TransferBufferLength,
                          packetCountName (req.NumberOfPackets)));
}

void ServerDiagnostics::noteIsoParams (std::string_view busId, const SubmitRequest& req,
                                       std::chrono::nanoseconds packetDuration, bool highSpeed, int isoInterval)
{
    if (isoLogged.fetch_add (1) + 1 > isoParamLines)
        return;
    log (fmt::format ("{} ISO params ep={} packets={} packetDuration={} speed={} bInterval={}", busId,
                      req.Basic.Endpoint, req.NumberOfPackets, durationText (packetDuration), highSpeed,
                      isoInterval));
}

void ServerDiagnostics::captureDiagnostics (const CaptureTransfer& t)
{
    const auto bytes = t.data.size();
    // A negative size becomes 0 here; cast directly, it would turn into a huge unsigned number.
    const auto fs = static_cast<std::size_t> (std::max (t.frameSize, 0));
    if (diagnosticEnabled ("TESK_CAPLOG"))
    {
        if (fs > 0)
        {
            // Compared in whole frames: 288 reply bytes at 6 bytes a frame want 48, and a read of
            // 240 bytes got 40.
            const auto want = bytes / fs;
            const auto gotFrames = t.got / fs;
            if (want != gotFrames && claim (lastCapShort, clock(), capShortGapMs))
                log (fmt::format ("CAPSHORT {} rate={} want={} got={} packets={} bytes={}", t.busId, t.sampleRate,
                                  want, gotFrames, t.packets, bytes));

            std::int64_t zeroFrames = 0;
            // A trailing part frame is left out, as in the division below: 290 bytes at 6 a frame
            // check 48 frames.
            for (std::size_t at = 0; at + fs <= bytes; at += fs)
                if (allZero (t.data.subspan (at, fs)))
                    ++zeroFrames;
            capZero += zeroFrames;
            capFrames += static_cast<std::int64_t> (bytes / fs);
            capUrbs += 1;
        }
        // This stands outside the frame-size test, so the line also appears while no streaming
        // interface is active.
        if (claim (lastCapZero, clock(), capZeroGapMs))
        {
            // Each exchange reads a total and restarts it in one step, so an addition from another
            // task lands in this line or a later one.
            const auto urbs = capUrbs.exchange (0);
            const auto frames = capFrames.exchange (0);
            const auto zero = capZero.exchange (0);
            log (fmt::format ("CAPZERO {} rate={} urbs={} frames={} zeroFrames={} perUrb={:.2f}", t.busId,
                              t.sampleRate, urbs, frames, zero,
                              static_cast<double> (zero) / static_cast<double> (std::max<std::int64_t> (urbs, 1))));
        }
    }

    if (diagnosticEnabled ("TESK_DUMP") && bytes > 0 && claim (lastCapAt, clock(), dumpGapMs))
    {
        const auto st = pcm24Stats (t.data);
        log (fmt::format ("DUMPCAP {} bytes={} min={} max={} rms={:.2f}dBFS peak={:.2f}dBFS", t.busId, bytes, st.min,
                          st.max, rmsLevelDb (st), peakLevelDb (st)));
    }
}

void ServerDiagnostics::playbackDiagnostics (std::string_view busId, std::span<const std::uint8_t> payload)
{
    if (! diagnosticEnabled ("TESK_DUMP"))
        return;
    // Silence returns here, before either claim, so the one-time line and the interval wait for a
    // payload with a non-zero byte.
    const auto firstNonZero = std::find_if (payload.begin(), payload.end(), [] (std::uint8_t v) { return v != 0; });
    if (firstNonZero == payload.end())
        return;

    const auto offset = static_cast<std::size_t> (firstNonZero - payload.begin());
    std::uint32_t notYet = 0;
    // The plain load spares later calls the swap; among tasks that still see 0, the swap lets one
    // through.
    if (dumped.load() == 0 && dumped.compare_exchange_strong (notYet, 1))
    {
        // Fewer than 12 bytes near the end: a first non-zero byte at 186 of 192 shows 6.
        const auto shown = payload.subspan (offset, std::min (dumpByteCount, payload.size() - offset));
        log (fmt::format ("DUMP playback bytes at offset {}: {:02X}", offset, fmt::join (shown, " ")));
    }

    if (claim (lastDumpAt, clock(), dumpGapMs))
    {
        const auto st = pcm24Stats (payload);
        std::error_code tempErr;
        auto path = std::filesystem::temp_directory_path (tempErr);
        std::string err;
        if (tempErr)
            err = "temporary folder: " + tempErr.message();
        else
        {
            path /= "tesk-playback-" + std::string (busId) + ".bin";
            err = writeDumpFile (path, payload);
        }
        // Without a temporary folder the path is empty, and the levels are still logged with the
        // reason in err.
        log (fmt::format ("DUMPPCM {} bytes={} min={} max={} rms={:.2f}dBFS peak={:.2f}dBFS file={} err={}", busId,
                          payload.size(), st.min, st.max, rmsLevelDb (st), peakLevelDb (st), pathText (path), err));
    }
}

} // namespace lunthe::usbip
