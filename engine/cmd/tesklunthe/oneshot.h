#pragma once

// The engine's one-shot modes: each does one job and ends the process before any engine state
// exists. The first group runs before the options are normalised (-version, -detach, and the
// effects modes, which the housekeeping supplies), the second after (-self-test and
// -dump-descriptors, which build the devices exactly as a run would).

#include "options.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace lunthe
{

// The release number and the source revision, build settings.
const char* engineVersion();
const char* engineCommit();
// The build's own system and architecture words, "windows"/"linux" and "amd64"/"arm64".
const char* buildSystem();
const char* buildArchitecture();

struct OneShotOutput
{
    std::string out, err;
};

// The effects modes, supplied by the housekeeping: each returns the exit code.
struct EffectsModes
{
    std::function<int (const options&, OneShotOutput&)> fixEffects;
    std::function<int (const options&, OneShotOutput&)> registerFixTask;
};

std::optional<int> firstOneShot (const options& o, const EffectsModes& effects, OneShotOutput& output);
std::optional<int> secondOneShot (const options& o, OneShotOutput& output);

// The canonical hex dump of `hexdump -C -v`, without its closing offset line.
std::string canonicalHexDump (std::span<const std::uint8_t> bytes);

} // namespace lunthe
