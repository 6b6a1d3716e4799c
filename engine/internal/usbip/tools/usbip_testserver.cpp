// usbip-testserver: serves N virtual cables over USB/IP on in-process rings, for peers to
// talk to before the engine program exists. Each cable loops its playback to its capture.
// With --dump-dir every byte a cable's playback buffer receives is also appended to
// DIR/cable-N-playback.raw, so a client can check what reached the cable.
//
//   usbip-testserver [--address HOST] [--port N] [--cables N] [--role both|playback|capture]
//                    [--rates 44100,48000] [--bits 16|24|32] [--channels N] [--seconds S]
//                    [--dump-dir DIR]
//
// Prints the cables and "listening on HOST:PORT" on standard output; log lines go to standard
// error. Runs until SIGINT/SIGTERM or for --seconds (default 600), then shuts down cleanly.

#include "internal/audio/ring.h"
#include "internal/uac1/config.h"
#include "internal/uac1/device.h"
#include "internal/usbip/server.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using namespace lunthe;

// A signal handler may do little more than a lock-free atomic store, so the shutdown itself runs
// on main's thread, which polls this flag in both of its wait loops.
std::atomic<bool> stopSignal { false };

extern "C" void onSignal (int) { stopSignal.store (true); }

// The cable's ring, with every byte written to it also kept in a file.
class TeeBuffer final : public audio::Buffer
{
public:
    TeeBuffer (std::shared_ptr<audio::Ring> r, const std::filesystem::path& path)
        : ring (std::move (r)), file (path, std::ios::binary | std::ios::trunc)
    {
    }

    // Asked right after construction, when it tells whether the file could be opened.
    bool ok() const { return static_cast<bool> (file); }
    // Pushes what the stream still buffers out to the file; main calls it once serving has ended.
    void flush()
    {
        const std::lock_guard lock (mu);
        file.flush();
    }

    int Capacity() const override { return ring->Capacity(); }
    audio::BufferCounters Counters() const override { return ring->Counters(); }
    audio::BufferLevels LevelReport() override { return ring->LevelReport(); }
    std::size_t ReadSilence (std::span<std::uint8_t> p) override { return ring->ReadSilence (p); }
    void Reset() override { ring->Reset(); }
    void SetFrameSize (int n) override { ring->SetFrameSize (n); }
    audio::BufferStats Stats() const override { return ring->Stats(); }
    std::int32_t TakePeak() override { return ring->TakePeak(); }
    // The file takes the whole span whatever count the ring returns, and the caller sees only the
    // ring's result. The lock covers just the file, so it is not held during the ring's own write.
    std::size_t Write (std::span<const std::uint8_t> p) override
    {
        {
            const std::lock_guard lock (mu);
            file.write (reinterpret_cast<const char*> (p.data()), static_cast<std::streamsize> (p.size()));
        }
        return ring->Write (p);
    }

private:
    // Shared with the device, which gets this same ring as its capture side; that is what closes
    // the loop when a tee stands in for playback.
    std::shared_ptr<audio::Ring> ring;
    std::mutex mu;
    std::ofstream file;
};

// Starting values for flags that are not given. Empty rates keep those of the default
// configuration, and an empty dumpDir means no tee is built.
struct Options
{
    std::string address = "127.0.0.1";
    int port = 3240;
    int cables = 1;
    uac1::Role role = uac1::Role::Both;
    std::vector<std::uint32_t> rates;
    int bits = 24;
    int channels = 2;
    int seconds = 600;
    std::filesystem::path dumpDir;
};

