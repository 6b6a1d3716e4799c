#include "internal/bridge/manifest.h"

#include "internal/bridge/set.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace lunthe::bridge
{

std::string Rfc3339Local (std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t (t);
    std::tm local {};
#if defined(_WIN32)
    localtime_s (&local, &secs);
    std::tm copy = local;
    // _mkgmtime reads the broken-down local time as if it were UTC, so its distance from secs is
    // the zone offset, daylight saving included. It may rewrite the struct it is given, hence the
    // copy: local is still needed for the stamp.
    const long offset = static_cast<long> (_mkgmtime (&copy) - secs);
#else
    localtime_r (&secs, &local);
    const long offset = local.tm_gmtoff;
#endif
    char stamp[32];
    std::strftime (stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    if (offset == 0)
        return std::string (stamp) + "Z";
    // The sign is taken off first so that quotient and remainder are both non-negative: -12600
    // seconds gives 210 minutes and prints as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format ("{}{}{:02d}:{:02d}", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Manifest BuildManifest (const Set& set, std::chrono::system_clock::time_point now)
{
    Manifest m;
    m.generated = Rfc3339Local (now);
    m.sampleRate = set.Config.SampleRate;
    m.channels = set.Config.Channels;
    m.bytesPerSample = set.Config.BytesPerSample;
    m.frameSize = set.Config.FrameSize;
    for (const auto& cable : set.Cables)
    {
        ManifestCable c;
        c.index = cable.Index;
        c.name = cable.Name;
        c.section = SectionName (cable.Index);
        // Format() reads the rate from the shared header while the section is mapped, so a change
        // made by SetRate shows up here.
        c.sampleRate = cable.Section != nullptr ? cable.Section->Format().SampleRate : 0;
        if (c.sampleRate == 0)
            c.sampleRate = set.Config.SampleRate;
        c.channels = set.Config.Channels;
        c.bytesPerSample = set.Config.BytesPerSample;
        c.inCapacityBytes = cable.Section != nullptr ? cable.Section->InCapacity() : 0;
        c.outCapacityBytes = cable.Section != nullptr ? cable.Section->OutCapacity() : 0;
        m.cables.push_back (std::move (c));
    }
    return m;
}

std::string EncodeManifest (const Manifest& m)
{
    using Json = nlohmann::ordered_json;
    // Starting from an explicit array makes a set without cables encode as [] instead of null.
    Json cables = Json::array();
    for (const auto& c : m.cables)
        cables.push_back (Json { { "index", c.index },
                                 { "name", c.name },
                                 { "section", c.section },
                                 { "sampleRate", c.sampleRate },
                                 { "channels", c.channels },
                                 { "bytesPerSample", c.bytesPerSample },
                                 { "inCapacityBytes", c.inCapacityBytes },
                                 { "outCapacityBytes", c.outCapacityBytes } });
    const Json doc { { "version", m.version },
                     { "generated", m.generated },
                     { "mode", m.mode },
                     { "sampleRate", m.sampleRate },
                     { "channels", m.channels },
                     { "bytesPerSample", m.bytesPerSample },
                     { "frameSize", m.frameSize },
                     { "cables", cables } };
    // A cable name that is not valid UTF-8 is written with replacement characters rather
    // than failing the whole file.
    return doc.dump (2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace lunthe::bridge
