#pragma once

// The engine's command line: the record `options`, the flags that fill it, the checks and
// normalisation after parsing, and the words for terminals and priorities.

#include "os/priority.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunthe
{

struct options
{
    std::int64_t cables = 4;
    std::string name;
    std::int64_t bitDepth = 24;
    std::string rates = "44100,48000,88200,96000,176400,192000";
    std::int64_t channels = 2;
    bool highSpeed = false;
    std::int64_t bInterval = 0;
    std::string role = "both";
    std::int64_t latencyMS = 250;
    std::int64_t pidBase = 0xCA01;
    std::string listen = "127.0.0.1:3240";
    std::string controlPort; // empty: from -listen (controlPortChoice)
    std::string priority = "high";
    std::string sectionPrefix = "TesvanBridge";
    bool attach = false;
    bool warmup = true;
    std::uint64_t setRate = 0;
    bool bridge = false;
    std::int64_t bridgeMS = 80;
    std::uint16_t terminal = 0x0301;
    std::uint16_t terminalIn = 0x0201;
    bool capture16Bit = true;
    std::uint64_t fixedRate = 0;

    // The one-shot modes.
    bool selfTest = false;
    bool dumpDescriptors = false;
    bool version = false;
    bool detach = false;
    bool fixEffects = false;
    bool registerFixTask = false;

    // The terminal words as given; turned into `terminal` and `terminalIn` by normalisation.
    std::string terminalText = "speaker";
    std::string terminalInText = "microphone";
};

// Where the control port listens: nothing for the -listen port + 1 (3241 without a usable port);
// 0 for a port the system picks (also what an empty -control-port means when the -listen port is
// 0); else the -control-port given.
std::optional<std::uint16_t> controlPortChoice (const options& o);

// The base device name: `name` trimmed, or "TESK Audio" when that leaves nothing.
std::string deviceBaseName (const options& o);

// The rate text as an ascending list of unique rates: pieces split at ",", trimmed; empty
// pieces and pieces that are not a decimal number of 32 bits are skipped.
std::vector<std::uint32_t> parseRates (std::string_view text);

// The terminal words; anything else is read as hexadecimal (optional "0x", at most 16 bits),
// and what does not read falls back to the default (speaker, or line for the input).
std::uint16_t terminalCode (std::string_view word);
std::uint16_t terminalInCode (std::string_view word);

// The priority class a word names; nothing for a word that changes nothing.
std::optional<os::PriorityClass> priorityClassOf (std::string_view word);

// Sets the class the word names through `set`; reports nothing.
void setProcessPriority (std::string_view word, const os::PrioritySetter& set);

// The listen address split at its last colon; nothing when there is no colon or it is the
// first character.
struct ListenAddress
{
    std::string host;
    std::string port;
};
std::optional<ListenAddress> splitListen (std::string_view listen);

// Whether the host text names this machine's loopback interface only.
bool isLoopbackHost (std::string_view host);

// What the parse leaves to the process: hooks for the steps with side effects, so tests can
// watch them.
struct ParseHooks
{
    std::string program = "Lunthe";
    os::PrioritySetter setPriority;            // the process priority (step 3)
    std::function<void()> startUrbLog;         // the playback URB log (step 2)
    // The one-shot modes: an exit code ends the process there.
    std::function<std::optional<int> (const options&)> firstOneShot;  // -version, -detach, -fix-effects, -register-fix-task
    std::function<std::optional<int> (const options&)> secondOneShot; // -self-test, -dump-descriptors
};

struct ParseResult
{
    options opts;
    std::optional<int> exitCode; // set: end the process with it after printing
    std::string out;             // for standard output
    std::string err;             // for standard error
};

// Parses the arguments after the program name and runs the steps after it in their order.
ParseResult parseFlags (const std::vector<std::string>& arguments, const ParseHooks& hooks);

// The usage listing of every flag.
std::string usageText (std::string_view program);

// The process's own hooks: the real priority call and the URB log on its default path.
ParseHooks processHooks();

// The start-up rule of the playback URB log: with "TESK_URBLOG" set, on "TESK_URBLOG_PATH" or,
// when that is empty, under the URB log base folder (never a relative path).
void startPlaybackUrbLogFromEnvironment();

} // namespace lunthe