// Accepts the text only if it is a number from end to end: "48k" stops at the k and is refused, as
// are empty text and values that overflow int. On failure out keeps its old value.
bool parseInt (std::string_view text, int low, int high, int& out)
{
    int v = 0;
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

// For "44100,48000" the first pass takes 44100 and leaves "48000"; the second finds no comma,
// takes the rest and empties the text, which ends the loop. An empty list is refused. After a
// failure out may hold the rates read so far, so the caller must not use it.
bool parseRates (std::string_view text, std::vector<std::uint32_t>& out)
{
    out.clear();
    while (! text.empty())
    {
        const auto comma = text.find (',');
        int v = 0;
        if (! parseInt (text.substr (0, comma), 1, 768000, v))
            return false;
        out.push_back (static_cast<std::uint32_t> (v));
        text = comma == std::string_view::npos ? std::string_view {} : text.substr (comma + 1);
    }
    return ! out.empty();
}

// The returned 2 becomes the exit code, for --help too; failures after the options were accepted
// exit with 1.
int usage (const std::string& problem)
{
    std::cerr << "usbip-testserver: " << problem << "\n"
              << "usage: usbip-testserver [--address HOST] [--port N] [--cables N] [--role both|playback|capture]\n"
                 "                        [--rates R1,R2,...] [--bits 16|24|32] [--channels N] [--seconds S]\n"
                 "                        [--dump-dir DIR]\n";
    return 2;
}

} // namespace

