#pragma once

// "bridge.json": what a bridge-mode engine created, for the equalizer's diagnostics export.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace lunthe::bridge
{

class Set;

struct ManifestCable
{
    int index = 0;
    std::string name;
    std::string section;
    std::uint32_t sampleRate = 0; // the header's current rate, or the set's when unknown
    std::uint32_t channels = 0;
    std::uint32_t bytesPerSample = 0;
    std::uint64_t inCapacityBytes = 0;
    std::uint64_t outCapacityBytes = 0;
};

struct Manifest
{
    int version = 2;
    std::string generated; // local time, RFC 3339 with seconds and zone offset
    std::string mode = "external-bridge";
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bytesPerSample = 0;
    std::uint32_t frameSize = 0;
    std::vector<ManifestCable> cables;
};

Manifest BuildManifest (const Set& set, std::chrono::system_clock::time_point now);

// Two spaces per level, one key per line, keys in the order above, a final line feed.
std::string EncodeManifest (const Manifest& m);

// "2026-12-17T05:51:33+01:00", or "...Z" when local time is UTC.
std::string Rfc3339Local (std::chrono::system_clock::time_point t);

} // namespace lunthe::bridge
