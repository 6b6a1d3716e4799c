/*
 * Turns Windows audio enhancements off for the render endpoints that carry a cable's name, by
 * setting a flag in their registry keys. The running engine only reads the flag; when it is
 * missing it asks a scheduled task to set it, and that task runs this program elevated with
 * -fix-effects. The task has to be registered beforehand by a one-shot run. The check and the fix
 * pick endpoints through the same matching, so they agree on which ones are meant.
 */
#include "fixfx.h"

#include "engine_log.h"
#include "options.h"

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "os/command_line.h"
#include "os/executable.h"
#include "os/system_paths.h"
#include "os/text.h"
#include "os/trusted_program.h"
#include "os/utf8.h"

#include <fmt/format.h>

#include <cstdio>

namespace lunthe
{
namespace
{

// Simple case folding of the scripts the device names use: ASCII, Latin-1, Greek and Cyrillic
// capitals to their small letters; other characters (CJK has no case) stay.
std::u32string folded (std::string_view s)
{
    std::u32string out;
    // The decoder moves `i` past each character, so the loop has no step of its own.
    for (std::size_t i = 0; i < s.size();)
    {
        char32_t cp = os::nextCodePointOrReplacement (s, i);
        // These capitals lie a fixed distance below their small letters: 0x20 for most, as in
        // U+0410 to U+0430, but 0x50 for U+0400 to U+040F, as in U+0401 to U+0451. U+00D7 is the
        // multiplication sign and U+03A2 is unassigned, so both are left alone.
        if ((cp >= U'A' && cp <= U'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2)
            || (cp >= 0x410 && cp <= 0x42F))
            cp += 0x20;
        else if (cp >= 0x400 && cp <= 0x40F)
            cp += 0x50;
        out += cp;
    }
    return out;
}

// The render endpoints whose device name matches; false when the list cannot be opened.
bool matchingEndpoints (os::Registry& registry, std::string_view name, std::vector<std::string>& out, Error* why)
{
    // True with nothing added to `out` means the list was read and no name matched, which callers
    // must keep apart from a list that could not be opened.
    std::string error;
    auto list = registry.regOpen (renderEndpointsKey, os::RegAccess::read, error);
    if (! list)
    {
        if (why != nullptr)
            *why = Error (error);
        return false;
    }
    for (const auto& sub : list->regSubKeys())
    {
        // An endpoint whose properties cannot be opened, or that has no readable name, is passed
        // over and does not spoil the search.
        auto props = registry.regOpen (std::string (renderEndpointsKey) + "\\" + sub + "\\Properties", os::RegAccess::read, error);
        if (! props)
            continue;
        const auto device = props->regReadString (deviceNameValue);
        if (device && endpointNameMatches (*device, name))
            out.push_back (sub);
    }
    return true;
}

std::string fxPath (const std::string& sub)
{
    return std::string (renderEndpointsKey) + "\\" + sub + "\\FxProperties";
}

std::string runError (const os::ProcessResult& r, std::chrono::milliseconds limit)
{
    if (! r.started)
        return r.error;
    // Tested before the exit code, which says nothing useful about a program that was ended at the
    // limit.
    if (r.timedOut)
        return fmt::format ("no answer within {}, ended", durationText (limit));
    return fmt::format ("exit status {}", r.exitCode);
}

os::ProcessResult runSchtasks (const SchtasksRun& s, std::vector<std::string> args)
{
    // Both output streams are captured together, so the text schtasks prints on a failure can go
    // into the log line whichever stream it used.
    os::ProcessOptions o;
    o.program = os::systemTool ("schtasks.exe");
    o.arguments = std::move (args);
    o.capture = os::OutputCapture::combined;
    o.hidden = true;
    // Without a full path nothing is started; the caller gets a result that carries only the error
    // text.
    if (o.program.empty())
    {
        os::ProcessResult r;
        r.error = "the system folder is unknown";
        return r;
    }
    return s.run (o, s.limit);
}

} // namespace

// The whole names must be equal apart from case, so "Cable" does not match "Cable 2". An empty
// device name matches nothing, even an endpoint whose own name is empty.
bool endpointNameMatches (std::string_view endpointName, std::string_view deviceName)
{
    return ! deviceName.empty() && folded (endpointName) == folded (deviceName);
}

// Returns 0 when every matched endpoint has the flag, 1 when the list could not be opened or an
// endpoint failed, and 2 when none matched. A failure does not stop the loop: with three matches,
// one already off, one written and one failed, the last line says 3 matched, 1 changed, 1 failed,
// and the result is 1.
int fixEndpointEffects (os::Registry& registry, std::string_view name, const usbip::Logger& log)
{
    std::vector<std::string> matched;
    Error why ("");
    if (! matchingEndpoints (registry, name, matched, &why))
    {
        log (fmt::format ("cannot open the render endpoint list: {}", why.message()));
        return 1;
    }
    int changed = 0;
    int failed = 0;
    for (const auto& sub : matched)
    {
        std::string error;
        auto fx = registry.regOpen (fxPath (sub), os::RegAccess::querySet, error);
        if (! fx)
        {
            log (fmt::format ("{}: cannot open FxProperties ({})", sub, error));
            ++failed;
            continue;
        }
        // Only a stored 1 counts as off. A missing value or another number goes on to the write.
        if (const auto v = fx->regReadDword (disableEffectsValue); v && *v == 1)
        {
            log (fmt::format ("{}: enhancements already off", sub));
            continue;
        }
        if (! fx->regWriteDword (disableEffectsValue, 1, error))
        {
            log (fmt::format ("{}: writing the disable flag failed ({})", sub, error));
            ++failed;
        }
        else
        {
            log (fmt::format ("{}: enhancements disabled", sub));
            ++changed;
        }
    }
    if (matched.empty())
    {
        log (fmt::format ("no render endpoint is named {} (is the cable attached?)", quoteText (name)));
        return 2;
    }
    log (fmt::format ("done: {} endpoint(s) matched, {} changed, {} failed", matched.size(), changed, failed));
    return failed == 0 ? 0 : 1;
}

// Opens the keys for reading only. `found` also stays false when the endpoint list cannot be
// opened, so the caller waits as it does for a cable not yet attached. One endpoint without the
// flag is enough to set `needFix`, and a key that cannot be opened counts as one.
EffectsCheck endpointsNeedEffectsFix (os::Registry& registry, std::string_view name)
{
    EffectsCheck check;
    std::vector<std::string> matched;
    if (! matchingEndpoints (registry, name, matched, nullptr))
        return check;
    for (const auto& sub : matched)
    {
        check.found = true;
        std::string error;
        auto fx = registry.regOpen (fxPath (sub), os::RegAccess::query, error);
        if (! fx)
        {
            check.needFix = true;
            continue;
        }
        const auto v = fx->regReadDword (disableEffectsValue);
        if (! v || *v != 1)
            check.needFix = true;
    }
    return check;
}

// The result is handed to schtasks as the single /TR argument, so any quoting the path and the
// name need must already be inside it.
std::optional<std::string> effectsTaskCommandLine (const std::filesystem::path& executable, std::string_view name)
{
    return os::buildWindowsCommandLine (executable.string(), { "-fix-effects", "-name", std::string (name) });
}

// The checks run from cheapest to last resort, and each one that fails logs its reason and returns
// 1 before schtasks is started.
int registerEffectsTask (std::string_view name, const std::optional<std::filesystem::path>& executable,
                         const usbip::Logger& log, const SchtasksRun& schtasks)
{
    if (! executable || executable->empty())
    {
        log ("cannot locate the engine executable: the system did not report it");
        return 1;
    }
    // The task runs this file elevated at every logon: the same rule as for a program an
    // elevated process starts.
    if (const auto reason = os::untrustedReason (*executable); ! reason.empty())
    {
        log (fmt::format ("refusing to register {}: {}", quoteText (effectsTaskName), reason));
        return 1;
    }
    const auto line = effectsTaskCommandLine (*executable, name);
    if (! line)
    {
        log ("cannot register the task: the engine path or the name cannot be put on a command line");
        return 1;
    }
    // /F replaces a task that already has this name. The task name is fixed, so registering for
    // another cable name redirects the one task to it.
    const auto r = runSchtasks (schtasks, { "/Create", "/F", "/TN", std::string (effectsTaskName), "/SC", "ONLOGON", "/RL",
                                            "HIGHEST", "/TR", *line });
    if (! r.succeeded())
    {
        log (fmt::format ("schtasks /Create failed: {} ({})", runError (r, schtasks.limit), os::trimBlank (r.output)));
        return 1;
    }
    log (fmt::format ("registered task {} -> {}", quoteText (effectsTaskName), *line));
    return 0;
}

// Makes at most 30 rounds, shared between waiting for the endpoint (2 s each) and asking the task
// (3 s each), so the pauses add up to between 60 and 90 s before it gives up. It ends early when
// no endpoint needs the fix or a stop arrives during a pause.
void ensureEndpointEffectsDisabled (os::Registry& registry, std::string_view name, const usbip::Logger& log, WaitClock& clock,
                                    std::stop_token stop, const SchtasksRun& schtasks)
{
    for (int round = 0; round < 30; ++round)
    {
        const auto check = endpointsNeedEffectsFix (registry, name);
        if (! check.found)
        {
            if (! clock.sleepFor (std::chrono::seconds (2), stop))
                return;
            continue;
        }
        if (! check.needFix)
            return;
        log (fmt::format ("enhancements are still on for {}; asking the elevated task", quoteText (name)));
        // A successful /Run only means the task was started, so the next round reads the flag
        // again. A failed one is logged and tried again in the same way.
        if (const auto r = runSchtasks (schtasks, { "/Run", "/TN", std::string (effectsTaskName) }); ! r.succeeded())
            log (fmt::format ("schtasks /Run failed: {} ({})", runError (r, schtasks.limit), os::trimBlank (r.output)));
        if (! clock.sleepFor (std::chrono::seconds (3), stop))
            return;
    }
}

// Only a warning: a detection that fails, or that finds nothing, leaves no line and does not hold
// up the caller with an error.
void detectAudioEnhancements (HostOps& host, std::string_view baseName, const usbip::Logger& log)
{
    const auto r = host.detectEnhancements (baseName, std::chrono::seconds (60));
    if (r.ok && ! r.output.empty())
        log (fmt::format ("WARNING: Windows audio enhancements are registered on: {} -- the cable level will be compressed "
                          "(loudness equalisation). See docs/AUDIO_EFFECTS.md",
                          r.output));
}

// An empty result means neither option was given; otherwise the value is the outcome of the
// requested action. With both options set only the fix runs. Lines go to standard error, flushed
// one by one, without an engine log being opened.
std::optional<int> effectsOneShot (const options& o)
{
    if (! o.fixEffects && ! o.registerFixTask)
        return std::nullopt;
    const usbip::Logger toStderr = [] (const std::string& line) {
        std::fprintf (stderr, "%s %s\n", logTimestamp (false).c_str(), line.c_str());
        std::fflush (stderr);
    };
    if (o.fixEffects)
        return fixEndpointEffects (*os::machineRegistry(), o.name, toStderr);
    return registerEffectsTask (o.name, os::executablePath(), toStderr);
}

} // namespace lunthe