int main (int argc, char** argv)
{
    Options o;
    const std::vector<std::string_view> args (argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto flag = args[i];
        if (flag == "--help" || flag == "-h")
            return usage ("serves virtual cables over USB/IP");
        // Checked before the flag is recognised, so an unknown flag in last place is reported as
        // lacking a value.
        if (i + 1 >= args.size())
            return usage (fmt::format ("{} needs a value", flag));
        const auto value = args[++i];
        // Stays true for flags that take free text. For --bits the range and the multiple of 8
        // together leave 16, 24 and 32; 20 fails because 20 % 8 is 4.
        bool ok = true;
        if (flag == "--address")
            o.address = std::string (value);
        else if (flag == "--port")
            ok = parseInt (value, 0, 65535, o.port);
        else if (flag == "--cables")
            ok = parseInt (value, 1, 32, o.cables);
        else if (flag == "--role")
        {
            auto r = uac1::ParseRole (value);
            ok = r.ok();
            if (ok)
                o.role = *r;
        }
        else if (flag == "--rates")
            ok = parseRates (value, o.rates);
        else if (flag == "--bits")
            ok = parseInt (value, 16, 32, o.bits) && o.bits % 8 == 0 && o.bits != 8;
        else if (flag == "--channels")
            ok = parseInt (value, 1, 8, o.channels);
        else if (flag == "--seconds")
            ok = parseInt (value, 1, 86400, o.seconds);
        else if (flag == "--dump-dir")
            o.dumpDir = std::filesystem::path (std::string (value));
        else
            return usage (fmt::format ("unknown flag {}", flag));
        if (! ok)
            return usage (fmt::format ("bad value {} for {}", value, flag));
    }

    usbip::DeviceList devices;
    std::vector<std::shared_ptr<TeeBuffer>> dumps;
    for (int n = 1; n <= o.cables; ++n)
    {
        auto cfg = uac1::DefaultConfig (n);
        cfg.Role = o.role;
        cfg.Format.BitDepth = o.bits;
        cfg.Format.Channels = o.channels;
        if (! o.rates.empty())
            cfg.Format.SampleRates = o.rates;
        // Each value passed its own check above; this judges the format as a whole.
        if (auto s = cfg.Format.Validate(); ! s)
            return usage (s.error().message());

        // 200 ms of the largest rate, in whole frames.
        const int frame = cfg.Format.FrameSize();
        // Dividing before multiplying by the frame size keeps the capacity a whole number of
        // frames: 48000 / 5 = 9600 frames, and with 6-byte frames 57600 bytes.
        const auto ring = audio::NewRing (static_cast<int> (cfg.Format.MaxRate() / 5) * frame);
        ring->SetFrameSize (frame);
        // Only a starting value: one of the two branches below replaces it.
        Result<std::shared_ptr<uac1::Device>> device = errorf ("not built");
        if (o.dumpDir.empty())
            device = uac1::NewDeviceWithBuffer (n, cfg, 200, ring);
        else
        {
            // Opening the file does not create the folder, so a missing DIR ends the program here.
            // A file left by an earlier run is emptied.
            auto tee = std::make_shared<TeeBuffer> (ring, o.dumpDir / fmt::format ("cable-{}-playback.raw", n));
            if (! tee->ok())
            {
                std::cerr << "usbip-testserver: cannot write the dump files in " << o.dumpDir.string() << "\n";
                return 1;
            }
            // Kept besides the device's own reference so main can flush the file at the end.
            dumps.push_back (tee);
            device = uac1::NewDeviceWithBuffers (n, cfg, 200, tee, ring);
        }
        if (! device)
        {
            std::cerr << "usbip-testserver: cable " << n << ": " << device.error().message() << "\n";
            return 1;
        }
        // Refers into the result, so it must not be used after the move at the end of the loop
        // body.
        const auto& d = **device;
        std::string rates;
        for (auto r : d.Format().SampleRates)
            rates += fmt::format ("{}{}", rates.empty() ? "" : ",", r);
        std::cout << fmt::format ("cable {} \"{}\" {:04x}:{:04x} role {}, {}-bit {} ch, rates {}\n", d.BusID, d.Product(),
                                  cfg.VendorID, cfg.ProductID,
                                  o.role == uac1::Role::Both ? "both" : o.role == uac1::Role::Playback ? "playback" : "capture",
                                  o.bits, o.channels, rates);
        devices.push_back (std::move (*device));
    }

    // Installed before the server starts, so a signal during startup also leads to the orderly
    // shutdown.
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
#if defined(SIGPIPE)
    // Writing to a socket whose peer has gone would otherwise kill the process; ignored, the write
    // returns an error instead.
    std::signal (SIGPIPE, SIG_IGN);
#endif

    // Declared before the server, whose log callback holds a reference to it, so it is destroyed
    // after the server. It keeps lines logged from different threads from mixing.
    std::mutex logMu;
    usbip::Server server (fmt::format ("{}:{}", o.address, o.port), devices,
                          [&logMu] (const std::string& line)
                          {
                              const std::lock_guard lock (logMu);
                              std::cerr << line << std::endl;
                          });
    // Serve blocks, so it runs on its own thread; its result is collected from the future after
    // the shutdown.
    auto serving = std::async (std::launch::async, [&server] { return server.Serve(); });
    const auto ready = server.Ready();
    // The wait doubles as the sleep of the polling loops, which is why their bodies are empty; a
    // wait of 0 just checks.
    const auto isReady = [] (const auto& f, std::chrono::milliseconds wait)
    { return f.wait_for (wait) == std::future_status::ready; };
    // Serve returns at once when it cannot listen.
    while (! isReady (ready, std::chrono::milliseconds (20)) && ! isReady (serving, std::chrono::milliseconds (0))
           && ! stopSignal)
    {
    }
    // False when Serve gave up or a signal came first. The run loop is then skipped, and the code
    // below still shuts down and collects the result.
    const bool listening = isReady (ready, std::chrono::milliseconds (0));
    // With --port 0 this is where a client learns the port, so the line is flushed at once even
    // when standard output is a file.
    if (listening)
        std::cout << "listening on " << server.ListenAddress() << std::endl;

    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds (o.seconds);
    // Ends on a signal, at the time limit, or when Serve returns by itself.
    while (listening && ! stopSignal && std::chrono::steady_clock::now() < until
           && ! isReady (serving, std::chrono::milliseconds (20)))
    {
    }
    // Must come before get(), which would otherwise wait for a Serve that nobody told to stop.
    server.Shutdown();
    const auto result = serving.get();
    // Only after Serve has returned, so the flush also covers what was written during the
    // shutdown.
    for (auto& d : dumps)
        d->flush();

    if (! result)
    {
        std::cerr << "usbip-testserver: " << result.error().message() << std::endl;
        return 1;
    }
    // Counted from the end of the startup wait and including the shutdown, so it can slightly
    // exceed --seconds.
    const auto ran = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    std::cout << fmt::format ("stopped after {:.1f} s", ran) << std::endl;
    return 0;
}
