/*
 * Turns the command line into checked options and decides whether the process ends early.
 * parseFlags drives it: makeFlags binds the flags to the option fields, the listen address and
 * control port are checked, then the caller's hooks run around a normalising step. The order
 * matters, since the first one-shot hook sees values as typed and the second sees them after
 * normalisation. A set exit code in the ParseResult tells the caller to stop; an empty one means
 * the options are ready for a run. The other functions translate single option texts, such as
 * rates, terminal words and priorities, into values.
 */
#include "options.h"

#include "fixfx.h"

#include "engine_log.h"
#include "flags.h"

#include "internal/base/text.h"
#include "internal/usbip/logger.h"
#include "internal/usbip/playback_urb_log.h"

#include "os/known_folders.h"
#include "os/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace lunthe
{

namespace
{

    // Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined
    // for negative values, which a plain char can hold for non-ASCII text.
    std::string lower (std::string_view s)
    {
        std::string out (s);
        for (auto& c : out)
            c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
        return out;
    }

    // The flags in their declared order, bound to the fields of `o`.
    FlagSet makeFlags (options& o)
    {
        FlagSet f;
        f.addInteger ("cables", &o.cables, "number of virtual cables (1-32)");
        f.addText ("name", &o.name,
                   "base device name of the cables, e.g. \"Studio Cable\" (empty: the base name \"TESK Audio\")");
        f.addInteger ("bit", &o.bitDepth, "bit depth: 16, 24 or 32");
        f.addText ("rates", &o.rates, "comma separated sample rates (high speed is selected automatically above 96 kHz)");
        f.addUnsigned ("fixed-rate", &o.fixedRate,
                       "lock the cable to this one sample rate (e.g. 48000). The endpoint never changes format, so a player "
                       "that is already streaming is not interrupted when the DAW changes project rate; the plug-in "
                       "resamples instead. 0 = follow -rates");
        f.addInteger ("channels", &o.channels, "channel count (1-8)");
        f.addBool ("highspeed", &o.highSpeed, "enumerate as USB 2.0 high speed (only needed above 96 kHz; unstable on this transport)");
        f.addInteger ("binterval", &o.bInterval, "isochronous bInterval 1-16 (0 = auto: 4 at high speed, 1 at full speed)");
        f.addText ("role", &o.role, "both (one bidirectional USB device per cable, the default) | pair (two devices) | playback | capture");
        f.addInteger ("buffer-ms", &o.latencyMS, "ring buffer capacity in milliseconds");
        // The last argument is the default shown in the help, formatted from the field as it
        // stands now; a value of 4660 would read "4660 (0x1234)". It is therefore right only for
        // options that have not been parsed into yet.
        f.addInteger ("pid-base", &o.pidBase,
                      "first USB product ID; the cables use pid-base..pid-base+cables-1 (keep the default unless running a "
                      "second, independent set of cables)",
                      fmt::format ("{} (0x{:04X})", o.pidBase, o.pidBase));
        f.addText ("priority", &o.priority,
                   "process priority: normal | above | high | realtime (the engine is not CPU bound; raise it if a busy "
                   "machine drops audio)");
        f.addText ("section-prefix", &o.sectionPrefix,
                   "shared-memory section name prefix; give every product its own so two of them never see each other's "
                   "cables (the plug-in side reads TESK_BRIDGE_PREFIX)");
        f.addText ("listen", &o.listen, "USB/IP listen address");
        f.addText ("control-port", &o.controlPort,
                   "control port on 127.0.0.1 (empty: the -listen port + 1, or one the system picks when that port is 0; "
                   "0: one the system picks). A port the system picks is logged and recorded beside the log");
        f.addBool ("attach", &o.attach, "attach the cables to Windows after starting");
        f.addUnsigned ("set-rate", &o.setRate, "ask the running engine to rebuild the cable at this sample rate, then exit");
        f.addBool ("warmup", &o.warmup,
                   "open both endpoints once after attach and verify the delivered rate (removes the first-use slow "
                   "capture); -warmup=false to skip");
        f.addBool ("bridge", &o.bridge,
                   "external-bridge mode: the playback endpoints feed a plug-in and the capture endpoints are fed by it, "
                   "through named shared memory (no direct loopback)");
        f.addInteger ("bridge-ms", &o.bridgeMS, "shared-memory ring capacity per direction in milliseconds (bridge mode)");
        f.addText ("terminal", &o.terminalText,
                   "playback output terminal type: speaker (0x0301, endpoint named \"speakers\" - default), line (0x0603, "
                   "endpoint named \"line\") or headphones (0x0302). The old warning that speaker pulls in Windows' "
                   "home-theatre compressor turned out to be Waves MaxxAudio's APO: with that package gone the speaker "
                   "endpoint carries no effects at all");
        f.addBool ("capture-16bit", &o.capture16Bit,
                   "offer the 16-bit alternate setting on the capture interface; false keeps only 24 bit, which the line "
                   "input path needed");
        f.addText ("terminal-in", &o.terminalInText,
                   "capture input terminal type: microphone (0x0201, endpoint named \"microphone\" - default) or line "
                   "(0x0603, endpoint named \"line\"). Same note as -terminal: the +2.8 dB attributed to the voice chain "
                   "came from MaxxAudio, not from the terminal");
        f.addBool ("self-test", &o.selfTest, "validate descriptors and ring buffers, then exit");
        f.addBool ("dump-descriptors", &o.dumpDescriptors, "print USB descriptors, then exit");
        f.addBool ("version", &o.version, "print version and exit");
        f.addBool ("detach", &o.detach,
                   "detach every USB/IP port that points at this -listen address, then exit. Used by the uninstaller so "
                   "it never touches another product's ports");
        f.addBool ("fix-effects", &o.fixEffects,
                   "turn off Windows' audio enhancements on the endpoint named -name, then exit. Needs administrator "
                   "rights (FxProperties is not writable by users); the installer registers a logon task for it");
        f.addBool ("register-fix-task", &o.registerFixTask,
                   "register (or replace) the highest-privilege logon task that runs -fix-effects, then exit. The engine "
                   "does this rather than the installer because the command-line quoting of the Chinese device name is "
                   "easier to get right here");
        return f;
    }

    // Reads one to four hex digits, with or without "0x", and gives nothing for other text. "1f"
    // becomes 1 * 16 + 15 = 31.
    std::optional<std::uint16_t> hex16 (std::string_view word)
    {
        if (word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
            word.remove_prefix (2);
        // Four digits at most keep the value within 0xFFFF, so the final cast loses nothing. A
        // bare "0x" is empty by now and is refused too.
        if (word.empty() || word.size() > 4)
            return std::nullopt;
        unsigned value = 0;
        for (const char c : word)
        {
            const int d = std::isxdigit (static_cast<unsigned char> (c)) ? (std::isdigit (static_cast<unsigned char> (c)) ? c - '0' : std::tolower (c) - 'a' + 10) : -1;
            if (d < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned> (d);
        }
        return static_cast<std::uint16_t> (value);
    }

    // Compares exactly; callers lower and trim the word first, so the lists must hold lower-case
    // words.
    bool oneOf (const std::string& word, std::initializer_list<const char*> words)
    {
        return std::any_of (words.begin(), words.end(), [&] (const char* w) { return word == w; });
    }

    // The USB/IP server has no authentication: reachable from the network it would let any
    // host import a cable and hear what is played into it. The host also reaches usbip.exe's
    // command line, where a leading dash would read as an option.
    std::optional<std::string> checkListen (const std::string& listen)
    {
        // Returns the error text to print, or nothing when the address is accepted. The split must
        // come first because both later checks look at the host alone.
        const auto address = splitListen (listen);
        if (! address)
            return fmt::format ("[ERROR] invalid listen address {}\n", quoteText (listen));
        if (! address->host.empty() && address->host.front() == '-')
            return fmt::format ("[ERROR] -listen {}: the host must not begin with \"-\"\n", quoteText (listen));
        if (! isLoopbackHost (address->host))
            return fmt::format ("[ERROR] -listen {}: the USB/IP server has no authentication, so it only listens on "
                                "loopback (127.0.0.1, [::1] or localhost)\n",
                                quoteText (listen));
        return std::nullopt;
    }

    // Empty, or a decimal port 0..65535 without sign or blanks.
    std::optional<std::uint32_t> controlPortNumber (const std::string& text)
    {
        // Empty text and a bad port both give nothing, so a caller that treats them differently
        // must test for empty itself. Five digits at most keep std::stoul from overflowing; 70000
        // passes this test and fails the range check below.
        if (text.empty() || text.size() > 5 || ! std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const auto value = static_cast<std::uint32_t> (std::stoul (text));
        return value <= 65535 ? std::optional<std::uint32_t> (value) : std::nullopt;
    }

    // Product IDs pidBase .. pidBase + devices - 1 must all be 16-bit values; 0 keeps the
    // devices' default IDs.
    std::optional<std::string> checkPidBase (const options& o)
    {
        if (o.pidBase == 0)
            return std::nullopt;
        // The role "pair" needs two product IDs per cable, and an empty role is counted the same
        // way. With 4 cables as pairs and a base of 65530, 8 devices need IDs up to 65537: 7 is
        // more than 65535 - 65530 = 5, so the base is refused.
        const auto role = lower (os::trimBlank (o.role));
        const std::int64_t devices = o.cables * (role == "pair" || role.empty() ? 2 : 1);
        // Compared without adding: near the top of the range the sum would overflow.
        if (o.pidBase > 0 && o.pidBase <= 0xFFFF && devices - 1 <= 0xFFFF - o.pidBase)
            return std::nullopt;
        // A positive base may be close to the top of its type, so the sum for the message is made
        // in unsigned arithmetic. A negative base cannot overflow when the small device count is
        // added.
        const auto last = o.pidBase > 0 ? fmt::format ("{}", static_cast<std::uint64_t> (o.pidBase) + static_cast<std::uint64_t> (devices - 1))
                                        : fmt::format ("{}", o.pidBase + (devices - 1));
        return fmt::format ("[ERROR] -pid-base {}: the {} device(s) need product IDs up to {}, beyond 16 bits (0..65535)\n",
                            o.pidBase, devices, last);
    }

} // namespace

// An explicit control port wins, including 0 for a port the system picks. Without one, a listen
// port of "0" also gives 0. An empty result leaves the choice to the caller; the help text names
// the listen port + 1 for that case.
std::optional<std::uint16_t> controlPortChoice (const options& o)
{
    if (const auto given = controlPortNumber (o.controlPort))
        return static_cast<std::uint16_t> (*given);
    const auto address = splitListen (o.listen);
    if (address && address->port == "0")
        return std::uint16_t { 0 };
    return std::nullopt;
}

// A name of blanks only counts as empty, and a given name is returned without its surrounding
// blanks.
std::string deviceBaseName (const options& o)
{
    auto name = os::trimBlank (o.name);
    return name.empty() ? "TESK Audio" : name;
}

// Returns the rates in ascending order without duplicates. Pieces that are not plain numbers are
// dropped without a message, so "48000, 44100,x,48000" gives 44100 and 48000, and a text with no
// usable piece gives an empty list that the caller must handle.
std::vector<std::uint32_t> parseRates (std::string_view text)
{
    std::vector<std::uint32_t> rates;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. Comparing with <= also lets an
    // empty text or a trailing comma through as one empty piece, which is then skipped.
    while (start <= text.size())
    {
        auto end = text.find (',', start);
        if (end == std::string_view::npos)
            end = text.size();
        const auto piece = os::trimBlank (text.substr (start, end - start));
        start = end + 1;
        // The largest 32-bit value has ten digits, so longer pieces cannot fit, and ten digits
        // never overflow std::stoull. The 32-bit limit itself is tested after the conversion.
        if (piece.empty() || piece.size() > 10 || ! std::all_of (piece.begin(), piece.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto value = std::stoull (piece);
        if (value <= 0xFFFFFFFFull)
            rates.push_back (static_cast<std::uint32_t> (value));
    }
    std::sort (rates.begin(), rates.end());
    rates.erase (std::unique (rates.begin(), rates.end()), rates.end());
    return rates;
}

// Known words are tried first, then any hex code, so "304" means 0x0304 and not decimal 304. Text
// that is neither falls back to the speaker code 0x0301 without an error.
std::uint16_t terminalCode (std::string_view word)
{
    const auto w = lower (os::trimBlank (word));
    if (oneOf (w, { "", "speaker", "speakers", "0x0301" }))
        return 0x0301;
    if (oneOf (w, { "line", "linelevel", "0x0603" }))
        return 0x0603;
    if (oneOf (w, { "headphone", "headphones", "0x0302" }))
        return 0x0302;
    return hex16 (w).value_or (0x0301);
}

// Works like terminalCode, but empty or unreadable text gives the line code 0x0603.
std::uint16_t terminalInCode (std::string_view word)
{
    const auto w = lower (os::trimBlank (word));
    if (oneOf (w, { "mic", "microphone", "0x0201" }))
        return 0x0201;
    if (oneOf (w, { "", "line", "linelevel", "0x0603" }))
        return 0x0603;
    return hex16 (w).value_or (0x0603);
}

// Empty text means normal priority, while an unknown word gives nothing, so the caller can tell
// the two apart.
std::optional<os::PriorityClass> priorityClassOf (std::string_view word)
{
    const auto w = lower (os::trimBlank (word));
    if (w == "high")
        return os::PriorityClass::high;
    if (oneOf (w, { "above", "abovenormal", "above-normal" }))
        return os::PriorityClass::aboveNormal;
    if (w.empty() || w == "normal")
        return os::PriorityClass::normal;
    if (oneOf (w, { "realtime", "real-time" }))
        return os::PriorityClass::realtime;
    return std::nullopt;
}

// An unknown word or an empty setter leaves the priority as it is and reports nothing.
void setProcessPriority (std::string_view word, const os::PrioritySetter& set)
{
    if (const auto c = priorityClassOf (word); c && set)
        set (*c);
}

// Splits at the last colon so that an IPv6 host keeps its own: "[::1]:3240" gives the host "[::1]"
// and the port "3240". A missing colon or an empty host gives nothing. The port comes back as
// text, neither checked nor converted.
std::optional<ListenAddress> splitListen (std::string_view listen)
{
    const auto colon = listen.rfind (':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    return ListenAddress { std::string (listen.substr (0, colon)), std::string (listen.substr (colon + 1)) };
}

// Looks only at the text and resolves no names, so a host name other than "localhost" is not
// accepted even if it points to this machine.
bool isLoopbackHost (std::string_view host)
{
    const auto h = lower (host);
    if (h == "localhost" || h == "[::1]" || h == "::1")
        return true;
    // 127.0.0.0/8 in plain dotted decimal.
    unsigned parts = 0;
    std::size_t start = 0;
    std::string first;
    while (start <= h.size())
    {
        auto end = h.find ('.', start);
        if (end == std::string::npos)
            end = h.size();
        const auto part = h.substr (start, end - start);
        // The length limit comes before std::stoi, which therefore sees at most three digits. An
        // empty part fails as well, so "127.0.0.1." is refused for its trailing dot.
        if (part.empty() || part.size() > 3 || ! std::all_of (part.begin(), part.end(), [] (char c) { return c >= '0' && c <= '9'; })
            || std::stoi (part) > 255)
            return false;
        if (parts == 0)
            first = part;
        ++parts;
        start = end + 1;
    }
    return parts == 4 && first == "127";
}

// Uses a fresh options object, because the one being parsed may already hold values from the
// command line that would show up as defaults.
std::string usageText (std::string_view program)
{
    options defaults;
    return makeFlags (defaults).usage (program);
}

// Exit code 0 stands for help and 2 for a refused command line; one-shot modes supply their own.
// Each refusal returns at once, so only the first problem is reported.
ParseResult parseFlags (const std::vector<std::string>& arguments, const ParseHooks& hooks)
{
    ParseResult r;
    // The flags hold pointers into r.opts, so r must exist before them and stay in place while
    // they parse.
    auto flags = makeFlags (r.opts);
    const auto outcome = flags.parse (arguments);
    if (outcome.kind == FlagSet::Outcome::Kind::help)
    {
        r.out = usageText (hooks.program);
        r.exitCode = 0;
        return r;
    }
    if (outcome.kind == FlagSet::Outcome::Kind::error)
    {
        r.err = outcome.message + "\n" + usageText (hooks.program);
        r.exitCode = 2;
        return r;
    }
    auto& o = r.opts;

    // 1. The fixed rate replaces the rate list.
    if (o.fixedRate != 0)
    {
        if (o.fixedRate < 8000 || o.fixedRate > 384000)
        {
            r.err = fmt::format ("[ERROR] -fixed-rate {} is outside 8000..384000\n", o.fixedRate);
            r.exitCode = 2;
            return r;
        }
        // Written back as text so that later readers of -rates need no special case: a fixed rate
        // of 48000 makes parseRates return just that one rate, whatever -rates said.
        o.rates = std::to_string (o.fixedRate);
    }
    if (auto refused = checkListen (o.listen))
    {
        r.err = *refused;
        r.exitCode = 2;
        return r;
    }
    // The test for empty must come first, since controlPortNumber also gives nothing for empty
    // text, which is a valid choice here.
    if (! o.controlPort.empty() && ! controlPortNumber (o.controlPort))
    {
        r.err = fmt::format ("[ERROR] -control-port {} is not a port number 0..65535\n", quoteText (o.controlPort));
        r.exitCode = 2;
        return r;
    }

    // 2. and 3.
    if (hooks.startUrbLog)
        hooks.startUrbLog();
    // Comes after the listen and control port checks, so a command line refused there changes
    // nothing in the process. It comes before the one-shot modes, which therefore run at the
    // chosen priority too.
    setProcessPriority (o.priority, hooks.setPriority);

    // 4.
    if (hooks.firstOneShot)
        if (const auto code = hooks.firstOneShot (o))
        {
            // The out and err texts stay empty here; the hook has to print its own output.
            r.exitCode = code;
            return r;
        }

    // 5. Normalisation.
    if (o.cables < 1 || o.cables > 32)
        o.cables = 1;
    // Values out of range are replaced, not refused: 40 cables become 1 and a 5 ms buffer becomes
    // 250 ms, while the limits 10 and 2000 themselves are kept.
    if (o.latencyMS < 10 || o.latencyMS > 2000)
        o.latencyMS = 250;
    // The codes are set before the second one-shot hook, which builds devices from these options.
    // The first hook runs too early to see them.
    o.terminal = terminalCode (o.terminalText);
    o.terminalIn = terminalInCode (o.terminalInText);
    // Must follow the cable clamp, because the number of product IDs depends on it. 40 cables with
    // the role "both" and a base of 65535 pass, since the count is 1 by now and one ID still fits.
    if (auto refused = checkPidBase (o))
    {
        r.err = *refused;
        r.exitCode = 2;
        return r;
    }

    // 6.
    if (hooks.secondOneShot)
        if (const auto code = hooks.secondOneShot (o))
            r.exitCode = code;
    // Reached both with and without an exit code: a second one-shot may have set it just above,
    // and otherwise it is empty and the caller goes on with the run.
    return r;
}

// Does nothing unless TESK_URBLOG is enabled, so a normal run writes no such log.
void startPlaybackUrbLogFromEnvironment()
{
    if (! usbip::diagnosticEnabled ("TESK_URBLOG"))
        return;
    // Without LOCALAPPDATA the default path would be relative to wherever the engine was
    // started; the data folder's fallback stands in, and without one there is no default.
    const auto base = urbLogBaseDir();
    if (base.empty() && ! usbip::diagnosticEnabled ("TESK_URBLOG_PATH"))
        return;
    usbip::StartPlaybackURBLog (usbip::playbackURBLogPathFromEnvironment (base));
}

// The second one-shot hook stays unset, and parseFlags skips the hooks that are empty. A caller
// may add it or replace the first one before parsing, as main does with both.
ParseHooks processHooks()
{
    ParseHooks hooks;
    hooks.setPriority = os::setOwnProcessPriority;
    hooks.startUrbLog = startPlaybackUrbLogFromEnvironment;
    hooks.firstOneShot = effectsOneShot;
    return hooks;
}

} // namespace lunthe
