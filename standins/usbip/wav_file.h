#pragma once

// RIFF/WAVE files: PCM 8/16/24/32-bit and 32-bit float in, float frames out; and a 32-bit float
// writer for recordings. The reader bounds every chunk by the file's real size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin::usbip
{

struct WavData
{
    std::uint32_t rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t> (channels) : 0; }
};

std::optional<WavData> parseWav (std::span<const std::uint8_t> bytes, std::string& error);
std::optional<WavData> readWavFile (const std::string& path, std::string& error);
bool writeWavFile (const std::string& path, const WavData& data, std::string& error);

} // namespace standin::usbip
