/*
 * Runs the engine's short jobs that print a result and end with an exit code. firstOneShot covers
 * the version line, the port detach and the two effects modes; secondOneShot builds the devices
 * from the options, then self-tests them or dumps their descriptors through canonicalHexDump. Both
 * collect their own text in an OneShotOutput for the caller to print. A returned number is the
 * exit code, while an empty optional means no such mode was asked for and start-up goes on.
 */
#include "oneshot.h"

#include "devices.h"
#include "engine_log.h"
#include "usbip_tool.h"

#include "internal/uac1/format.h"

#include <fmt/format.h>

#include <algorithm>

#ifndef LUNTHE_VERSION
 #error "LUNTHE_VERSION: the build passes the engine's release number from the file VERSION"
#endif
#ifndef LUNTHE_COMMIT
// Unlike the version, a missing commit does not stop the build; engineCommit() then returns
// "unknown".
#define LUNTHE_COMMIT "unknown"
#endif

namespace lunthe
{

const char* engineVersion() { return LUNTHE_VERSION; }
const char* engineCommit() { return LUNTHE_COMMIT; }

const char* buildSystem()
{
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

const char* buildArchitecture()
{
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

// Each row covers 16 bytes, so 18 bytes give the rows 00000000 and 00000010. The second row has 14
// blank cells of three spaces each, which keep its text column in line with the row above. Empty
// input gives an empty string.
std::string canonicalHexDump (std::span<const std::uint8_t> bytes)
{
    std::string out;
    for (std::size_t line = 0; line < bytes.size(); line += 16)
    {
        out += fmt::format ("{:08x} ", line);
        std::string text;
        for (std::size_t i = 0; i < 16; ++i)
        {
            if (i == 8)
                out += ' ';
            if (line + i < bytes.size())
            {
                const auto b = bytes[line + i];
                out += fmt::format (" {:02x}", b);
                // Only printable ASCII, 0x20 to 0x7e, is shown as itself: 0x41 becomes "A", 0x00
                // and 0x7f become ".".
                text += (b >= 0x20 && b < 0x7f) ? static_cast<char> (b) : '.';
            }
            else
                out += "   ";
        }
        out += "  |" + text + "|\n";
    }
    return out;
}

// The modes are tested in a fixed order and the first one set wins, so -version together with
// -detach only prints the version.
std::optional<int> firstOneShot (const options& o, const EffectsModes& effects, OneShotOutput& output)
{
    if (o.version)
    {
        output.out += fmt::format ("Dravik Virtual Cable Engine {} ({}/{})\n", engineVersion(), buildSystem(), buildArchitecture());
        return 0;
    }
    if (o.detach)
    {
        const auto program = findUSBIPExecutable();
        if (! program)
        {
            output.err += "[ERROR] usbip.exe was not found\n";
            return 1;
        }
        // Once usbip.exe is found the exit code is 0, whatever detachOwnPorts did; its log lines
        // go to the output with a timestamp.
        detachOwnPorts (*program, o.listen, [&] (const std::string& line) { output.out += logTimestamp (false) + " " + line + "\n"; });
        return 0;
    }
    if (o.fixEffects)
    {
        if (! effects.fixEffects)
        {
            output.err += "[ERROR] -fix-effects is not available in this build\n";
            return 1;
        }
        return effects.fixEffects (o, output);
    }
    if (o.registerFixTask)
    {
        if (! effects.registerFixTask)
        {
            output.err += "[ERROR] -register-fix-task is not available in this build\n";
            return 1;
        }
        return effects.registerFixTask (o, output);
    }
    return std::nullopt;
}

std::optional<int> secondOneShot (const options& o, OneShotOutput& output)
{
    if (! o.selfTest && ! o.dumpDescriptors)
        return std::nullopt;
    uac1::Format format;
    format.SampleRates = parseRates (o.rates);
    std::sort (format.SampleRates.begin(), format.SampleRates.end());
    format.BitDepth = static_cast<int> (o.bitDepth);
    format.Channels = static_cast<int> (o.channels);
    // Checked first, so a bad list makes no bridge sections.
    if (const auto valid = format.Validate(); ! valid)
    {
        output.err += fmt::format ("[ERROR] {}\n", valid.error().message());
        return 1;
    }
    auto built = makeDevices (format.SampleRates, format.BitDepth, format.Channels, o);
    if (! built)
    {
        output.err += fmt::format ("[ERROR] {}\n", built.error().message());
        return 1;
    }
    // From here on a failure is kept in the code instead of returning at once, so the bridge
    // sections are closed on every path after the devices were built.
    int code = 0;
    // With both flags given, only the self-test runs.
    if (o.selfTest)
    {
        if (const auto tested = runSelfTest (built->devices, ! o.bridge); ! tested)
        {
            output.err += fmt::format ("[ERROR] self-test failed: {}\n", tested.error().message());
            code = 1;
        }
        else
            output.out += fmt::format ("{} self-test passed ({} device(s), {} Hz..{} Hz, {} bit, {} speed{})\n", engineVersion(),
                                       built->devices.size(), format.MinRate(), format.MaxRate(), format.BitDepth,
                                       built->devices.empty() ? "full" : uac1::speedName (built->devices.front()->HighSpeed()),
                                       o.bridge ? ", bridge sections" : "");
    }
    else
        for (const auto& d : built->devices)
        {
            output.out += fmt::format ("\n[{} | bus ID {} | {} speed]\n", d->Product(), d->BusID, uac1::speedName (d->HighSpeed()));
            output.out += canonicalHexDump (d->Descriptors.Device);
            output.out += canonicalHexDump (d->Descriptors.Configuration);
        }
    if (built->bridges)
        built->bridges->Close();
    return code;
}

} // namespace lunthe
