/*
 * Builds the listing and the format matrix as text in a string, which the caller prints, so
 * nothing here writes to a stream. runCapscope starts the endpoint system, walks render and then
 * capture, and adds a heading and a deviceFormatText line for each endpoint that passes the
 * filter. With the matrix on, it activates the endpoint's audio client first and then asks
 * isFormatSupported about each format that probeFormat builds. The system is initialised before
 * the enumerator is created, and the enumerator exists before endpoints are listed.
 */
#include "report.h"

#include "os/winstate/wave_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace capscope
{

namespace
{
    constexpr std::uint16_t probeBits[] = { 16, 24, 32 };
    constexpr std::uint32_t probeRates[] = { 44100, 48000, 88200, 96000, 176400, 192000 };
    constexpr const char* indent = "         ";

#if defined(__GNUC__)
    __attribute__ ((format (printf, 2, 3)))
#endif
    void appendf (std::string& out, const char* format, ...)
    {
        // vsnprintf returns the length the whole text would need, so a text of 600 characters
        // fills the buffer with 511 and a null, and 511 are appended. A negative result appends
        // nothing.
        char buffer[512];
        va_list args;
        va_start (args, format);
        const int n = std::vsnprintf (buffer, sizeof buffer, format, args);
        va_end (args);
        if (n > 0)
            out.append (buffer, static_cast<std::size_t> (n) < sizeof buffer ? static_cast<std::size_t> (n) : sizeof buffer - 1);
    }

    void printMatrixRows (Endpoint& endpoint, ShareMode mode, std::string& out)
    {
        for (const auto bits : probeBits)
        {
            appendf (out, " %2ubit", static_cast<unsigned> (bits));
            for (const auto rate : probeRates)
            {
                const auto format = probeFormat (rate, bits);
                // Shared mode must be given a closest-match pointer; exclusive mode must not.
                std::vector<std::uint8_t> closest;
                const HResult hr = endpoint.isFormatSupported (mode, format, mode == ShareMode::shared ? &closest : nullptr);
                // Any success code counts, S_FALSE included, so in shared mode a Y can also mean
                // that only a close match is on offer. The closest format itself is not read.
                appendf (out, " %s", winstate::succeeded (hr) ? "Y" : ".");
            }
            appendf (out, " |");
        }
    }

    void printMatrix (Endpoint& endpoint, std::string& out)
    {
        appendf (out, "%sshared  :", indent);
        printMatrixRows (endpoint, ShareMode::shared, out);
        appendf (out, "\n%s(order: 44.1 48 88.2 96 176.4 192 kHz)\n", indent);
        appendf (out, "%sexclusive:", indent);
        printMatrixRows (endpoint, ShareMode::exclusive, out);
        appendf (out, "\n");
    }
} // namespace

std::string deviceFormatText (const DeviceFormatProperty& p)
{
    // The size is tested before the data: a 17-byte blob has no device format, while one that
    // reports 18 bytes but carries no data gives the "none" text.
    if (p.kind != DeviceFormatProperty::Kind::blob || p.blobSize < winstate::waveFormatExSize)
        return "<no device format>";
    if (! p.hasData)
        return "<none>";
    // The copy may be shorter than cbSize claims only if a backend cut it; read what is there.
    const auto format = winstate::parseWaveFormat (p.bytes);
    if (! format)
        return "<no device format>";
    char text[256];
    // parseWaveFormat reads the extension only when all 40 bytes are there: a shorter blob that
    // claims the extensible layout is shown in the tag form rather than read past its end.
    if (format->extensible)
    {
        const auto kind = format->sampleKind();
        std::snprintf (text, sizeof text, "%u Hz / %u ch / %u bit (valid %u) / %s", static_cast<unsigned> (format->samplesPerSec),
                       static_cast<unsigned> (format->channels), static_cast<unsigned> (format->bitsPerSample),
                       static_cast<unsigned> (format->validBitsPerSample),
                       kind == winstate::SampleKind::pcm ? "pcm" : kind == winstate::SampleKind::ieeeFloat ? "float" : "other");
    }
    else
        std::snprintf (text, sizeof text, "%u Hz / %u ch / %u bit / tag %u", static_cast<unsigned> (format->samplesPerSec),
                       static_cast<unsigned> (format->channels), static_cast<unsigned> (format->bitsPerSample),
                       static_cast<unsigned> (format->formatTag));
    return text;
}

std::vector<std::uint8_t> probeFormat (std::uint32_t rate, std::uint16_t bits)
{
    // bits is both the container size and the valid depth, so the 24bit row asks for packed
    // samples and says nothing of 24 valid bits in a 32-bit container.
    return winstate::makeExtensibleFormat (rate, 2, bits, winstate::subFormatPcm, bits, 3);
}

int runCapscope (EndpointSystem& system, const std::vector<std::string>& args, std::string& out)
{
    std::string filter;
    bool matrix = false;
    // Only the first argument can be the filter: with "-x Speakers" the filter stays empty and
    // every active endpoint is listed.
    if (! args.empty() && ! args[0].starts_with ("-"))
        filter = args[0];
    for (const auto& a : args)
        if (a == "--matrix")
            matrix = true;

    if (const HResult hr = system.initialise(); ! winstate::succeeded (hr))
    {
        appendf (out, "CoInitializeEx failed 0x%08lx\n", static_cast<unsigned long> (static_cast<std::uint32_t> (hr)));
        return 1;
    }
    if (const HResult hr = system.createEnumerator(); ! winstate::succeeded (hr))
    {
        appendf (out, "MMDeviceEnumerator failed 0x%08lx\n", static_cast<unsigned long> (static_cast<std::uint32_t> (hr)));
        return 1;
    }

    bool listed = false;
    for (const auto& [flow, label] : { std::pair { Flow::render, "RENDER " }, std::pair { Flow::capture, "CAPTURE" } })
    {
        // Declared inside the loop so that the endpoints of each flow are released before
        // uninitialise runs.
        std::vector<std::unique_ptr<Endpoint>> endpoints;
        // A flow that cannot be listed leaves the other one's output intact; if both fail, the run
        // ends with code 2.
        if (! system.activeEndpoints (flow, endpoints))
            continue;
        for (auto& endpoint : endpoints)
        {
            const auto name = endpoint->friendlyName();
            if (! filter.empty() && name.find (filter) == std::string::npos)
                continue;
            listed = true;
            // Appended, not formatted: a name has no length limit.
            out += label;
            out += " | ";
            out += name;
            out += "\n";
            out += indent;
            out += "device format: " + deviceFormatText (endpoint->deviceFormat()) + "\n";
            if (! matrix)
                continue;
            // listed is already true here, so an endpoint whose client cannot be activated still
            // counts and the exit code stays 0.
            if (! winstate::succeeded (endpoint->activateAudioClient()))
            {
                appendf (out, "%s(IAudioClient activation failed)\n", indent);
                continue;
            }
            printMatrix (*endpoint, out);
        }
    }
    if (! listed)
        appendf (out, "no endpoint matched filter\n");
    system.uninitialise();
    return listed ? 0 : 2;
}

} // namespace capscope
