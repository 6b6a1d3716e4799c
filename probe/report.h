#pragma once

// Capscope's output contract. The engine reads the first rate after "device format:" of a run
// with an endpoint name as the only argument, so these texts are an interface.

#include "endpoints.h"

#include <string>
#include <vector>

namespace capscope
{

// "<no device format>", "<none>", "48000 Hz / 2 ch / 24 bit (valid 24) / pcm" or
// "44100 Hz / 2 ch / 16 bit / tag 1"; at most 255 characters.
std::string deviceFormatText (const DeviceFormatProperty& property);

// The stereo PCM probe format: WAVEFORMATEXTENSIBLE, samples packed (24 bits in 3 bytes).
std::vector<std::uint8_t> probeFormat (std::uint32_t rate, std::uint16_t bits);

// The whole program after the command line is read: `args` without the program itself, UTF-8.
// Appends everything it prints to `out` and returns the exit code (0 listed, 1 start-up
// failure, 2 nothing matched).
int runCapscope (EndpointSystem& system, const std::vector<std::string>& args, std::string& out);

} // namespace capscope
