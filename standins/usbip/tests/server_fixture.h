#pragma once

// The engine's USB/IP server (its test server program, on a free port, dumping what each cable's
// playback received) for the stand-in's tests, and a tone level measurement.

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>

namespace standin::usbip
{

using namespace std::chrono_literals;
using lunthe::usbip::testing::ChildProcess;
using lunthe::usbip::testing::readText;

class ServerFixture : public ::testing::Test
{
protected:
    virtual std::string role() const { return "playback"; }

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("standin-usbip-" + std::to_string (::getpid()));
        std::filesystem::remove_all (dir);
        std::filesystem::create_directories (dir);
        server = std::make_unique<ChildProcess> (
            std::vector<std::string> { USBIP_TESTSERVER, "--port", "0", "--cables", "2", "--role", role(), "--rates",
                                       "44100,48000,96000", "--seconds", "120", "--dump-dir", dir.string() },
            dir / "server.out", dir / "server.log");
        const std::regex listening ("listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 500 && port.empty() && server->running(); ++i)
        {
            std::smatch m;
            const auto text = readText (dir / "server.out");
            if (std::regex_search (text, m, listening))
                port = m[1].str();
            else
                std::this_thread::sleep_for (10ms);
        }
        ASSERT_FALSE (port.empty()) << readText (dir / "server.log");
    }

    void TearDown() override
    {
        server->signal (SIGTERM);
        server->wait (10s);
        std::filesystem::remove_all (dir);
    }

    // Ends the server, which flushes its dump files; what received() reads after is complete.
    bool stopServer()
    {
        server->signal (SIGTERM);
        return server->wait (30s).has_value();
    }

    std::vector<std::uint8_t> received (int cable) const
    {
        std::ifstream in (dir / ("cable-" + std::to_string (cable) + "-playback.raw"), std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    std::filesystem::path dir;
    std::unique_ptr<ChildProcess> server;
    std::string port;
};

// Level in dBFS of frequency f on one channel of 24-bit stereo: a single-bin DFT over blocks of
// 100 ms, the median block, so a phase jump where a ring under- or overran spoils one block only.
double toneLevelDb (const std::vector<std::uint8_t>& pcm, int channel, double f, std::uint32_t rate)
{
    const std::size_t frames = pcm.size() / 6;
    const std::size_t block = rate / 10;
    std::vector<double> levels;
    for (std::size_t start = frames / 4; start + block <= frames; start += block) // past the start's fade
    {
        double re = 0, im = 0;
        for (std::size_t i = start; i < start + block; ++i)
        {
            const auto* p = pcm.data() + i * 6 + static_cast<std::size_t> (channel) * 3;
            const auto v = static_cast<std::int32_t> ((p[0] << 8) | (p[1] << 16) | (std::uint32_t { p[2] } << 24)) / 2147483648.0;
            const double w = 2 * std::numbers::pi * f * static_cast<double> (i) / rate;
            re += v * std::cos (w);
            im += v * std::sin (w);
        }
        levels.push_back (20 * std::log10 (2 * std::hypot (re, im) / static_cast<double> (block) + 1e-12));
    }
    if (levels.empty())
        return -200.0;
    std::nth_element (levels.begin(), levels.begin() + static_cast<std::ptrdiff_t> (levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

} // namespace standin::usbip
