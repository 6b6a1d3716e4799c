// libFuzzer target: RIFF/WAVE files as the USB/IP client stand-in plays them into a cable. A
// file reads whole (whole frames at a rate) or fails with a reason.

#include "wav_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto wav = standin::usbip::parseWav (std::span<const std::uint8_t> (data, size), error);
    if (! wav)
    {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (wav->channels <= 0 || wav->rate == 0 || wav->samples.size() % static_cast<std::size_t> (wav->channels) != 0)
        std::abort();
    return 0;
}
