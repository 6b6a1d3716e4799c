/*
 * Keeps the playback devices at the sample rates that Windows uses for their endpoints, by running
 * helper programs and reading what they print. watchEndpointRates checks that the probe may be
 * used, then runs a round after each two-second sleep until the sleep reports the end. A round
 * queries each playback device's endpoint and forces the device when the two rates differ; the
 * maps that remember earlier rounds are keyed by endpoint name. applyFixedEndpointFormat stands
 * apart and runs another helper once to set a format. The stop token reaches every process run.
 */
#include "endpointwatch.h"

#include "internal/base/text.h"
#include "os/process.h"
#include "os/text.h"
#include "os/trusted_program.h"

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

namespace lunthe
{
namespace
{

const std::regex& endpointRatePattern()
{
    // Compiled once, on first use, because building a std::regex is costly and this runs for every
    // query.
    static const std::regex pattern (R"(device format:\s*(\d+)\s*Hz)");
    return pattern;
}

bool nameCharacter (char c)
{
    // The slash counts as part of a name, so "X 1" is not taken for the start of "X 1/2". A space,
    // a bracket or a carriage return ends a name.
    return std::isalnum (static_cast<unsigned char> (c)) != 0 || c == '/' || c == '-' || c == '_' || c == '.';
}

// The name holds `part` with nothing of a longer name right after it.
bool holdsWhole (std::string_view name, std::string_view part)
{
    // Moves on by one character after a hit that fails, as a later occurrence may still be whole.
    // Text before the hit is not looked at.
    for (auto at = name.find (part); at != std::string_view::npos; at = name.find (part, at + 1))
    {
        const auto end = at + part.size();
        if (end == name.size() || ! nameCharacter (name[end]))
            return true;
    }
    return false;
}

} // namespace

std::optional<std::filesystem::path> siblingTool (const std::filesystem::path& executable, std::string_view file)
{
    // Only builds the path; callers check for themselves that the file exists.
    if (executable.empty())
        return std::nullopt;
    return executable.parent_path() / std::string (file);
}

// Finds the endpoint's RENDER header and reads the rate from the line right after it. Returns 0
// for anything unusable, which callers treat as "no rate".
std::uint32_t rateFromCapscopeOutput (std::string_view output, std::string_view endpoint)
{
    std::vector<std::string> lines;
    // Running up to and including size() also picks up the text after the last line feed, even
    // when it is empty. The step past the end then stops the loop.
    for (std::size_t start = 0; start <= output.size();)
    {
        auto end = output.find ('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        lines.push_back (std::string (output.substr (start, end - start)));
        start = end + 1;
    }
    std::optional<std::size_t> first;
    std::optional<std::size_t> whole;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (! lines[i].starts_with ("RENDER  | ") && ! lines[i].starts_with ("RENDER | "))
            continue;
        // The prefix test above guarantees the bar and the space after it, so find cannot fail and
        // the offset stays inside the line.
        const auto name = std::string_view (lines[i]).substr (lines[i].find ('|') + 2);
        if (! first)
            first = i;
        if (! whole && holdsWhole (name, endpoint))
            whole = i;
    }
    // The first RENDER block stands in when no header holds the whole name. A header on the very
    // last line has no rate line and gives 0.
    const auto block = whole ? whole : first;
    if (! block || *block + 1 >= lines.size())
        return 0;
    std::smatch m;
    const auto& line = lines[*block + 1];
    if (! std::regex_search (line, m, endpointRatePattern()))
        return 0;
    const auto digits = m[1].str();
    // Seven digits at most keep the value well inside unsigned long, so strtoul cannot overflow
    // before the range check.
    if (digits.size() > 7)
        return 0;
    const auto rate = std::strtoul (digits.c_str(), nullptr, 10);
    return rate >= 8000 && rate <= 400000 ? static_cast<std::uint32_t> (rate) : 0;
}

std::uint32_t queryEndpointRate (const std::filesystem::path& capscope, std::string_view endpoint, std::chrono::milliseconds limit,
                                 std::stop_token stop)
{
    if (capscope.empty() || endpoint.empty())
        return 0;
    os::ProcessOptions o;
    o.program = capscope;
    o.arguments = { std::string (endpoint) };
    o.capture = os::OutputCapture::stdOut;
    o.hidden = true;
    const auto r = os::runProcess (o, limit, stop);
    // A failed run gives 0 just like unreadable output, so the watcher sees a single "no rate"
    // case.
    if (! r.succeeded())
        return 0;
    return rateFromCapscopeOutput (r.output, endpoint);
}

EndpointRateWatcher::EndpointRateWatcher (RateQuery q, DevicesGetter d, usbip::Logger l, bool dbg, std::stop_token s)
    : query (std::move (q)), devices (std::move (d)), log (std::move (l)), debug (dbg), stop (std::move (s))
{
}

void EndpointRateWatcher::round (WaitClock::time_point now)
{
    // The list is fetched anew each round, so the watcher holds no devices between rounds.
    for (const auto& device : devices())
    {
        // Capture-only devices have no playback endpoint to follow.
        if (device == nullptr || ! device->Descriptors.Config.HasPlayback())
            continue;
        // Windows names the endpoint after the device's product string.
        const auto endpoint = device->Product();
        const auto rate = query (endpoint);
        // Must come before the result is used: a query cut short by the stop returns 0 and would
        // be logged as an endpoint without a rate.
        if (stop.stop_requested())
            return;
        if (debug)
            log (fmt::format ("endpoint watcher: {} reads {} Hz, device {} Hz", quoteText (endpoint), rate, device->SampleRate()));
        if (rate == 0)
        {
            // Logged once per endpoint, otherwise a silent endpoint would add a line every two
            // seconds.
            if (! reportedNoRate[endpoint])
            {
                reportedNoRate[endpoint] = true;
                log (fmt::format ("endpoint watcher: {} reported no rate", quoteText (endpoint)));
            }
            continue;
        }
        if (rate == device->SampleRate())
        {
            // Agreement ends the mismatch, so a later one gets a fresh start time.
            mismatchSince.erase (endpoint);
            continue;
        }
        const bool busy = device->PlaybackActive() || device->CaptureActive();
        std::optional<WaitClock::time_point> since;
        if (const auto it = mismatchSince.find (endpoint); it != mismatchSince.end())
            since = it->second;
        else
            mismatchSince[endpoint] = now;
        if (busy && since && now - *since < std::chrono::seconds (3))
            continue;
        // A rate already tried for this endpoint is not tried again until a different one has
        // been. Without this, a rate the device refuses would be forced and logged every round.
        if (const auto it = lastForced.find (endpoint); it != lastForced.end() && it->second == rate)
            continue;
        // Stored before the attempt, so a refused rate counts as tried too.
        lastForced[endpoint] = rate;
        // Read before forcing, because the log line needs the rate the device is leaving.
        const auto old = device->SampleRate();
        if (device->ForceSampleRate (rate))
            log (fmt::format ("endpoint {} is at {} Hz; device forced from {} Hz to {} Hz", quoteText (endpoint), rate, old, rate));
        else
            log (fmt::format ("endpoint {} is at {} Hz but the device cannot take that rate", quoteText (endpoint), rate));
    }
}

void watchEndpointRates (const std::optional<std::filesystem::path>& capscope, std::string_view baseName,
                         DevicesGetter devices, const usbip::Logger& log, WaitClock& clock, std::stop_token stop)
{
    // With the error code overload a file system error reads as "not there" instead of throwing
    // out of the watcher.
    std::error_code ec;
    if (! capscope || ! std::filesystem::is_regular_file (*capscope, ec))
    {
        log ("no Capscope next to the engine; hand-set endpoint rates will not be followed");
        return;
    }
    if (std::string refused; ! os::mayStart (*capscope, refused))
    {
        log ("Capscope is refused; hand-set endpoint rates will not be followed");
        return;
    }
    log (fmt::format ("endpoint watcher running: probe={} base={}", quoteText (capscope->string()), quoteText (baseName)));
    // Any non-empty value turns the debug lines on, even "0".
    const char* debugVar = std::getenv ("TESK_WATCH_DEBUG");
    const auto program = *capscope;
    EndpointRateWatcher watcher ([program, stop] (const std::string& e) { return queryEndpointRate (program, e, capscopeRunLimit, stop); }, std::move (devices),
                                 log, debugVar != nullptr && *debugVar != '\0', stop);
    // The sleep comes first, so the first check happens two seconds after the start.
    while (clock.sleepFor (std::chrono::seconds (2), stop))
        watcher.round (clock.now());
}

Status applyFixedEndpointFormat (const std::optional<std::filesystem::path>& executable, std::string_view baseName,
                                 std::uint32_t rate, std::chrono::milliseconds limit, std::stop_token stop)
{
    const auto corvel = executable ? siblingTool (*executable, "Corvel.exe") : std::nullopt;
    std::error_code ec;
    // An unknown engine path and an absent helper end in the same error.
    if (! corvel || ! std::filesystem::is_regular_file (*corvel, ec))
        return Error ("Corvel.exe not found next to the engine");
    os::ProcessOptions o;
    o.program = *corvel;
    o.arguments = { std::string (baseName), std::to_string (rate), "24", "both" };
    // Both output streams are kept, so the error returned below can quote whatever the helper
    // printed.
    o.capture = os::OutputCapture::combined;
    o.hidden = true;
    const auto r = os::runProcess (o, limit, stop);
    if (r.succeeded())
        return {};
    // The exit code is used last, when no other cause explains the failure. Exit code 3 with the
    // output "no device" gives "exit status 3: no device".
    const auto why = ! r.started  ? r.error
                     : r.cancelled ? std::string ("cancelled")
                     : r.timedOut ? fmt::format ("no answer within {}, ended", durationText (limit))
                                  : fmt::format ("exit status {}", r.exitCode);
    return errorf ("{}: {}", why, os::trimBlank (r.output));
}

} // namespace lunthe
